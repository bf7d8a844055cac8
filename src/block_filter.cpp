// SPDX-License-Identifier: MIT
#include "block_filter.h"

namespace spacequote {

std::span<const unsigned char> BlockFilter::accept(std::size_t n) noexcept {
  unsigned char* first = block_;
  if (holding_) {
    *--first = held_;
  }
  const std::size_t len = n + (holding_ ? 1 : 0);
  // Checked before the rewrite: afterwards a rewritten pair and a backslash
  // that was already in the input followed by a quote look the same.
  const bool ends_in_pair = len >= 2 && first[len - 2] == kSpace && first[len - 1] == kQuote;
  rewrite_(first, len);
  if (ends_in_pair) {
    // The quote of a pair can change no more: nothing needs holding back.
    holding_ = false;
    return {first, len};
  }
  holding_ = true;
  held_ = first[len - 1];
  return {first, len - 1};
}

std::span<const unsigned char> BlockFilter::finish() noexcept {
  if (!holding_) {
    return {};
  }
  holding_ = false;
  block_[-1] = held_;
  return {block_ - 1, 1};
}

}  // namespace spacequote
