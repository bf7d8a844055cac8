// SPDX-License-Identifier: MIT
// Chooses how many bytes each read asks for, and which rewrite body runs,
// by the time the program's own blocks take. No I/O and no clock: it is
// told what each block brought and how long it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace spacequote {

// The first block: a line typed or a short input never fills it, and it is
// what a pipe's reads stay at until the input is long.
inline constexpr std::size_t kFirstBlock = std::size_t{128} * 1024;
// The sizes tried on long input that fills its reads, smallest first.
// Which is fastest differs from machine to machine and from output to
// output (from 256 KiB to 1 MiB on the machines measured), so it is
// measured where the program runs rather than fixed here.
inline constexpr std::size_t kBlockSizes[] = {kFirstBlock, 2 * kFirstBlock, 4 * kFirstBlock, 8 * kFirstBlock};
inline constexpr std::size_t kSizeCount = std::size(kBlockSizes);
// The largest block: storage, pipes and the reads of a long stream whose
// reads come back short.
inline constexpr std::size_t kLargestBlock = kBlockSizes[kSizeCount - 1];
// At most this many bodies are compared.
inline constexpr std::size_t kMaxBodies = kSizeCount;

// How a look judges its candidates. A look compares every size, then every
// body, in rounds; each round tries all of them once in a new order, each
// for one trial of consecutive blocks. A candidate is judged by a quantile
// of its blocks' costs a byte, and the incumbent (the size and body the last
// look settled on; default_size and the first body before the first look)
// is displaced only by a candidate judged margin_percent hundredths cheaper.
// The numbers are the judgement's own; bench/replay_blocks.cpp replays
// others against them on recorded block costs.
struct Judgement {
  unsigned rounds = 8;
  // A trial is this many blocks, or, when trial_bytes is not 0, as many as
  // make trial_bytes (at least one): the same bytes at every size, so that
  // every size is judged on the same stretches of the file.
  unsigned trial_blocks = 1;
  std::size_t trial_bytes = std::size_t{1} << 20;
  // Blocks at the start of every trial that run untimed before the judged
  // ones: the first block after a change of size costs what the change
  // does (the first to fill the buffer that far faults its pages in, and
  // one straight after a smaller size was dearer than the next one too),
  // which the size never pays once it runs on: judged with it, the larger
  // sizes look dearer than they run.
  unsigned warm_blocks = 1;
  // Which of a candidate's costs, sorted, counts, in hundredths of the way
  // from the least to the greatest.
  unsigned quantile_percent = 50;
  // Sizes and bodies that cost alike cost nothing to choose between: the
  // noise of a look cannot move the program off a good incumbent, only a
  // clear difference can.
  unsigned margin_percent = 5;
  std::size_t default_size = 4 * kFirstBlock;
  // Between looks the choice runs on for this many times the bytes a look
  // spent on the others, so that looking again, as page cache, output and
  // neighbours change, costs under 1% of a long run.
  std::uint64_t settle_factor = 120;
  // Whether a candidate's costs are its trials' (each trial's time over
  // its bytes) rather than its blocks'. A small block's cost spreads wider
  // than a large one's, so a low quantile of more blocks rates small sizes
  // cheaper than they run; trials of equal bytes spread alike at every
  // size, but blur what a trial's blocks tell apart.
  bool whole_trials = false;
};

// The program's judgement, the defaults above: eight rounds of a warm-up
// block and 1 MiB at each size and body, each judged by the median of its
// blocks, and 512 KiB with the first body kept unless another is judged a
// twentieth cheaper, which a size a tenth cheaper is in most looks. Checked
// against the program's own picks and replayed against others on three
// CPUs' traces in bench/results/replay.md; end to end in docs/speed.md.
inline constexpr Judgement kJudgement{};

class BlockChooser {
  enum class Phase { kShort, kSizes, kBodies, kSettled, kStream, kFixed };

 public:
  // At most this many costs a candidate and look (rounds times the blocks
  // of a trial, or the rounds when trials are judged whole): sixteen rounds
  // of 1 MiB at 128 KiB. A judgement that asks for more has its rounds cut.
  static constexpr unsigned kMaxSamples = 128;

  // fixed: nonzero to turn the choosing off: blocks of kFirstBlock, then of
  // fixed bytes once the input is long, and body 0 throughout.
  explicit BlockChooser(std::size_t fixed = 0, const Judgement& judgement = kJudgement) noexcept;

  // How many rewrite bodies the looks compare (1, the default: none to
  // choose between). Told once the input is long: finding out asks the
  // CPU, which costs more than filtering a short input.
  void compare_bodies(std::size_t bodies) noexcept;

  // How many bytes the next read asks for.
  std::size_t block_size() const noexcept { return size_; }
  // Which body rewrites the next block, from 0.
  std::size_t body() const noexcept { return body_; }
  // Whether a look is under way: false until the input is long, and
  // between looks.
  bool looking() const noexcept { return phase_ == Phase::kSizes || phase_ == Phase::kBodies; }
  // Whether the next block is to be timed: from before its read to after
  // its write. Only in a look, and not the blocks that warm a trial up.
  bool timing() const noexcept { return looking() && trial_blocks_ >= judgement_.warm_blocks; }
  // Whether the input has brought a first block's worth.
  bool long_input() const noexcept { return phase_ != Phase::kShort; }

  // After each block: got > 0 bytes came of the block_size() asked for,
  // and, when timing() was true, it took ns nanoseconds. True once, for
  // the block that made the input long: the moment to grow pipes and say
  // how many bodies to compare.
  bool record(std::size_t got, std::uint64_t ns) noexcept;

 private:
  void to_stream() noexcept;
  void start_look() noexcept;
  void start_round() noexcept;
  void start_trial() noexcept;
  void end_trials() noexcept;
  // The judged cost of candidate c once its rounds are done: lower wins.
  std::uint64_t judge(std::size_t c) noexcept;
  std::size_t candidates() const noexcept { return phase_ == Phase::kSizes ? kSizeCount : bodies_; }
  // How many blocks of a trial at this size are judged.
  unsigned trial_length(std::size_t size) const noexcept;
  unsigned next_random() noexcept;

  Judgement judgement_;
  Phase phase_ = Phase::kShort;
  std::size_t bodies_ = 1;
  std::size_t fixed_;
  std::size_t size_ = kFirstBlock;
  std::size_t body_ = 0;
  std::uint64_t taken_ = 0;  // bytes while short

  // The look under way: each candidate's blocks' costs a byte so far, in
  // picoseconds, and how many;
  // the order of this round, where in it, and the current trial's blocks.
  std::uint64_t costs_[kMaxBodies][kMaxSamples] = {};
  unsigned counts_[kMaxBodies] = {};
  std::uint64_t tried_[kMaxBodies] = {};  // bytes each candidate has had
  std::size_t order_[kMaxBodies] = {};
  std::size_t slot_ = 0;
  unsigned round_ = 0;
  unsigned trial_blocks_ = 0;
  std::uint64_t trial_ns_ = 0, trial_bytes_ = 0;  // the judged blocks of this trial so far
  std::size_t best_body_ = 0;
  std::size_t incumbent_size_ = 0;    // index in kBlockSizes
  std::uint64_t off_best_bytes_ = 0;  // this look's bytes at a size or body that lost
  std::uint64_t settle_left_ = 0;     // bytes until the next look
  unsigned random_ = 0x9E3779B9u;
};

}  // namespace spacequote
