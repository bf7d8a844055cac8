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

class BlockChooser {
  enum class Phase { kShort, kSizes, kBodies, kSettled, kStream, kFixed };

 public:
  // fixed: nonzero to turn the choosing off: blocks of kFirstBlock, then of
  // fixed bytes once the input is long, and body 0 throughout.
  explicit BlockChooser(std::size_t fixed = 0) noexcept : fixed_(fixed) {}

  // How many rewrite bodies the looks compare (1, the default: none to
  // choose between). Told once the input is long: finding out asks the
  // CPU, which costs more than filtering a short input.
  void compare_bodies(std::size_t bodies) noexcept;

  // How many bytes the next read asks for.
  std::size_t block_size() const noexcept { return size_; }
  // Which body rewrites the next block, from 0.
  std::size_t body() const noexcept { return body_; }
  // Whether the next block is to be timed: from before its read to after
  // its write. False until the input is long, and between looks.
  bool timing() const noexcept { return phase_ == Phase::kSizes || phase_ == Phase::kBodies; }
  // Whether the input has brought a first block's worth.
  bool long_input() const noexcept { return phase_ != Phase::kShort; }

  // After each block: got > 0 bytes came of the block_size() asked for,
  // and, when timing() was true, it took ns nanoseconds.
  void record(std::size_t got, std::uint64_t ns) noexcept;

  // Each look compares every size, then every body, in rounds; each round
  // tries all of them once in a new order, each for kTrialBlocks
  // consecutive blocks, so that every one is judged on the same number of
  // blocks whatever their size (the least of more draws lies lower, which
  // would favour the smallest). Each is judged by a low quantile of its
  // blocks' costs a byte, the fourth least of sixteen: interference from
  // the rest of the machine only ever adds time, so the low end is what
  // noise hardly moves; below the median, a slow block, or a whole slow
  // trial, leaves it where it was, and above the least it does not hang
  // on one lucky draw.
  static constexpr unsigned kRounds = 4;
  static constexpr unsigned kTrialBlocks = 4;
  static constexpr unsigned kSamples = kRounds * kTrialBlocks;
  static constexpr unsigned kQuantile = (kSamples - 1) / 4;  // from 0, the least
  // Between looks the best runs on for this many times the bytes a look
  // spent on the others, so that looking again, as page cache, output and
  // neighbours change, takes under 2% of a long run (1/61 at most, which
  // leaves room for a run that ends just after a look).
  static constexpr std::uint64_t kSettleFactor = 60;

 private:
  void to_stream() noexcept;
  void start_look() noexcept;
  void start_round() noexcept;
  void start_trial() noexcept;
  void end_trials() noexcept;
  std::size_t candidates() const noexcept { return phase_ == Phase::kSizes ? kSizeCount : bodies_; }
  unsigned next_random() noexcept;

  Phase phase_ = Phase::kShort;
  std::size_t bodies_ = 1;
  std::size_t fixed_;
  std::size_t size_ = kFirstBlock;
  std::size_t body_ = 0;
  std::uint64_t taken_ = 0;  // bytes while short

  // The look under way: the cost a byte of each candidate's blocks so far,
  // in picoseconds, the order of this round, where in it, and how many
  // blocks the current trial has had.
  std::uint64_t costs_[kMaxBodies][kSamples] = {};
  std::uint64_t tried_[kMaxBodies] = {};  // bytes each candidate has had
  std::size_t order_[kMaxBodies] = {};
  std::size_t slot_ = 0;
  unsigned round_ = 0;
  unsigned trial_blocks_ = 0;
  std::size_t best_body_ = 0;
  std::uint64_t off_best_bytes_ = 0;  // this look's bytes at a size or body that lost
  std::uint64_t settle_left_ = 0;     // bytes until the next look
  unsigned random_ = 0x9E3779B9u;
};

}  // namespace spacequote
