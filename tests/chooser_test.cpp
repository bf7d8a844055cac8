// SPDX-License-Identifier: MIT
// The block chooser, driven with made-up timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "block_chooser.h"

namespace {

using spacequote::BlockChooser;
using spacequote::kBlockSizes;
using spacequote::kFirstBlock;
using spacequote::kLargestBlock;

constexpr std::size_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::size_t size_index(std::size_t size) {
  return static_cast<std::size_t>(std::find(std::begin(kBlockSizes), std::end(kBlockSizes), size) -
                                  std::begin(kBlockSizes));
}

// One block as the program would see it.
struct Block {
  std::size_t size;  // asked for
  std::size_t body;
  bool timed;
  bool looking;       // in a look, timed or warming a trial up
  std::size_t index;  // how many blocks came before it
};

// Picoseconds a byte for a block; the chooser is told ns = cost * got / 1000.
using CostModel = std::function<std::uint64_t(const Block&)>;

// Reads of total bytes that fill their blocks, or come back at most
// `read_cap` bytes each; returns every block.
std::vector<Block> drive(BlockChooser& chooser, std::uint64_t total, const CostModel& cost,
                         std::size_t read_cap = SIZE_MAX, std::size_t bodies = 1) {
  std::vector<Block> blocks;
  for (std::uint64_t done = 0; done < total;) {
    const Block b{chooser.block_size(), chooser.body(), chooser.timing(), chooser.looking(), blocks.size()};
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>({b.size, read_cap, total - done}));
    blocks.push_back(b);
    done += got;
    if (chooser.record(got, b.timed ? cost(b) * got / 1000 : 0)) {
      chooser.compare_bodies(bodies);
    }
  }
  return blocks;
}

// Where the first look ended: the size and body the chooser settled on.
struct Settled {
  std::size_t size;
  std::size_t body;
};

Settled first_settled(const std::vector<Block>& blocks) {
  bool looked = false;
  for (const Block& b : blocks) {
    looked = looked || b.looking;
    if (looked && !b.looking) return {b.size, b.body};
  }
  ADD_FAILURE() << "never settled";
  return {0, 0};
}

// Costs a byte by size, 128 KiB to 1 MiB, and by body.
struct Machine {
  const char* name;
  std::uint64_t by_size[4];
  std::uint64_t by_body[2];
  std::size_t best_size;
  std::size_t best_body;
};

CostModel steady(const Machine& m) {
  return [m](const Block& b) { return m.by_size[size_index(b.size)] * m.by_body[b.body] / 100; };
}

class Picks : public testing::TestWithParam<Machine> {};

TEST_P(Picks, TheFastestSizeThenTheFastestBody) {
  const Machine& m = GetParam();
  BlockChooser chooser;
  const auto blocks = drive(chooser, 512 * kMiB, steady(m), SIZE_MAX, 2);
  const Settled s = first_settled(blocks);
  EXPECT_EQ(s.size, m.best_size);
  EXPECT_EQ(s.body, m.best_body);
}

