// SPDX-License-Identifier: MIT
#include "block_chooser.h"

#include <algorithm>

namespace spacequote {

BlockChooser::BlockChooser(std::size_t fixed, const Judgement& judgement) noexcept
    : judgement_(judgement), fixed_(fixed) {
  // Every candidate is judged on at least one trial of one block, and all
  // its costs fit.
  Judgement& j = judgement_;
  j.trial_blocks = std::clamp(j.trial_blocks, 1U, kMaxSamples);
  j.warm_blocks = std::min(j.warm_blocks, 8U);
  j.quantile_percent = std::min(j.quantile_percent, 100U);
  j.margin_percent = std::min(j.margin_percent, 99U);
  const unsigned most_blocks = std::max(trial_length(kFirstBlock), trial_length(kLargestBlock));
  j.rounds = std::clamp(j.rounds, 1U, kMaxSamples / most_blocks);
  incumbent_size_ = static_cast<std::size_t>(std::find(std::begin(kBlockSizes), std::end(kBlockSizes), j.default_size) -
                                             std::begin(kBlockSizes));
  if (incumbent_size_ == kSizeCount) {
    incumbent_size_ = 0;
  }
}

unsigned BlockChooser::trial_length(std::size_t size) const noexcept {
  if (judgement_.trial_bytes == 0) {
    return judgement_.trial_blocks;
  }
  const std::size_t blocks = std::clamp<std::size_t>(judgement_.trial_bytes / size, 1, kMaxSamples);
  return static_cast<unsigned>(blocks);
}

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
  std::fill(std::begin(counts_), std::end(counts_), 0U);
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
  trial_ns_ = 0;
  trial_bytes_ = 0;
  if (phase_ == Phase::kSizes) {
    size_ = kBlockSizes[order_[slot_]];
  } else {
    body_ = order_[slot_];
  }
}

std::uint64_t BlockChooser::judge(std::size_t c) noexcept {
  std::uint64_t* const first = costs_[c];
  const unsigned n = counts_[c];
  if (n == 0) {
    // Never tried, which every round rules out: the dearest, and still
    // small enough to be compared in hundredths.
    return UINT64_MAX / 128;
  }
  std::uint64_t* const at = first + (n - 1) * judgement_.quantile_percent / 100;
  std::nth_element(first, at, first + n);
  return *at;
}

void BlockChooser::end_trials() noexcept {
  const std::size_t n = candidates();
  std::uint64_t judged[kMaxBodies] = {};
  for (std::size_t i = 0; i < n; ++i) {
    judged[i] = judge(i);
  }
  std::size_t winner = static_cast<std::size_t>(std::min_element(judged, judged + n) - judged);
  if (judgement_.margin_percent != 0) {
    const std::size_t incumbent = phase_ == Phase::kSizes ? incumbent_size_ : best_body_;
    // Ties, and a clock that read 0 throughout, keep the incumbent too.
    if (incumbent < n && judged[winner] * 100 >= judged[incumbent] * (100 - judgement_.margin_percent)) {
      winner = incumbent;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i != winner) {
      off_best_bytes_ += tried_[i];
    }
  }
  if (phase_ == Phase::kSizes) {
    size_ = kBlockSizes[winner];
    incumbent_size_ = winner;
    if (bodies_ > 1) {
      phase_ = Phase::kBodies;
      round_ = 0;
      std::fill(std::begin(tried_), std::end(tried_), 0);
      std::fill(std::begin(counts_), std::end(counts_), 0U);
      start_round();
      return;
    }
  } else {
    best_body_ = winner;
    body_ = winner;
  }
  phase_ = Phase::kSettled;
  settle_left_ = judgement_.settle_factor * off_best_bytes_;
}

bool BlockChooser::record(std::size_t got, std::uint64_t ns) noexcept {
  switch (phase_) {
    case Phase::kShort:
      taken_ += got;
      if (taken_ < kFirstBlock) {
        return false;
      }
      if (fixed_ != 0) {
        phase_ = Phase::kFixed;
        size_ = fixed_;
      } else if (got == size_) {
        start_look();  // reads fill the block: a file, or a device
      } else {
        to_stream();  // a pipe, a terminal, a stream socket
      }
      return true;
    case Phase::kSizes:
    case Phase::kBodies: {
      if (got < size_) {
        to_stream();  // not a file that fills its reads after all, or its end
        return false;
      }
      const std::size_t c = order_[slot_];
      tried_[c] += got;
      if (++trial_blocks_ <= judgement_.warm_blocks) {
        return false;
      }
      random_ ^= static_cast<unsigned>(ns);
      // Costs in picoseconds a byte: a 1 MiB block at 0.1 ns a byte is 100.
      trial_ns_ += ns;
      trial_bytes_ += got;
      if (!judgement_.whole_trials) {
        costs_[c][counts_[c]++] = ns * 1000 / got;
      }
      if (trial_blocks_ < judgement_.warm_blocks + trial_length(size_)) {
        return false;
      }
      if (judgement_.whole_trials) {
        costs_[c][counts_[c]++] = trial_ns_ * 1000 / trial_bytes_;
      }
      if (++slot_ < candidates()) {
        start_trial();
      } else if (++round_ < judgement_.rounds) {
        start_round();
      } else {
        end_trials();
      }
      return false;
    }
    case Phase::kSettled:
      if (got < size_) {
        to_stream();
      } else if (settle_left_ > got) {
        settle_left_ -= got;
      } else {
        start_look();
      }
      return false;
    case Phase::kStream:
    case Phase::kFixed:
      return false;
  }
  return false;
}

}  // namespace spacequote
