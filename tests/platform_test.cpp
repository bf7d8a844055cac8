// SPDX-License-Identifier: MIT
// The program as a platform sees it: what it links, other CPUs it runs on,
// and the system calls that fail or come up short under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "block_chooser.h"
#include "bodies_built.h"
#include "harness.h"

namespace {

using namespace harness;

// ---- What the program needs at run time -----------------------------------

#ifndef SPACEQUOTE_SANITIZED  // sanitizer runtimes add libraries and constructors
TEST(Linkage, NeedsOnlyLibcAndRunsNoConstructorOfItsOwn) {
  const auto dynamic = testproc::run("/usr/bin/readelf", "", {.args = {"-d", "-W", kProgram}});
  std::vector<std::string> needed;
  for (std::size_t at = dynamic.out.find("Shared library: ["); at != std::string::npos;
       at = dynamic.out.find("Shared library: [", at + 1)) {
    const std::size_t start = at + 17;
    needed.push_back(dynamic.out.substr(start, dynamic.out.find(']', start) - start));
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
  // The C runtime's own frame_dummy is the one entry a program without
  // static initialisers has.
  const auto sections = testproc::run("/usr/bin/readelf", "", {.args = {"-S", "-W", kProgram}});
  const std::size_t at = sections.out.find(".init_array");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(sections.out.substr(at, sections.out.find('\n', at) - at));
  std::string name, type, address, offset, size;
  line >> name >> type >> address >> offset >> size;
  EXPECT_EQ(std::stoul(size, nullptr, 16), sizeof(void*)) << "constructors in .init_array";
}
#endif

// ---- Other CPUs -------------------------------------------------------------

// Emulated CPU models, each with one short input (under the length from
// which the CPU is asked which body to run) and one long enough to go
// through a whole look at block sizes.
class OlderCpu : public testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(OlderCpu, RunsTheBodyThatCpuHas) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "emulated x86-64 CPUs test the x86-64 dispatch only; this build is for another target";
#elif !defined(QEMU_X86_64)
  GTEST_SKIP() << "qemu-x86_64 not installed";
#else
  const auto [cpu, length] = GetParam();
  // Any instruction the emulated CPU lacks would end the run with SIGILL.
  const std::string input = dense_input(length, 11);
  const auto r = testproc::run(QEMU_X86_64, input, {.args = {"-cpu", cpu, kProgram}});
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err.find("spacequote"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out == reference::filter(input));
#endif
}

// Nehalem has SSE4.2 but no AVX, SandyBridge AVX but not AVX2, Haswell
// AVX2 but no AVX-512; Skylake-Server's AVX-512 is dropped by qemu's TCG,
// which has none.
INSTANTIATE_TEST_SUITE_P(Emulated, OlderCpu,
                         testing::Combine(testing::Values("Nehalem", "SandyBridge", "Haswell", "Skylake-Server"),
                                          testing::Values(std::size_t{3000}, std::size_t{36} << 20)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + (std::get<1>(info.param) < 4096 ? "_short" : "_long");
                         });

// ---- Which body runs --------------------------------------------------------

#if defined(__x86_64__)
// An input long enough for a whole look at sizes and at the most bodies
// the chooser compares, and a stretch after it: every run's file shares it.
constexpr std::size_t kTail = std::size_t{16} << 20;

int long_input_file() {
  using spacequote::kJudgement;
  std::size_t length = spacequote::kFirstBlock + kTail;
  for (const std::size_t size : spacequote::kBlockSizes) {
    length += kJudgement.rounds * (kJudgement.warm_blocks * size + std::max(kJudgement.trial_bytes, size));
  }
  length += kJudgement.rounds * spacequote::kMaxBodies *
            (kJudgement.warm_blocks * spacequote::kLargestBlock +
             std::max(kJudgement.trial_bytes, spacequote::kLargestBlock));
  static const int fd = [&] {
    const std::string piece = dense_input(1 << 20, 13);
    std::string content;
    content.reserve(length);
    while (content.size() < length) content += piece;
    return testproc::file_with(content);
  }();
  return fd;
}

// The bodies that rewrote the blocks, in runs, as body_trace says them.
struct BodyRun {
  std::string body;
  unsigned long long bytes;
};

std::vector<BodyRun> body_runs(const std::string& err) {
  static const std::set<std::string> names = {SPACEQUOTE_BODY_NAMES};
  std::vector<BodyRun> runs;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    BodyRun run;
    if (words >> run.body >> run.bytes && names.count(run.body)) runs.push_back(run);
  }
  return runs;
}

