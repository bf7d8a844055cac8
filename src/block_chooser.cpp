// SPDX-License-Identifier: MIT
#include "block_chooser.h"

#include <algorithm>

namespace spacequote {

void BlockChooser::compare_bodies(std::size_t bodies) noexcept {
  // Not in the middle of comparing bodies, whose trials count on it.
  if (phase_ != Phase::kBodies) {
    bodies_ = std::clamp<std::size_t>(bodies, 1, kMaxBodies);
  }
}

unsigned BlockChooser::next_random() noexcept {
  // xorshift32: enough to vary the order of the trials from round to round.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  return random_;
}

void BlockChooser::to_stream() noexcept {
  // Reads come back short: the producer sets the pace, and the largest
  // block costs fewest calls. Nothing is timed from here on.
  phase_ = Phase::kStream;
  size_ = kLargestBlock;
  body_ = best_body_;
}

void BlockChooser::start_look() noexcept {
  phase_ = Phase::kSizes;
  off_best_bytes_ = 0;
  round_ = 0;
  std::fill(std::begin(tried_), std::end(tried_), 0);
  start_round();
}

void BlockChooser::start_round() noexcept {
  const std::size_t n = candidates();
  for (std::size_t i = 0; i < n; ++i) {
    order_[i] = i;
  }
  for (std::size_t i = n; i > 1; --i) {
    std::swap(order_[i - 1], order_[next_random() % i]);
  }
  slot_ = 0;
  start_trial();
}

void BlockChooser::start_trial() noexcept {
  trial_blocks_ = 0;
  if (phase_ == Phase::kSizes) {
    size_ = kBlockSizes[order_[slot_]];
  } else {
    body_ = order_[slot_];
  }
}

void BlockChooser::end_trials() noexcept {
  const std::size_t n = candidates();
  std::uint64_t judged[kMaxBodies] = {};
  for (std::size_t i = 0; i < n; ++i) {
    std::nth_element(costs_[i], costs_[i] + kQuantile, costs_[i] + kSamples);
    judged[i] = costs_[i][kQuantile];
  }
  const std::size_t winner = static_cast<std::size_t>(std::min_element(judged, judged + n) - judged);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != winner) {
      off_best_bytes_ += tried_[i];
    }
  }
  if (phase_ == Phase::kSizes) {
    size_ = kBlockSizes[winner];
    if (bodies_ > 1) {
      phase_ = Phase::kBodies;
      round_ = 0;
      std::fill(std::begin(tried_), std::end(tried_), 0);
      start_round();
      return;
    }
  } else {
    best_body_ = winner;
    body_ = winner;
  }
  phase_ = Phase::kSettled;
  settle_left_ = kSettleFactor * off_best_bytes_;
}

void BlockChooser::record(std::size_t got, std::uint64_t ns) noexcept {
  switch (phase_) {
    case Phase::kShort:
      taken_ += got;
      if (taken_ < kFirstBlock) {
        return;
      }
      if (fixed_ != 0) {
        phase_ = Phase::kFixed;
        size_ = fixed_;
      } else if (got == size_) {
        start_look();  // reads fill the block: a file, or a device
      } else {
        to_stream();  // a pipe, a terminal, a stream socket
      }
      return;
    case Phase::kSizes:
    case Phase::kBodies: {
      if (got < size_) {
        to_stream();  // not a file that fills its reads after all, or its end
        return;
      }
      random_ ^= static_cast<unsigned>(ns);
      const std::size_t c = order_[slot_];
      // Picoseconds a byte: a 1 MiB block at 0.1 ns a byte is 100.
      costs_[c][round_ * kTrialBlocks + trial_blocks_] = ns * 1000 / got;
      tried_[c] += got;
      if (++trial_blocks_ < kTrialBlocks) {
        return;
      }
      if (++slot_ < candidates()) {
        start_trial();
      } else if (++round_ < kRounds) {
        start_round();
      } else {
        end_trials();
      }
      return;
    }
    case Phase::kSettled:
      if (got < size_) {
        to_stream();
      } else if (settle_left_ > got) {
        settle_left_ -= got;
      } else {
        start_look();
      }
      return;
    case Phase::kStream:
    case Phase::kFixed:
      return;
  }
}

}  // namespace spacequote
