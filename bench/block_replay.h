// SPDX-License-Identifier: MIT
// Replays the block chooser on block costs recorded end to end by
// bench/record_blocks.cpp: the real BlockChooser is told, for each block it
// would read, what that block cost in a recorded pass, and is charged what
// the block costs over all passes, so that what it picks is judged by what
// the picks cost.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "block_chooser.h"

namespace spacequote::replay {

// One trace: every block's nanoseconds, at every size and body, in passes.
struct Trace {
  std::string cpu, input, output;
  std::uint64_t bytes = 0;
  std::vector<std::string> bodies;
  std::vector<std::uint64_t> cat_ns;  // one a pass
  // runs[size index][body][pass]: the ns of each block in file order.
  std::vector<std::vector<std::vector<std::uint64_t>>> runs[kSizeCount];
  // First looks of the program's own loop, each in a fresh process
  // (bench/record_looks.cpp): every block's size, body, offset and ns, and
  // whether the chooser judged it (not one that warmed a trial up).
  struct Timed {
    std::size_t size, body;
    std::uint64_t offset, ns;
    bool judged;
  };
  std::vector<std::vector<Timed>> looks;
  unsigned passes() const noexcept { return static_cast<unsigned>(cat_ns.size()); }
};

// Reads a trace; false, with what is wrong in error, if it is not a whole
// one (every size and body in every pass, each run covering the input).
bool parse(std::istream& in, Trace& trace, std::string& error);

struct Result {
  // What the chooser's blocks cost over what the best fixed size and body
  // cost, as a share of cat's time: the mean over seeds.
  double regret = 0;
  // Of the looks that ended, the share that settled on each size and body.
  double picks[kSizeCount][kMaxBodies] = {};
  // The share of bytes the looks spent at another size or body than the
  // one they settled on (all of a look the input's end cut short).
  double off_best = 0;
  // The best fixed size and body.
  std::size_t best_size = 0, best_body = 0;
};

// Replays over `bytes` of input (0: the trace's own length; more wraps
// around to its start), once for each of `seeds` seeds. The chooser is
// told, for each timed block, what that stretch cost in one pass drawn at
// random, and is charged, for every block, its median over all passes.
// Where the trace holds looks, the first look is told what one recorded
// look's blocks cost (look `seed` modulo their count): the k-th block it
// times at a size and body, straight after another size or body or after
// the same, costs what the recorded look's k-th such block did.
// Past what that look timed, and in later looks, what it is told from the
// passes is scaled as a look's blocks differ from them: by the ratio of a
// recorded look's block to the passes' median at the same stretch, drawn
// from blocks of the same size and place in the look (the first ever timed
// at that size, the first after another size, or one after the same size).
// The best fixed size and body is the one whose medians sum least: the
// least of several noisy sums, so it lies a little low, and the regret a
// little high. passes: which passes count, repeats allowed (empty: all once,
// as they were recorded), for resampling the trace.
Result run(const Trace& trace, const Judgement& judgement, unsigned seeds, std::uint64_t bytes = 0,
           std::vector<unsigned> passes = {});

// Where a block a look timed stands in its process: the first ever timed at
// its size (the first block, read before any look, counts for the
// smallest), the first straight after another size, or one after the same
// size.
enum Place : std::size_t { kFirstEver, kAfterAnother, kAfterSame, kPlaces };
// Each block the trace's looks timed, over the passes' median cost of the
// same stretch at the same size and body: by size index and place.
using LookScales = std::array<std::array<std::vector<double>, kPlaces>, kSizeCount>;
LookScales look_scales(const Trace& trace);

// cat's time over the trace: the median of its passes.
double cat_ns(const Trace& trace);

// What a fixed size and body cost over the whole trace, the median of
// every block over the passes, summed: ns.
double fixed_ns(const Trace& trace, std::size_t size_index, std::size_t body, std::vector<unsigned> passes = {});

// Every pass once.
std::vector<unsigned> all_passes(const Trace& trace);

}  // namespace spacequote::replay