#endif

// A CPU and the bodies the chooser must compare on it, the wide x86-64
// bodies it has, or the one best body where it has none of them: each of
// them rewrites blocks in the look, one of them rewrites the rest, and no
// other body rewrites any block of 4 KiB or more.
struct BodyCpu {
  const char* name;
  const char* qemu_cpu;  // nullptr: this machine's
  std::set<std::string> compared;
};

void PrintTo(const BodyCpu& c, std::ostream* os) { *os << c.name; }

#if defined(__x86_64__)
std::set<std::string> wide_bodies_here() {
  std::set<std::string> have;
  const bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (bw && __builtin_cpu_supports("avx512vbmi")) have.insert("avx512vbmi");
  if (bw) have.insert("avx512");
  if (__builtin_cpu_supports("avx2")) have.insert("avx2");
  if (have.empty()) have.insert("vec128");
  return have;
}
#endif

class BodiesCompared : public testing::TestWithParam<BodyCpu> {};

TEST_P(BodiesCompared, EachRivalTheCpuHasRewritesItsTrialsAndOneTheRest) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the rivals are x86-64 bodies; this build is for another target";
#else
  const BodyCpu& c = GetParam();
  std::set<std::string> compared = c.compared;
  std::vector<std::string> args;
  std::string program = BODY_TRACE;
  if (c.qemu_cpu == nullptr) {
    if (emulated()) GTEST_SKIP() << "the test runs under an emulator: this machine's CPU is not the target's";
    compared = wide_bodies_here();
  } else {
#ifndef QEMU_X86_64
    GTEST_SKIP() << "qemu-x86_64 not installed, or a sanitizer build";
#else
    program = QEMU_X86_64;
    args = {"-cpu", c.qemu_cpu, BODY_TRACE};
#endif
  }
  const Fd in(reopen(long_input_file(), O_RDONLY));
  const Fd out(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const Fd err(testproc::file_with(""));
  const auto status = testproc::wait_exit(testproc::spawn(program, {.args = args, .in = in, .out = out, .err = err}));
  const std::string said = testproc::file_content(err);
  // A body the CPU lacks ends the run with SIGILL.
  EXPECT_TRUE(exited_with(status, 0)) << said;
  const auto runs = body_runs(said);
  ASSERT_FALSE(runs.empty()) << said;
  std::set<std::string> seen;
  for (const BodyRun& r : runs) seen.insert(r.body);
  EXPECT_EQ(seen, compared) << said;
  EXPECT_GE(runs.back().bytes, kTail) << "the body picked rewrites what follows the look\n" << said;
#endif
}

