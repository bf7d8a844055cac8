// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "block_filter.h"
#include "bodies/bodies.h"
#include "dense_input.h"
#include "reference_model.h"
#include "rewrite.h"

namespace {

using namespace std::string_literals;
using reference::dense_input;

std::string as_string(std::span<const unsigned char> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Runs the block filter over input cut at the given lengths (the rest goes
// in one last block) and returns what was written after each block and at
// the end.
struct BlockRun {
  std::vector<std::string> after_block;
  std::string total;
};

// The bodies this CPU can run; each must give the same results.
std::vector<spacequote::Body> runnable_bodies() {
  std::vector<spacequote::Body> ks;
  for (const auto& k : spacequote::all_bodies())
    if (k.supported()) ks.push_back(k);
  return ks;
}

// Under an emulated CPU (scripts/check), the body the dispatch must pick
// there: the one for the vector unit it has, or the baseline without it.
TEST(Dispatch, PicksTheBodyThisCpuHas) {
  const char* want = std::getenv("SPACEQUOTE_EXPECT_BODY");
  if (want == nullptr) GTEST_SKIP() << "no expected body given (SPACEQUOTE_EXPECT_BODY)";
  EXPECT_STREQ(spacequote::best_body().name, want);
}

// A pick handed over before anything has listed the rivals is the one
// rewrite_pairs runs once they are listed, not the first. First among the
// tests that list them, so that in a run of all of them as in one of this
// one alone (as ctest runs each), the rivals are not listed yet.
TEST(Dispatch, APickHandedOverBeforeTheRivalsAreListedIsKept) {
  spacequote::use_rival(1);
  const spacequote::RewriteFn runs = spacequote::body_for(4096);
  const auto rivals = spacequote::rival_bodies();
  spacequote::use_rival(0);  // as the program starts, for the tests after
  if (rivals.size() < 2) GTEST_SKIP() << "one rival on this CPU: every pick runs it";
  EXPECT_EQ(runs, rivals[1]);
}

// Every body built in, by name, through the model's cases; where this CPU,
// or the emulated one the check runs the tests on, lacks what it needs,
// skipped with its name, so that a body no CPU of the check has is seen
// never to run.
class EveryBody : public testing::TestWithParam<spacequote::Body> {};

}  // namespace

namespace spacequote {
void PrintTo(const Body& k, std::ostream* os) { *os << k.name; }
}  // namespace spacequote

namespace {

TEST_P(EveryBody, MatchesTheModel) {
  const spacequote::Body& k = GetParam();
  if (!k.supported()) {
    GTEST_SKIP() << "body " << k.name << " not run: this CPU lacks what it needs (src/rewrite.cpp)";
  }
  std::mt19937 rng(20261222);
  for (std::size_t n = 0; n < 70000; n += n < 300 ? 1 : 1 + n / 4) {
    const std::string input = dense_input(rng, n);
    std::vector<unsigned char> p(input.begin(), input.end());
    k.rewrite(p.data(), n);
    ASSERT_EQ(std::string(p.begin(), p.end()), reference::filter(input)) << "length " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Built, EveryBody,
                         testing::ValuesIn(spacequote::all_bodies().begin(), spacequote::all_bodies().end()),
                         [](const auto& info) { return std::string(info.param.name); });

BlockRun run_blocks(const std::string& input, const std::vector<std::size_t>& cuts, std::size_t block_size = 4096,
                    spacequote::RewriteFn rewrite = spacequote::rewrite_pairs) {
  std::vector<unsigned char> storage(spacequote::BlockFilter::kHeadroom + block_size);
  spacequote::BlockFilter filter(storage.data(), rewrite);
  BlockRun run;
  std::size_t pos = 0;
  auto feed = [&](std::size_t n) {
    memcpy(filter.block(), input.data() + pos, n);
    pos += n;
    run.total += as_string(filter.accept(n));
    run.after_block.push_back(run.total);
  };
  for (std::size_t cut : cuts) {
    feed(cut);
  }
  while (pos < input.size()) {
    feed(std::min(block_size, input.size() - pos));
  }
  run.total += as_string(filter.finish());
  return run;
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"empty", "", ""},
    {"single_space", " ", " "},
    {"single_quote", "\"", "\""},
    {"single_ff", "\xff", "\xff"},
    {"single_nul", "\0"s, "\0"s},
    {"pair_at_start", " \"abc", "\\\"abc"},
    {"quote_first", "\"a", "\"a"},
    {"pair_at_end", "abc \"", "abc\\\""},
    {"only_the_space_next_to_quote", "  \"", " \\\""},
    {"second_quote_follows_a_quote", " \"\"", "\\\"\""},
    {"two_pairs", " \" \"", "\\\"\\\""},
    {"backslash_quote_unchanged", "\\\"", "\\\""},
    {"space_backslash_quote_unchanged", " \\\"", " \\\""},
    {"backslash_does_not_protect", "\\ \"", "\\\\\""},
    {"tab_before_quote", "\t\"", "\t\""},
    {"line_feed_before_quote", "\n\"", "\n\""},
    {"carriage_return_before_quote", "\r\"", "\r\""},
    {"no_break_space_before_quote", "\xa0\"", "\xa0\""},
    {"apostrophe", " '", " '"},
    {"quote_then_space", "\" ", "\" "},
    {"not_adjacent", " \n\"", " \n\""},
    {"nul_and_ff_copied", "\0\xff \"\xff\0"s, "\0\xff\\\"\xff\0"s},
    {"worked_example", "say \"hi\"\n", "say\\\"hi\"\n"},
    {"utf8_typographic_quotes",
     " \xe2\x80\x9c"
     "a\xe2\x80\x9d",
     " \xe2\x80\x9c"
     "a\xe2\x80\x9d"},
};

class RuleTest : public testing::TestWithParam<Case> {};

TEST_P(RuleTest, WholeInputInOneBlockAndByteByByte) {
  const Case& c = GetParam();
  EXPECT_EQ(reference::filter(c.input), c.expected) << "reference model";
  const std::vector<std::size_t> ones(c.input.size(), 1);
  for (const auto& k : runnable_bodies()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(run_blocks(c.input, {}, 4096, k.rewrite).total, c.expected) << "one block";
    EXPECT_EQ(run_blocks(c.input, ones, 4096, k.rewrite).total, c.expected) << "one byte per block";
    // Placed at every offset of a block long enough for several chunks, so
    // each vector lane and each boundary between vectors and chunks sees
    // the case.
    for (std::size_t at = 0; at < 300; at += 1) {
      const std::string padded = std::string(at, 'x') + c.input + std::string(300 - at, 'y');
      ASSERT_EQ(run_blocks(padded, {}, 4096, k.rewrite).total,
                std::string(at, 'x') + c.expected + std::string(300 - at, 'y'))
          << "at offset " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bodies, AnyAlignmentAndLengthMatchTheModelAndStayInBounds) {
  // Each body straight on a block starting at every offset from a 64-byte
  // boundary, with lengths across several vector widths, groups and words.
  // The block ends where its allocation ends, so that a read past p[n-1] is
  // caught under AddressSanitizer.
  std::mt19937 rng(20261219);
  for (const auto& k : runnable_bodies()) {
    SCOPED_TRACE(k.name);
    for (std::size_t offset = 0; offset < 64; ++offset) {
      for (std::size_t n = 0; n < 700; n += 1 + n / 16) {
        const std::string input = dense_input(rng, n);
        void* storage = nullptr;
        ASSERT_EQ(posix_memalign(&storage, 64, std::max<std::size_t>(offset + n, 1)), 0);
        unsigned char* p = static_cast<unsigned char*>(storage) + offset;
        memcpy(p, input.data(), n);
        k.rewrite(p, n);
        const std::string got(reinterpret_cast<const char*>(p), n);
        free(storage);
        ASSERT_EQ(got, reference::filter(input)) << "offset " << offset << ", length " << n;
      }
    }
  }
}

TEST(Bodies, NothingOutsideTheBlockIsReadOrChanged) {
  // The bytes around the block make pairs with its ends: a space just
  // before a leading quote, a quote just after a trailing space. A body
  // that read past p[n-1] would rewrite that space; one that wrote outside
  // the block would change the guards.
  constexpr std::size_t kGuard = 96;
  std::string guard;
  while (guard.size() < kGuard) guard += " \" ";
  guard.resize(kGuard);
  const std::string before = guard.substr(0, kGuard - 1) + " ";
  const std::string after = "\"" + guard.substr(1);
  std::mt19937 rng(20261220);
  for (const auto& k : runnable_bodies()) {
    SCOPED_TRACE(k.name);
    for (std::size_t offset = 0; offset < 64; offset += 7) {
      for (std::size_t n = 1; n < 1200; n += 1 + n / 8) {
        std::string block = dense_input(rng, n);
        block.front() = '"';
        block.back() = ' ';
        const std::string memory = std::string(offset, 'x') + before + block + after;
        std::vector<unsigned char> buf(memory.begin(), memory.end());
        unsigned char* p = buf.data() + offset + kGuard;
        k.rewrite(p, n);
        const std::string got(buf.begin(), buf.end());
        ASSERT_EQ(got.substr(offset, kGuard), before) << "before the block; offset " << offset << ", length " << n;
        ASSERT_EQ(got.substr(offset + kGuard + n), after) << "after the block; offset " << offset << ", length " << n;
        ASSERT_EQ(got.substr(offset + kGuard, n), reference::filter(block)) << "offset " << offset << ", length " << n;
      }
    }
  }
}

// rewrite_pairs itself, below and above the length from which it stops
// running the baseline body and asks the CPU for the best.
TEST(Dispatch, EveryLengthMatchesTheModel) {
  std::mt19937 rng(20261221);
  for (std::size_t n = 0; n < 12000; n += n < 300 ? 1 : 1 + n / 64) {
    const std::string input = dense_input(rng, n);
    std::vector<unsigned char> p(input.begin(), input.end());
    spacequote::rewrite_pairs(p.data(), n);
    ASSERT_EQ(std::string(p.begin(), p.end()), reference::filter(input)) << "length " << n;
  }
}

// The bodies the chooser times against each other: the best first, then
// every other rival body this CPU runs, in the table's order, best first,
// each once (a body listed twice would be timed twice and could be picked
// for the tie).
TEST(Dispatch, RivalsAreDistinctBestFirst) {
  const auto rivals = spacequote::rival_bodies();
  ASSERT_FALSE(rivals.empty());
  EXPECT_EQ(rivals[0], spacequote::best_body().rewrite);
  std::vector<spacequote::RewriteFn> wanted = {spacequote::best_body().rewrite};
  for (const spacequote::Body& k : spacequote::all_bodies()) {
    if (k.rival && k.supported() && k.rewrite != wanted[0]) wanted.push_back(k.rewrite);
  }
  EXPECT_EQ(std::vector<spacequote::RewriteFn>(rivals.begin(), rivals.end()), wanted);
  for (std::size_t i = 0; i < rivals.size(); ++i) {
    EXPECT_EQ(std::count(rivals.begin(), rivals.end(), rivals[i]), 1) << "rival " << i << " listed more than once";
  }
}

// Which body rewrite_pairs runs: below 4 KiB the baseline, whatever the
// chooser picked; from 4 KiB the rival it picked, the first for a pick past
// the rivals.
TEST(Dispatch, RunsThePickedRivalFrom4KiBAndTheBaselineBelow) {
  const auto rivals = spacequote::rival_bodies();
  const spacequote::RewriteFn baseline = spacequote::body_for(1);
#if defined(__x86_64__)
  EXPECT_EQ(baseline, spacequote::bodies::rewrite_vec128);
#endif
  for (std::size_t pick = 0; pick <= rivals.size(); ++pick) {
    SCOPED_TRACE("pick " + std::to_string(pick));
    spacequote::use_rival(pick);
    const spacequote::RewriteFn picked = rivals[pick < rivals.size() ? pick : 0];
    EXPECT_EQ(spacequote::body_for(4095), baseline);
    EXPECT_EQ(spacequote::body_for(4096), picked);
    EXPECT_EQ(spacequote::body_for(std::size_t{1} << 20), picked);
  }
  spacequote::use_rival(0);  // as the program starts, for the tests after
}

TEST(BlockSplit, AnySplitWritesWhatTheByteMachineHasWritten) {
  const auto ks = runnable_bodies();
  std::mt19937 rng(20261218);
  for (int iter = 0; iter < 4000; ++iter) {
    const auto& body = ks[static_cast<std::size_t>(iter) % ks.size()];
    SCOPED_TRACE(body.name);
    // Short inputs in small blocks, and long ones whose blocks are long
    // enough for every vector width.
    const bool long_input = iter % 2 == 1;
    const std::string input =
        dense_input(rng, std::uniform_int_distribution<std::size_t>(0, long_input ? 1200 : 64)(rng));
    const std::size_t max_block = long_input ? 400 : 9;
    std::vector<std::size_t> cuts;
    for (std::size_t pos = 0; pos < input.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, std::min(max_block, input.size() - pos))(rng);
      cuts.push_back(n);
      pos += n;
    }
    const BlockRun run = run_blocks(input, cuts, 4096, body.rewrite);
    ASSERT_EQ(run.total, reference::filter(input)) << "input of " << input.size() << " bytes, iteration " << iter;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      pos += cuts[i];
      ASSERT_EQ(run.after_block[i], reference::written_so_far(input.substr(0, pos)))
          << "after block " << i << " ending at byte " << pos << ", iteration " << iter;
    }
  }
}

TEST(BlockSplit, FullBlocksCarryAcrossTheBoundary) {
  // Blocks filled to capacity, with pairs straddling every boundary.
  constexpr std::size_t kBlock = 7;
  std::string input;
  for (int i = 0; i < 50; ++i) {
    input += "abcdef \"";
    input += std::string(static_cast<std::size_t>(i % 5), ' ');
  }
  EXPECT_EQ(run_blocks(input, {}, kBlock).total, reference::filter(input));
}

TEST(BlockSplit, CarriesTheHeldByteWhereTheBlockSizeAndPlaceChange) {
  // Reads that fill blocks of 8 bytes, then of 32 on a page boundary of the
  // storage, then of 8 off it again, and from byte 48 on into another
  // storage (as long input moves), with a pair placed at every offset
  // around each change, split by one or not. Both storages hold spaces
  // and quotes where no block was read, which a held byte left behind
  // would bring into a block.
  for (std::size_t at = 0; at < 48; ++at) {
    const std::string input = std::string(at, 'x') + " \"" + std::string(80, 'y');
    std::vector<unsigned char> storage(spacequote::BlockFilter::kHeadroom + 32, ' ');
    std::vector<unsigned char> moved(spacequote::BlockFilter::kHeadroom + 32, '"');
    spacequote::BlockFilter filter(storage.data(), spacequote::rewrite_pairs);
    std::string out;
    for (std::size_t pos = 0; pos < input.size();) {
      const std::size_t size = pos < 8 || pos >= 40 ? 8 : 32;
      const std::size_t n = std::min(size, input.size() - pos);
      if (pos >= 48) filter.move_to(moved.data());
      filter.align_to_pages(size == 32);
      memcpy(filter.block(), input.data() + pos, n);
      pos += n;
      out += as_string(filter.accept(n));
      ASSERT_EQ(out, reference::written_so_far(input.substr(0, pos))) << "pair at " << at << ", after byte " << pos;
    }
    out += as_string(filter.finish());
    EXPECT_EQ(out, reference::filter(input)) << "pair at " << at;
  }
}

TEST(BlockSplit, HoldsTheLastByteUnlessItEndsAPair) {
  // The timing rule, spelt out: what is out after each block.
  const BlockRun run = run_blocks("ab \" \"c", {2, 2, 1, 1, 1});
  const std::vector<std::string> expected = {"a", "ab\\\"", "ab\\\"", "ab\\\"\\\"", "ab\\\"\\\""};
  EXPECT_EQ(run.after_block, expected);
  EXPECT_EQ(run.total, "ab\\\"\\\"c");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Each seed of the fuzzer, through every body this CPU runs, as the fuzz
// target takes it (it aborts on a difference from the reference model).
TEST(FuzzCorpus, EverySeedThroughEveryBody) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string seed{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(entry.path().filename().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0U) << "no seeds in " << FUZZ_CORPUS_DIR;
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
#include "x86_features.h"

namespace {

// The bits as the Intel and AMD manuals number them.
constexpr unsigned bit(unsigned n) { return 1U << n; }
constexpr unsigned kSse2 = bit(26);                                          // leaf 1 EDX
constexpr unsigned kOsxsave = bit(27), kAvx = bit(28);                       // leaf 1 ECX
constexpr unsigned kAvx2 = bit(5), kAvx512f = bit(16), kAvx512bw = bit(30);  // leaf 7 EBX
constexpr unsigned kVbmi = bit(1);                                           // leaf 7 ECX
constexpr unsigned kYmmState = bit(1) | bit(2);                              // XCR0: SSE, AVX
constexpr unsigned kZmmState = kYmmState | bit(5) | bit(6) | bit(7);         // and opmask, ZMM

// Each row names the features it expects; those it does not name are
// expected absent, so that a new feature is a field of X86Features and a
// name in the rows that have it.
struct FeatureCase {
  const char* name;
  spacequote::X86Registers regs;
  spacequote::X86Features expected;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

const spacequote::X86Registers kEverything{.leaf1 = true,
                                           .leaf1_ecx = kOsxsave | kAvx,
                                           .leaf1_edx = kSse2,
                                           .xcr0 = kZmmState,
                                           .leaf7 = true,
                                           .leaf7_ebx = kAvx2 | kAvx512f | kAvx512bw,
                                           .leaf7_ecx = kVbmi};

spacequote::X86Registers with(spacequote::X86Registers r, void (*change)(spacequote::X86Registers&)) {
  change(r);
  return r;
}

constexpr spacequote::X86Features kSse2Only{.sse2 = true};
constexpr spacequote::X86Features kUpToAvx2{.sse2 = true, .avx2 = true};
constexpr spacequote::X86Features kUpToAvx512{.sse2 = true, .avx2 = true, .avx512 = true};

const FeatureCase kFeatureCases[] = {
    {"everything", kEverything, {.sse2 = true, .avx2 = true, .avx512 = true, .avx512vbmi = true}},
    {"no_leaf_1", with(kEverything, [](auto& r) { r.leaf1 = false; }), {}},
    {"no_vbmi", with(kEverything, [](auto& r) { r.leaf7_ecx = 0; }), kUpToAvx512},
    {"no_avx512bw", with(kEverything, [](auto& r) { r.leaf7_ebx &= ~kAvx512bw; }), kUpToAvx2},
    {"no_avx512f", with(kEverything, [](auto& r) { r.leaf7_ebx &= ~kAvx512f; }), kUpToAvx2},
    // AVX-512 code may use AVX2 too.
    {"no_avx2_but_avx512", with(kEverything, [](auto& r) { r.leaf7_ebx &= ~kAvx2; }), kSse2Only},
    // The OS saves YMM but not ZMM state: AVX-512 unusable, AVX2 fine.
    {"os_saves_ymm_only", with(kEverything, [](auto& r) { r.xcr0 = kYmmState; }), kUpToAvx2},
    {"os_saves_no_opmask", with(kEverything, [](auto& r) { r.xcr0 = kZmmState & ~bit(5); }), kUpToAvx2},
    {"os_saves_no_avx_state", with(kEverything, [](auto& r) { r.xcr0 = bit(1); }), kSse2Only},
    {"no_osxsave", with(kEverything, [](auto& r) { r.leaf1_ecx &= ~kOsxsave; }), kSse2Only},
    {"no_avx", with(kEverything, [](auto& r) { r.leaf1_ecx &= ~kAvx; }), kSse2Only},
    {"no_leaf_7", with(kEverything, [](auto& r) { r.leaf7 = false; }), kSse2Only},
    {"sse2_alone", {.leaf1 = true, .leaf1_edx = kSse2}, kSse2Only},
    {"nothing", {.leaf1 = true}, {}},
};

class Features : public testing::TestWithParam<FeatureCase> {};

TEST_P(Features, ABodyOnlyWhereTheCpuHasItAndTheOsSavesItsRegisters) {
  const FeatureCase& c = GetParam();
  EXPECT_EQ(spacequote::decide_x86_features(c.regs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Registers, Features, testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a flag a body's file is compiled with lets the compiler use, each
// thing by the register bit that reports it: the CPU's feature, the
// features it implies, and the OS saving its registers.
struct FlagNeed {
  const char* flag;
  const char* need;
  void (*clear)(spacequote::X86Registers&);
};

const FlagNeed kFlagNeeds[] = {
    {"-msse2", "SSE2", [](auto& r) { r.leaf1_edx &= ~kSse2; }},
    {"-mavx2", "AVX2", [](auto& r) { r.leaf7_ebx &= ~kAvx2; }},
    {"-mavx2", "AVX", [](auto& r) { r.leaf1_ecx &= ~kAvx; }},
    {"-mavx2", "OSXSAVE", [](auto& r) { r.leaf1_ecx &= ~kOsxsave; }},
    {"-mavx2", "YMM state", [](auto& r) { r.xcr0 &= ~bit(2); }},
    {"-mavx512f", "AVX-512F", [](auto& r) { r.leaf7_ebx &= ~kAvx512f; }},
    {"-mavx512f", "AVX2", [](auto& r) { r.leaf7_ebx &= ~kAvx2; }},
    {"-mavx512f", "AVX", [](auto& r) { r.leaf1_ecx &= ~kAvx; }},
    {"-mavx512f", "opmask state", [](auto& r) { r.xcr0 &= ~bit(5); }},
    {"-mavx512f", "upper ZMM state", [](auto& r) { r.xcr0 &= ~bit(6); }},
    {"-mavx512f", "ZMM16-31 state", [](auto& r) { r.xcr0 &= ~bit(7); }},
    {"-mavx512bw", "AVX-512BW", [](auto& r) { r.leaf7_ebx &= ~kAvx512bw; }},
    {"-mavx512vbmi", "AVX-512 VBMI", [](auto& r) { r.leaf7_ecx &= ~kVbmi; }},
};

// Each x86 body's row in src/rewrite.cpp names the flags its file is
// compiled with; its gate lets it run where the CPU has everything, and not
// where any one thing a flag needs is missing. A flag this table does not
// know fails, so that a new body's flag comes with the bits it needs.
TEST(Gates, EachBodyNeedsAllItIsCompiledFor) {
  std::size_t gated = 0;
  for (const spacequote::Body& body : spacequote::all_bodies()) {
    std::istringstream words(body.compiled_for);
    const std::vector<std::string> flags{std::istream_iterator<std::string>(words), {}};
    if (flags.empty()) continue;
    SCOPED_TRACE("body "s + body.name);
    ++gated;
    EXPECT_TRUE(spacequote::x86_gate_allows(body.name, kEverything)) << "not even where the CPU has everything";
    for (const std::string& flag : flags) {
      std::size_t needs = 0;
      for (const FlagNeed& n : kFlagNeeds) {
        if (flag != n.flag) continue;
        ++needs;
        EXPECT_FALSE(spacequote::x86_gate_allows(body.name, with(kEverything, n.clear)))
            << "runs without " << n.need << ", which " << flag << " lets the compiler use";
      }
      EXPECT_GT(needs, 0U) << "built with " << flag << ", whose register bits kFlagNeeds does not know";
    }
  }
  EXPECT_GT(gated, 0U) << "no x86 body is built with flags of its own";
  EXPECT_FALSE(spacequote::x86_gate_allows("no such body", kEverything)) << "a body without a gate";
}

}  // namespace
#endif
