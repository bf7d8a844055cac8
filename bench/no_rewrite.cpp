// SPDX-License-Identifier: MIT
// Linked in place of the rewrite for the benchmark's floors: the program's
// own reads, carry and writes with the rewrite removed (spacequote_floor),
// or replaced by one pass that only loads every byte of the block and
// changes nothing (spacequote_loadpass, built with LOAD_PASS), or by loads
// of every byte at the width of the widest x86 body this CPU runs and one
// store to every 64-byte line (spacequote_dirtylines, built with
// DIRTY_LINES): what a body costs that looks at every byte and dirties
// every line, as a body whose blocks all hold a pair does. So the
// benchmark shows what the I/O costs, what a body must cost at least, and
// what the rewrite adds.
#include <cstdint>
#include <cstring>

#include "rewrite.h"

#ifdef DIRTY_LINES
namespace {

// One pass at W bytes a load: every byte loaded, the line's first W bytes
// stored back unchanged (the asm hides that from the compiler, which
// would drop the store). As the bodies do, the lines are those aligned in
// memory, after one load at the block's start: a block starts a byte
// before its read (the held byte), and loads and stores at that
// alignment would each split a cache line, which no body's do.
#define SPACEQUOTE_DIRTY_PASS(W)                                                 \
  using Bytes = unsigned char __attribute__((vector_size(W)));                   \
  Bytes all = {};                                                                \
  if (n < 64) return;                                                            \
  std::memcpy(&all, p, W);                                                       \
  const std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64; \
  for (std::size_t i = head; i + 64 <= n; i += 64) {                             \
    Bytes first;                                                                 \
    std::memcpy(&first, p + i, W);                                               \
    all |= first;                                                                \
    for (std::size_t k = W; k < 64; k += W) {                                    \
      Bytes v;                                                                   \
      std::memcpy(&v, p + i + k, W);                                             \
      all |= v;                                                                  \
    }                                                                            \
    __asm__("" : "+v"(first));                                                   \
    std::memcpy(p + i, &first, W);                                               \
  }                                                                              \
  __asm__ volatile("" : : "v"(all));

void dirty16(unsigned char* p, std::size_t n) noexcept { SPACEQUOTE_DIRTY_PASS(16) }
#if defined(__x86_64__)
[[gnu::target("avx2")]] void dirty32(unsigned char* p, std::size_t n) noexcept { SPACEQUOTE_DIRTY_PASS(32) }
[[gnu::target("avx512f,avx512bw")]] void dirty64(unsigned char* p, std::size_t n) noexcept { SPACEQUOTE_DIRTY_PASS(64) }
#endif

using Pass = void (*)(unsigned char*, std::size_t) noexcept;

// The width of the widest x86 body the CPU runs (the AVX-512 bodies 64
// bytes, AVX2 32); 16 elsewhere.
Pass widest() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512bw")) return dirty64;
  if (__builtin_cpu_supports("avx2")) return dirty32;
#endif
  return dirty16;
}

}  // namespace
#endif

void spacequote::rewrite_pairs(unsigned char* p, std::size_t n) noexcept {
#if defined(DIRTY_LINES)
  static const Pass pass = widest();
  pass(p, n);
#elif defined(LOAD_PASS)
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