INSTANTIATE_TEST_SUITE_P(Cpus, BodiesCompared,
                         testing::Values(BodyCpu{"this_machine", nullptr, {}},
                                         BodyCpu{"Nehalem", "Nehalem", {"vec128"}},
                                         BodyCpu{"Haswell", "Haswell", {"avx2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- How often the CPU is asked ---------------------------------------------

// Each CPUID traps to the hypervisor in a virtual machine: a short input,
// which the baseline body filters, asks nothing, and a longer one asks
// once, however many blocks it has. Counted by making CPUID trap inside the
// program's own process.
TEST(Cpuid, NeverForAShortInputAndOnceForALongOne) {
  if (emulated()) GTEST_SKIP() << "under an emulator CPUID is the emulator's and cannot trap";
  const struct {
    const char* what;
    std::size_t length;
  } inputs[] = {{"short", 3000}, {"one block", 64 << 10}, {"many blocks", 8 << 20}};
  long counts[std::size(inputs)] = {};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    const std::string input = dense_input(inputs[i].length, 17);
    const auto r = run_program(input, {.env = {"LD_PRELOAD="s + RUNTIME_PROBE_LIB, "PROBE_CPUID=1"}});
    if (r.err.starts_with("cpuid untrapped")) GTEST_SKIP() << "CPUID cannot be made to trap here: " << r.err;
    ASSERT_TRUE(exited_with(r.status, 0)) << inputs[i].what << ": " << r.err;
    EXPECT_TRUE(r.out == reference::filter(input)) << inputs[i].what;
    ASSERT_TRUE(r.err.starts_with("cpuid ")) << inputs[i].what << ": " << r.err;
    counts[i] = std::stol(r.err.substr(6));
  }
  EXPECT_EQ(counts[0], 0) << "a short input";
  EXPECT_GT(counts[1], 0) << "a block of 64 KiB";
  EXPECT_EQ(counts[2], counts[1]) << "8 MiB asks as often as 64 KiB";
}

// Leaf 7 tells of AVX2 and AVX-512, which no body uses without AVX: asked
// once where the CPU has AVX, never where it has not.
TEST(Cpuid, Leaf7OnlyWhereABodyCouldUseIt) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "CPUID is x86's; this build is for another target";
#else
  if (emulated()) GTEST_SKIP() << "under an emulator CPUID is the emulator's and cannot trap";
  const struct {
    const char* cpu;
    const char* probe;
    long leaf7;
  } cpus[] = {{"this machine's", "PROBE_CPUID=1", __builtin_cpu_supports("avx") ? 1 : 0},
              {"this machine's without AVX", "PROBE_CPUID=without-avx", 0}};
  const std::string input = dense_input(8 << 20, 19);
  for (const auto& c : cpus) {
    const auto r = run_program(input, {.env = {"LD_PRELOAD="s + RUNTIME_PROBE_LIB, c.probe}});
    if (r.err.starts_with("cpuid untrapped")) GTEST_SKIP() << "CPUID cannot be made to trap here: " << r.err;
    ASSERT_TRUE(exited_with(r.status, 0)) << c.cpu << ": " << r.err;
    EXPECT_TRUE(r.out == reference::filter(input)) << c.cpu;
    const std::size_t at = r.err.find("leaf7 ");
    ASSERT_NE(at, std::string::npos) << c.cpu << ": " << r.err;
    EXPECT_EQ(std::stol(r.err.substr(at + 6)), c.leaf7) << c.cpu;
  }
#endif
}

// The same two rules on every x86 CPU and under an emulator, where CPUID
// cannot trap: counted by the program's one function that runs CPUID,
// wrapped at link time in tests/body_trace, which says at exit how often
// it was called ("cpuid N") and for leaf 7 ("leaf7 N").
struct CpuidCalls {
  long all = -1, leaf7 = -1;
};

CpuidCalls traced_cpuid_calls(const std::string& input, const char* cpu) {
  std::vector<std::string> env;
  if (cpu != nullptr) env.push_back("BODY_TRACE_CPUID="s + cpu);
  const auto r = run_program(input, {.env = env}, BODY_TRACE);
  EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
  EXPECT_TRUE(r.out == reference::filter(input));
  CpuidCalls calls;
  std::istringstream lines(r.err);
  for (std::string word; lines >> word;) {
    if (word == "cpuid") lines >> calls.all;
    if (word == "leaf7") lines >> calls.leaf7;
  }
  EXPECT_GE(calls.all, 0) << "no count of CPUID calls: " << r.err;
  return calls;
}

TEST(CpuidCalls, NeverForAShortInputAndOnceForALongOne) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "CPUID is x86's; this build is for another target";
#else
  const CpuidCalls short_input = traced_cpuid_calls(dense_input(3000, 17), nullptr);
  const CpuidCalls one_block = traced_cpuid_calls(dense_input(64 << 10, 17), nullptr);
  const CpuidCalls many_blocks = traced_cpuid_calls(dense_input(8 << 20, 17), nullptr);
  EXPECT_EQ(short_input.all, 0) << "a short input";
  // Leaf 1, and leaf 7 where it was asked, each once.
  EXPECT_EQ(one_block.all, 1 + one_block.leaf7) << "a block of 64 KiB";
  EXPECT_LE(one_block.leaf7, 1);
  EXPECT_EQ(many_blocks.all, one_block.all) << "8 MiB asks as often as 64 KiB";
  EXPECT_EQ(many_blocks.leaf7, one_block.leaf7);
#endif
}

TEST(CpuidCalls, Leaf7OnlyWhereABodyCouldUseIt) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "CPUID is x86's; this build is for another target";
#else
  // What leaf 1 reports here: a body that needs leaf 7 needs AVX, which the
  // OS must have turned on (OSXSAVE).
  unsigned a = 0, b = 0, c = 0, d = 0;
  ASSERT_NE(__get_cpuid(1, &a, &b, &c, &d), 0);
  const bool avx = (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0;
  const std::string input = dense_input(8 << 20, 19);
  EXPECT_EQ(traced_cpuid_calls(input, nullptr).leaf7, avx ? 1 : 0) << "this machine's CPU";
  EXPECT_EQ(traced_cpuid_calls(input, "without-avx").leaf7, 0) << "this machine's CPU without AVX";
#endif
}

// ---- Injected faults --------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string read, write, close;  // fates of successive calls (see fault_inject.cpp)
  std::size_t bytes_read;          // input read before the run ends, kAll for all of it
  std::size_t bytes_written;       // how much of its filtered form is written
  int code;
  std::string message;
  std::string err = "";  // fates of writes to standard error
  bool empty_input = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kAll = static_cast<std::size_t>(-1);

class Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Fault, RetriesWhatCanBeRetriedAndReportsTheRest) {
  const FaultCase& c = GetParam();
  // Several blocks' worth, with pairs everywhere.
  const std::string input = c.empty_input ? "" : "ab \"" + dense_input(300 * 1000, 3);
  std::vector<std::string> env = {"LD_PRELOAD="s + FAULT_INJECT_LIB};
  if (!c.read.empty()) env.push_back("FAULT_READ=" + c.read);
  if (!c.write.empty()) env.push_back("FAULT_WRITE=" + c.write);
  if (!c.close.empty()) env.push_back("FAULT_CLOSE=" + c.close);
  if (!c.err.empty()) env.push_back("FAULT_ERR=" + c.err);
  const auto r = run_program(input, {.env = env});
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  const std::string expected = reference::filter(input.substr(0, c.bytes_read)).substr(0, c.bytes_written);
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes out, " << expected.size() << " expected";
}