// Figures of the shape seen end to end: 1 MiB best by a fifth, 256 KiB or
// 128 KiB best by as much, a disk where 1 MiB writes stall, and bodies in
// either order; and sizes and bodies a few hundredths apart, where 512 KiB
// and the first body stay: nothing is judged a twentieth cheaper.
INSTANTIATE_TEST_SUITE_P(Machines, Picks,
                         testing::Values(Machine{"largest", {170, 165, 145, 120}, {100, 103}, 1024 * kKiB, 0},
                                         Machine{"second", {120, 100, 125, 130}, {120, 100}, 256 * kKiB, 1},
                                         Machine{"stalls", {450, 440, 420, 3200}, {100, 101}, 512 * kKiB, 0},
                                         Machine{"first", {100, 110, 125, 130}, {125, 100}, 128 * kKiB, 1},
                                         Machine{"close", {120, 113, 116, 125}, {104, 100}, 512 * kKiB, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// How often each size wins the first look, over many looks whose blocks
// cost a byte each size's mean times noise drawn for every 128 KiB of the
// block: lognormal with a 15% spread, and with slow_blocks one 128 KiB in
// 20 five times slow besides. Noise by the stretch of bytes, not by the
// block, is what recorded runs show: a 1 MiB window's costs vary alike at
// every block size, while a 1 MiB block's vary half as much as a 128 KiB
// one's.
std::vector<double> first_picks(const spacequote::Judgement& judgement, const std::uint64_t (&mean)[4],
                                bool slow_blocks, unsigned looks = 300) {
  std::vector<double> shares(4);
  for (unsigned seed = 0; seed < looks; ++seed) {
    std::mt19937 rng(seed);
    std::lognormal_distribution<double> spread(0.0, 0.15);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const CostModel noisy = [&](const Block& b) {
      const std::size_t pieces = b.size / kFirstBlock;
      double sum = 0;
      for (std::size_t i = 0; i < pieces; ++i) {
        sum += spread(rng) * (slow_blocks && unit(rng) < 0.05 ? 5.0 : 1.0);
      }
      return static_cast<std::uint64_t>(static_cast<double>(mean[size_index(b.size)]) * sum /
                                        static_cast<double>(pieces));
    };
    BlockChooser chooser(0, judgement);
    shares[size_index(first_settled(drive(chooser, 256 * kMiB, noisy)).size)] += 1.0 / looks;
  }
  return shares;
}

// The program's judgement with no incumbent: its statistic alone.
constexpr spacequote::Judgement without_margin() {
  spacequote::Judgement j = spacequote::kJudgement;
  j.margin_percent = 0;
  return j;
}

TEST(ChooserNoise, SizesThatCostAlikeArePickedAlike) {
  // The least of more blocks lies lower: a statistic that gives small
  // blocks more draws picks 128 KiB in about half of such looks. With the
  // incumbent, alike sizes mostly keep it; which of them is picked costs
  // the user nothing, so the margin is only as wide as a tenth's
  // difference allows (ACheaperSizeIsPicked).
  for (const bool slow_blocks : {false, true}) {
    const auto fair = first_picks(without_margin(), {1000, 1000, 1000, 1000}, slow_blocks);
    for (std::size_t i = 0; i < fair.size(); ++i) {
      EXPECT_LE(fair[i], 0.40) << kBlockSizes[i] / kKiB << " KiB" << (slow_blocks ? ", slow blocks" : "");
    }
    const auto kept = first_picks(spacequote::kJudgement, {1000, 1000, 1000, 1000}, slow_blocks);
    EXPECT_GE(kept[size_index(spacequote::kJudgement.default_size)], 0.6) << (slow_blocks ? "slow blocks" : "");
  }
}

TEST(ChooserNoise, WholeTrialsRankAlikeSizesAlikeAndACheaperOneFirst) {
  // Sixteen rounds by the lower quartile, no incumbent: of blocks, 128 KiB
  // has eight times the draws of 1 MiB and wins most looks among alike
  // sizes; of whole trials every size has as many, each over the same
  // bytes, and a size a tenth cheaper still wins.
  spacequote::Judgement j = without_margin();
  j.rounds = 16;
  j.quantile_percent = 25;
  j.whole_trials = true;
  for (const bool slow_blocks : {false, true}) {
    const auto alike = first_picks(j, {1000, 1000, 1000, 1000}, slow_blocks);
    for (std::size_t i = 0; i < alike.size(); ++i) {
      EXPECT_LE(alike[i], 0.40) << kBlockSizes[i] / kKiB << " KiB" << (slow_blocks ? ", slow blocks" : "");
    }
    for (std::size_t cheap = 0; cheap < std::size(kBlockSizes); ++cheap) {
      std::uint64_t tenth[4] = {1000, 1000, 1000, 1000};
      tenth[cheap] = 900;
      EXPECT_GE(first_picks(j, tenth, slow_blocks)[cheap], 0.60)
          << kBlockSizes[cheap] / kKiB << " KiB a tenth cheaper" << (slow_blocks ? ", slow blocks" : "");
    }
  }
}

TEST(ChooserNoise, ACheaperSizeIsPicked) {
  // A size a tenth cheaper is picked, whichever it is: by the statistic
  // alone, and over the incumbent, whose margin is narrower than a tenth.
  for (const bool slow_blocks : {false, true}) {
    for (std::size_t cheap = 0; cheap < std::size(kBlockSizes); ++cheap) {
      std::uint64_t tenth[4] = {1000, 1000, 1000, 1000};
      tenth[cheap] = 900;
      EXPECT_GE(first_picks(without_margin(), tenth, slow_blocks)[cheap], 0.60)
          << kBlockSizes[cheap] / kKiB << " KiB a tenth cheaper" << (slow_blocks ? ", slow blocks" : "");
      EXPECT_GE(first_picks(spacequote::kJudgement, tenth, slow_blocks)[cheap], 0.60)
          << kBlockSizes[cheap] / kKiB << " KiB a tenth cheaper, with the incumbent"
          << (slow_blocks ? ", slow blocks" : "");
    }
  }
}

TEST(Chooser, ASlowTrialOrAFewSlowBlocksAtTheBestSizeDoNotFlipIt) {
  const Machine m{"", {170, 165, 145, 120}, {100, 100}, 0, 0};
  // The first trial at 1 MiB ten times slow, and every fifth 1 MiB block
  // after it three times slow.
  std::size_t trials_at_best = 0;
  std::size_t last_size = 0;
  std::size_t blocks_at_best = 0;
  const CostModel noisy = [&](const Block& b) {
    std::uint64_t c = steady(m)(b);
    if (b.size == kLargestBlock) {
      if (last_size != b.size) ++trials_at_best;
      if (trials_at_best == 1) {
        c *= 10;
      } else if (++blocks_at_best % 5 == 0) {
        c *= 3;
      }
    }
    last_size = b.size;
    return c;
  };
  BlockChooser chooser;
  EXPECT_EQ(first_settled(drive(chooser, 256 * kMiB, noisy)).size, kLargestBlock);
}

TEST(Chooser, AClockThatReadsNothingKeepsTheIncumbent) {
  // monotonic_ns gives 0 when the clock cannot be read: every block then
  // costs 0, and nothing is cheaper than the incumbent.
  BlockChooser chooser;
  const Settled s = first_settled(drive(
      chooser, 256 * kMiB, [](const Block&) { return 0; }, SIZE_MAX, 2));
  EXPECT_EQ(s.size, spacequote::kJudgement.default_size);
  EXPECT_EQ(s.body, 0U);
}

TEST(Chooser, NeverAsksForMoreThanTheLargestBlock) {
  // Larger always looks cheaper.
  const CostModel larger_cheaper = [](const Block& b) { return std::uint64_t{1} << 20 >> size_index(b.size); };
  BlockChooser chooser;
  const auto blocks = drive(chooser, 8192 * kMiB, larger_cheaper);
  for (const Block& b : blocks) ASSERT_LE(b.size, kLargestBlock) << "block " << b.index;
  EXPECT_EQ(first_settled(blocks).size, kLargestBlock);
}

TEST(Chooser, ShortInputKeepsTheFirstBlockAndReadsNoClock) {
  BlockChooser chooser;
  const auto blocks = drive(
      chooser, kFirstBlock - 1, [](const Block&) { return 100; }, 80);
  for (const Block& b : blocks) {
    EXPECT_EQ(b.size, kFirstBlock);
    EXPECT_FALSE(b.timed);
  }
  EXPECT_FALSE(chooser.long_input());
}

TEST(Chooser, StaysPutBetweenLooksAndSpendsLittleOffTheBest) {
  const Machine m{"", {130, 100, 125, 135}, {100, 120}, 0, 0};
  BlockChooser chooser;
  const std::uint64_t total = 20 * 1024 * kMiB;
  const auto blocks = drive(chooser, total, steady(m), SIZE_MAX, 2);
  // Between looks, one size and one body, and no clock.
  std::uint64_t off_best = 0;
  std::size_t looks = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const Block& before = blocks[i - 1];
    if (b.looking && !before.looking) ++looks;
    if (!b.looking && !before.looking && i > 1) {
      ASSERT_EQ(b.size, before.size) << "block " << i;
      ASSERT_EQ(b.body, before.body) << "block " << i;
    }
    if (b.size != 256 * kKiB || b.body != 0) off_best += b.size;
  }
  EXPECT_GE(looks, 2U) << "looks again on a long run";
  EXPECT_LE(static_cast<double>(off_best) / static_cast<double>(total), 0.02);
}

TEST(Chooser, LooksAgainAndFollowsAChange) {
  // 1 MiB is best by a fifth for the first 4 GiB, then the output changes:
  // 256 KiB becomes best, or every size costs alike, where the incumbent
  // of the later looks is the 1 MiB the last one settled on, not the
  // default.
  const Machine before{"", {170, 165, 145, 120}, {100, 100}, 0, 0};
  const struct {
    const char* what;
    Machine after;
    std::size_t settles;
  } cases[] = {
      {"256 KiB best", {"", {130, 100, 125, 300}, {100, 100}, 0, 0}, 256 * kKiB},
      {"all alike", {"", {100, 100, 100, 100}, {100, 100}, 0, 0}, kLargestBlock},
  };
  for (const auto& c : cases) {
    std::uint64_t bytes = 0;
    const CostModel changing = [&](const Block& b) {
      return bytes < 4096 * kMiB ? steady(before)(b) : steady(c.after)(b);
    };
    BlockChooser chooser;
    std::size_t last_settled = 0;
    for (std::size_t i = 0; bytes < 16 * 1024 * kMiB; ++i) {
      const Block b{chooser.block_size(), chooser.body(), chooser.timing(), chooser.looking(), i};
      if (!b.looking && chooser.long_input()) last_settled = b.size;
      bytes += b.size;
      chooser.record(b.size, b.timed ? changing(b) * b.size / 1000 : 0);
    }
    EXPECT_EQ(last_settled, c.settles) << c.what;
  }
}

TEST(Chooser, NeverTunesWhileReadsComeBackShort) {
  // A pipe: 64 KiB a read. Once long, reads ask for the largest block.
  BlockChooser pipe;
  const auto blocks = drive(
      pipe, 64 * kMiB, [](const Block&) { return 100; }, 64 * kKiB, 2);
  EXPECT_TRUE(pipe.long_input());
  for (const Block& b : blocks) ASSERT_FALSE(b.timed) << "block " << b.index;
  EXPECT_EQ(blocks.back().size, kLargestBlock);
  EXPECT_EQ(blocks.back().body, 0U);

  // A file that stops filling its reads in the middle of a look (it grew
  // no further, or is on a file system that returns less): no more timing.
  BlockChooser file;
  std::vector<Block> seen;
  for (std::size_t i = 0; i < 2000; ++i) {
    const Block b{file.block_size(), file.body(), file.timing(), file.looking(), i};
    seen.push_back(b);
    file.record(i < 20 ? b.size : b.size / 2, b.timed ? 100 * b.size / 1000 : 0);
  }
  EXPECT_TRUE(seen[19].timed);
  for (std::size_t i = 21; i < seen.size(); ++i) {
    ASSERT_FALSE(seen[i].timed) << "block " << i;
    ASSERT_EQ(seen[i].size, kLargestBlock) << "block " << i;
  }
}

TEST(Chooser, FixedSizesChooseNothing) {
  for (const std::size_t fixed : {kFirstBlock, 512 * kKiB}) {
    BlockChooser chooser(fixed);
    const auto blocks = drive(
        chooser, 64 * kMiB, [](const Block&) { return 100; }, SIZE_MAX, 2);
    EXPECT_EQ(blocks.front().size, kFirstBlock);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      ASSERT_EQ(blocks[i].size, fixed) << "block " << i;
      ASSERT_FALSE(blocks[i].timed) << "block " << i;
      ASSERT_EQ(blocks[i].body, 0U) << "block " << i;
    }
  }
}

TEST(Chooser, OneBodyIsNeverCompared) {
  BlockChooser chooser;
  const auto blocks = drive(
      chooser, 1024 * kMiB, [](const Block&) { return 100; }, SIZE_MAX, 1);
  for (const Block& b : blocks) ASSERT_EQ(b.body, 0U) << "block " << b.index;
}

TEST(Chooser, SaysOnceWhenTheInputHasJustBecomeLong) {
  // The block that brings the first block's worth, and no other: a file
  // that fills its reads, a pipe of 64 KiB reads, reads of 80 bytes, a fixed
  // chooser; an input one byte short never becomes long.
  const struct {
    const char* what;
    std::size_t fixed, read_cap;
    std::uint64_t total;
    std::size_t long_at;  // the block, from 0, or SIZE_MAX for never
  } cases[] = {
      {"file", 0, SIZE_MAX, 64 * kMiB, 0},
      {"pipe", 0, 64 * kKiB, 64 * kMiB, 1},
      {"lines", 0, 80, 2 * kFirstBlock, kFirstBlock / 80},
      {"fixed", 512 * kKiB, SIZE_MAX, 64 * kMiB, 0},
      {"short", 0, 80, kFirstBlock - 1, SIZE_MAX},
  };
  for (const auto& c : cases) {
    BlockChooser chooser(c.fixed);
    std::size_t said = 0, at = SIZE_MAX;
    std::uint64_t done = 0;
    for (std::size_t i = 0; done < c.total; ++i) {
      const std::size_t got =
          static_cast<std::size_t>(std::min<std::uint64_t>({chooser.block_size(), c.read_cap, c.total - done}));
      done += got;
      const bool was_long = chooser.long_input();
      if (chooser.record(got, chooser.timing() ? 100 * got / 1000 : 0)) {
        ++said;
        at = i;
        EXPECT_FALSE(was_long) << c.what;
        EXPECT_TRUE(chooser.long_input()) << c.what;
      }
    }
    EXPECT_EQ(said, c.long_at == SIZE_MAX ? 0U : 1U) << c.what;
    EXPECT_EQ(at, c.long_at) << c.what;
  }
}

TEST(Chooser, SettlesForItsFactorThenStreamsWithTheBodyItChose) {
  // Once settled, the choice runs for the shipped settle factor times the
  // bytes the look spent on sizes and bodies that lost (the block read when
  // that runs out finishes first), then it looks again.
  const Machine first_body_best{"", {130, 100, 125, 135}, {100, 120}, 0, 0};
  BlockChooser chooser;
  const auto blocks = drive(chooser, 20 * 1024 * kMiB, steady(first_body_best), SIZE_MAX, 2);
  const Settled pick = first_settled(blocks);
  ASSERT_EQ(pick.size, 256 * kKiB);
  ASSERT_EQ(pick.body, 0U);
  std::uint64_t lost = 0, settled = 0;
  std::size_t i = 1;  // after the first block
  for (; i < blocks.size() && blocks[i].looking; ++i) {
    if (blocks[i].size != pick.size || blocks[i].body != pick.body) lost += blocks[i].size;
  }
  for (; i < blocks.size() && !blocks[i].looking; ++i) settled += blocks[i].size;
  ASSERT_LT(i, blocks.size()) << "never looked again";
  ASSERT_GT(lost, 0U);
  const std::uint64_t due = spacequote::kJudgement.settle_factor * lost;
  EXPECT_GE(settled, due);
  EXPECT_LT(settled, due + pick.size);
  // A long run spends at most a hundredth of its bytes on the losers.
  EXPECT_LE(static_cast<double>(lost) / static_cast<double>(lost + settled), 0.01);

  // Reads that come back short once settled move it to streaming: the
  // largest block, untimed, never looking again, with the body it chose.
  const Machine second_body_best{"", {130, 100, 125, 135}, {120, 100}, 0, 0};
  BlockChooser settles;
  const Settled chose = first_settled(drive(settles, 256 * kMiB, steady(second_body_best), SIZE_MAX, 2));
  ASSERT_EQ(chose.body, 1U);
  ASSERT_FALSE(settles.looking());
  for (int k = 0; k < 100; ++k) {
    settles.record(settles.block_size() / 2, 0);
    ASSERT_EQ(settles.block_size(), kLargestBlock) << "read " << k;
    ASSERT_EQ(settles.body(), chose.body) << "read " << k;
    ASSERT_FALSE(settles.looking()) << "read " << k;
    ASSERT_FALSE(settles.timing()) << "read " << k;
  }
}

}  // namespace

