// SPDX-License-Identifier: MIT
#include "block_filter.h"

#include <sys/mman.h>

#include <cstdint>

namespace spacequote {

unsigned char* huge_page_region() noexcept {
  void* const map =
      mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  madvise(map, 2 * kHugePage, MADV_HUGEPAGE);
#endif
  auto* const p = static_cast<unsigned char*>(map);
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  return p + (at - reinterpret_cast<std::uintptr_t>(p));
}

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