INSTANTIATE_TEST_SUITE_P(
    Injected, Fault,
    testing::Values(
        // The first read fails and a later one delivers: nothing is lost.
        FaultCase{"read_interrupted", "EINTR:-:EINTR:EINTR", "", "", kAll, kAll, 0, ""},
        FaultCase{"read_would_block", "EAGAIN:-:EAGAIN", "", "", kAll, kAll, 0, ""},
        FaultCase{"write_interrupted", "", "EINTR:-:EINTR", "", kAll, kAll, 0, ""},
        FaultCase{"write_would_block", "", "EAGAIN:EAGAIN:-:EAGAIN", "", kAll, kAll, 0, ""},
        FaultCase{"write_short", "", "short:-:short:short", "", kAll, kAll, 0, ""},
        // Three-byte reads and writes: the held byte crosses every boundary.
        FaultCase{"all_short", "short*", "short*", "", kAll, kAll, 0, ""},
        // Three bytes read, then an error: the held third byte still goes out.
        FaultCase{"read_error_after_a_block", "short:EIO", "", "", 3, kAll, 1,
                  "spacequote: standard input: Input/output error\n"},
        // The held space goes out after a read error, and whatever then
        // fails on standard output, its write or its close, the read error
        // is the one reported.
        // Each with an errno of its own, so that the line tells which.
        FaultCase{"read_error_then_write_fails", "short:EIO", "-:ENOSPC", "", 3, 2, 1,
                  "spacequote: standard input: Input/output error\n"},
        FaultCase{"read_error_then_close_fails", "short:EIO", "", "EDQUOT", 3, kAll, 1,
                  "spacequote: standard input: Input/output error\n"},
        FaultCase{"read_error_then_both_fail", "short:EIO", "-:ENOSPC", "EDQUOT", 3, 2, 1,
                  "spacequote: standard input: Input/output error\n"},
        FaultCase{"read_error_at_once", "EIO", "", "", 0, 0, 1, "spacequote: standard input: Input/output error\n"},
        FaultCase{"write_error", "short", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n"},
        FaultCase{"write_error_after_short", "", "short:EIO", "", kAll, 3, 1,
                  "spacequote: standard output: Input/output error\n"},
        FaultCase{"close_error", "", "", "EIO", kAll, kAll, 1, "spacequote: standard output: Input/output error\n"},
        // A failed write ends the run with its own error, whatever a close
        // would say.
        FaultCase{"write_error_then_close_fails", "", "EIO", "EDQUOT", kAll, 0, 1,
                  "spacequote: standard output: Input/output error\n"},
        FaultCase{"close_error_of_its_own", "", "", "EDQUOT", kAll, kAll, 1,
                  "spacequote: standard output: Disk quota exceeded\n"},
        FaultCase{"close_interrupted", "", "", "EINTR", kAll, kAll, 0, ""},
        // Nothing written, and still the close is where a failure shows.
        FaultCase{"close_error_on_empty_input", "", "", "EIO", kAll, kAll, 1,
                  "spacequote: standard output: Input/output error\n", "", true},
        // A write that moves nothing would be retried for ever; EINVAL on a
        // descriptor without O_DIRECT is no alignment to fix.
        FaultCase{"write_moves_nothing", "", "zero", "", kAll, 0, 1,
                  "spacequote: standard output: No space left on device\n"},
        FaultCase{"write_invalid", "", "short:EINVAL", "", kAll, 3, 1,
                  "spacequote: standard output: Invalid argument\n"},
        // The error line gets the output's discipline; failing to write it
        // changes nothing else.
        FaultCase{"stderr_short", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "short*"},
        FaultCase{"stderr_interrupted", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "EINTR:EINTR"},
        FaultCase{"stderr_would_block", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "EAGAIN:short:EAGAIN"},
        FaultCase{"stderr_fails", "", "EIO", "", kAll, 0, 1, "", "EIO*"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a read error, standard output is closed before the error is
// reported, so that whoever reads it has its end before the line: the
// line's write is held up by a full standard error, and meanwhile the
// reader of standard output must see its end.
TEST(ReadError, OutputClosedBeforeTheErrorIsReported) {
  Pipe out, err;
  ASSERT_EQ(fcntl(err.write_end, F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(err.write_end, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(err.write_end, F_SETFL, 0), 0);  // the program's write waits
  const Fd in(testproc::file_with("ab \"cd"));
  const pid_t pid = spawn_program({.in = in,
                                   .out = out.write_end,
                                   .err = err.write_end,
                                   .env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_READ=short:EIO"}});
  out.close_write();
  err.close_write();
  std::string got;
  pollfd p{out.read_end, POLLIN, 0};
  bool ended = false;
  while (!ended && poll(&p, 1, 10000) > 0) {
    char buf[256];
    const ssize_t n = read(out.read_end, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    ended = n == 0;
  }
  EXPECT_TRUE(ended) << "standard output still open while the error waits to be written";
  EXPECT_EQ(got, "ab ") << "the three bytes read before the error";
  const std::string said = testproc::read_for(err.read_end, 30s);  // to its end, as the program exits
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 1));
  EXPECT_NE(said.find("spacequote: standard input: Input/output error\n"), std::string::npos);
}

}  // namespace
