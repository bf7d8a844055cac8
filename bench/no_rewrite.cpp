// SPDX-License-Identifier: MIT
// Linked in place of the rewrite for the benchmark's floors: the program's
// own reads, carry and writes with the rewrite removed (spacequote_floor),
// or replaced by one pass that only loads every byte of the block and
// changes nothing (spacequote_loadpass, built with LOAD_PASS), so that the
// benchmark shows what the I/O costs, what a body that looks at every byte
// must cost at least, and what the rewrite adds.
#include <cstring>

#include "rewrite.h"

void spacequote::rewrite_pairs(unsigned char* p, std::size_t n) noexcept {
#ifdef LOAD_PASS
  using Bytes = unsigned char __attribute__((vector_size(16)));
  Bytes a = {}, b = {}, c = {}, d = {};
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    Bytes v;
    std::memcpy(&v, p + k, sizeof v);
    return v;
  };
  for (; i + 64 <= n; i += 64) {
    a |= at(i), b |= at(i + 16), c |= at(i + 32), d |= at(i + 48);
  }
  const Bytes all = a | b | c | d;
  // Kept, so the loads are made; changes nothing.
  __asm__ volatile("" : : "x"(all));
#else
  (void)p, (void)n;
#endif
}

// Nothing to choose between.
std::span<const spacequote::RewriteFn> spacequote::rival_bodies() noexcept {
  static constexpr spacequote::RewriteFn kOnly[] = {spacequote::rewrite_pairs};
  return kOnly;
}

void spacequote::use_rival(std::size_t) noexcept {}
