// SPDX-License-Identifier: MIT
// The block chooser replayed on real block costs: a small trace recorded
// by bench/record_blocks (32 MiB of source text into a pipe drained by
// cat, every size and body, three passes), replayed over a long input of
// it over and over.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "block_replay.h"

namespace {

namespace replay = spacequote::replay;
using spacequote::kBlockSizes;

constexpr std::uint64_t kLongRun = std::uint64_t{4} << 30;

replay::Trace load() {
  std::ifstream in(REPLAY_TRACE);
  replay::Trace t;
  std::string error;
  EXPECT_TRUE(replay::parse(in, t, error)) << REPLAY_TRACE << ": " << error;
  return t;
}

TEST(Replay, TheChoiceCostsLittleOverTheBestFixedSize) {
  const replay::Trace t = load();
  ASSERT_EQ(t.passes(), 3U);
  // Into this pipe the sizes are far apart: each fixed size's cost over
  // the best, as a share of cat's time.
  const double cat = replay::cat_ns(t) * static_cast<double>(kLongRun) / static_cast<double>(t.bytes);
  const double wrap = static_cast<double>(kLongRun) / static_cast<double>(t.bytes);
  double best = 0, worst = 0;
  for (std::size_t si = 0; si < std::size(kBlockSizes); ++si) {
    const double ns = replay::fixed_ns(t, si, 0) * wrap;
    best = si == 0 ? ns : std::min(best, ns);
    worst = std::max(worst, ns);
  }
  ASSERT_GE((worst - best) / cat, 0.05) << "the trace no longer tells the sizes apart";

  const replay::Result r = replay::run(t, spacequote::kJudgement, 16, kLongRun);
  EXPECT_LE(r.regret, 0.01);
  EXPECT_LE(r.off_best, 0.02);
  double at_best_size = 0;
  for (std::size_t b = 0; b < t.bodies.size(); ++b) {
    at_best_size +=
        r.picks[std::find(std::begin(kBlockSizes), std::end(kBlockSizes), r.best_size) - std::begin(kBlockSizes)][b];
  }
  EXPECT_GE(at_best_size, 0.8) << "looks that settled on the best size, " << r.best_size / 1024 << " KiB";
}

TEST(Replay, OnlyWholeTracesAreReplayed) {
  // A header, then runs of a 256 KiB input at every size for one body:
  // 2, 1, 1 and 1 blocks.
  const std::string head = "spacequote-blocks 1\ncpu test\ninput text 262144\noutput pipe\nbodies word\n";
  std::string runs;
  for (const int pass : {0, 1}) {
    runs += "cat " + std::to_string(pass) + " 1000\n";
    runs += "run " + std::to_string(pass) + " 131072 0 10 10\n";
    for (const char* size : {"262144", "524288", "1048576"}) {
      runs += "run " + std::to_string(pass) + " " + size + " 0 20\n";
    }
  }
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = head + runs;
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    const char* what;
    std::string text;
    bool whole;
  } cases[] = {
      {"whole", head + runs, true},
      {"another format", with("spacequote-blocks 1", "spacequote-blocks 2"), false},
      {"one pass", head + runs.substr(0, runs.find("cat 1")), false},
      {"a size missing", head + runs.substr(0, runs.rfind("run 1 1048576")), false},
      {"a run short of the input", with("run 1 131072 0 10 10", "run 1 131072 0 10"), false},
      {"a run given twice", head + runs + "run 1 131072 0 10 10\n", false},
      {"a size the program never reads", with("run 1 131072 0 10 10", "run 1 65536 0 5 5 5 5"), false},
      {"a body not named", with("run 1 131072 0", "run 1 131072 1"), false},
      {"no input size", with("input text 262144", "input text"), false},
      {"with a look", head + runs + "look 0 131072 0 131072:0:131072:50:0 131072:0:0:40:1\n", true},
      {"a look's block past the input", head + runs + "look 0 131072 0 262144:0:131072:50:1\n", false},
      {"a look's block of a size never read", head + runs + "look 0 131072 0 65536:0:0:5:1\n", false},
      {"a look's block of a body not named", head + runs + "look 0 131072 0 131072:1:0:5:1\n", false},
      {"a look's block without its judged mark", head + runs + "look 0 131072 0 131072:0:0:5\n", false},
      {"a look without blocks", head + runs + "look 0 131072 0\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    replay::Trace t;
    std::string error;
    EXPECT_EQ(replay::parse(in, t, error), c.whole) << c.what << ": " << error;
  }
}

}  // namespace