namespace {

// The blocks of the first look, in order.
std::vector<Block> first_look(const std::vector<Block>& blocks) {
  std::vector<Block> look;
  for (const Block& b : blocks) {
    if (b.looking) {
      look.push_back(b);
    } else if (!look.empty()) {
      break;
    }
  }
  return look;
}

TEST(Chooser, TheFirstBlockOfEveryTrialIsUntimed) {
  // The block after a change of size or body pays for the change; the
  // program's judgement warms every trial up with one untimed block, so a
  // look of sizes and two bodies has one per trial and no more.
  BlockChooser chooser;
  const Machine m{"", {130, 100, 125, 135}, {100, 120}, 0, 0};
  const auto look = first_look(drive(chooser, 256 * kMiB, steady(m), SIZE_MAX, 2));
  ASSERT_FALSE(look.empty());
  std::size_t untimed = 0;
  for (std::size_t i = 0; i < look.size(); ++i) {
    const bool changed = i == 0 || look[i].size != look[i - 1].size || look[i].body != look[i - 1].body;
    if (changed) {
      EXPECT_FALSE(look[i].timed) << "block " << look[i].index << " starts a trial";
    }
    untimed += look[i].timed ? 0 : 1;
  }
  const std::size_t trials = spacequote::kJudgement.rounds * (spacequote::kSizeCount + 2);
  EXPECT_EQ(untimed, trials);
}

// A judgement that asks for more costs than a look holds, by its rounds or
// by the blocks of a trial: the look still ends, and no candidate is timed
// more often than its costs can be kept.
struct Greedy {
  const char* name;
  unsigned rounds, trial_blocks;
  std::size_t trial_bytes;
};

class GreedyJudgement : public testing::TestWithParam<Greedy> {};

TEST_P(GreedyJudgement, IsCutToWhatALookHolds) {
  const Greedy& g = GetParam();
  spacequote::Judgement j = spacequote::kJudgement;
  j.rounds = g.rounds;
  j.trial_blocks = g.trial_blocks;
  j.trial_bytes = g.trial_bytes;
  BlockChooser chooser(0, j);
  const Machine m{"", {130, 100, 125, 135}, {100, 120}, 0, 0};
  const auto blocks = drive(chooser, 1024 * kMiB, steady(m), SIZE_MAX, 2);
  const auto look = first_look(blocks);
  ASSERT_FALSE(look.empty());
  ASSERT_LT(look.back().index + 1, blocks.size()) << "the look never ended";
  std::size_t timed[spacequote::kSizeCount][2] = {};
  for (const Block& b : look) {
    if (b.timed) ++timed[size_index(b.size)][b.body];
  }
  // Sizes are timed with the first body; bodies at the size picked.
  for (std::size_t s = 0; s < spacequote::kSizeCount; ++s) {
    EXPECT_GT(timed[s][0], 0U) << kBlockSizes[s] / kKiB << " KiB";
    EXPECT_LE(timed[s][0], BlockChooser::kMaxSamples * 2U) << kBlockSizes[s] / kKiB << " KiB";
    EXPECT_LE(timed[s][1], BlockChooser::kMaxSamples) << kBlockSizes[s] / kKiB << " KiB, second body";
  }
}

// A quantile past the greatest cost is the greatest, and a default size
// that is no block size is the first: the chooser still picks by the costs.
TEST(Chooser, AJudgementOutOfRangeIsBroughtIntoIt) {
  const Machine m{"", {130, 100, 125, 135}, {100, 120}, 0, 0};
  spacequote::Judgement greatest = spacequote::kJudgement;
  greatest.quantile_percent = 100;
  spacequote::Judgement past = greatest;
  past.quantile_percent = 1000;
  BlockChooser at_greatest(0, greatest), past_greatest(0, past);
  const Settled want = first_settled(drive(at_greatest, 256 * kMiB, steady(m), SIZE_MAX, 2));
  const Settled got = first_settled(drive(past_greatest, 256 * kMiB, steady(m), SIZE_MAX, 2));
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(want.size, 256 * kKiB);

  // All sizes alike: the incumbent stays.
  spacequote::Judgement odd_default = spacequote::kJudgement;
  odd_default.default_size = 3 * kFirstBlock;
  BlockChooser chooser(0, odd_default);
  EXPECT_EQ(first_settled(drive(chooser, 256 * kMiB, [](const Block&) { return 100; })).size, kFirstBlock);
}

INSTANTIATE_TEST_SUITE_P(Judgements, GreedyJudgement,
                         testing::Values(Greedy{"many_rounds", 1000, 1, std::size_t{1} << 20},
                                         Greedy{"long_trials", 8, 100, 0}, Greedy{"many_short_trials", 1000, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
