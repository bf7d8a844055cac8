// SPDX-License-Identifier: MIT
// Compiled with -mavx512f -mavx512bw -mavx512vbmi; run only where the CPU
// has all three.
#include <cstdint>

#include "bodies/avx512_ops.h"
#include "bodies/bodies.h"

namespace {

// The byte after each lane comes from a permute of the window and the next
// one (vpermt2b), both loaded aligned, instead of a second load one byte
// on, which splits a cache line in every window. Each window's vector is
// the next one of the window before. Blocks too short for the permuted
// loop, its first window and its tail go through the plain AVX-512 loop.
struct Avx512Vbmi : Avx512 {
  // Lanes 1 to 63 of a, then lane 0 of next.
  static V after(V a, V next) noexcept {
    alignas(64) static constexpr unsigned char kIndex[64] = {
        1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
        23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
        45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};
    return _mm512_permutex2var_epi8(a, _mm512_load_si512(kIndex), next);
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx512vbmi(unsigned char* p, std::size_t n) noexcept {
  using I = Avx512Vbmi;
  constexpr std::size_t kWidth = I::kWidth;
  if (n < 4 * kWidth) {
    rewrite_windows<I>(p, n);
    return;
  }
  const std::size_t last = n - 1 - kWidth;  // the last window that has its next byte
  // One window at the start, then aligned windows two at a time, each pair
  // with the vector after it, all of them inside the block.
  window<I>(p);
  std::size_t i = kWidth - reinterpret_cast<std::uintptr_t>(p) % kWidth;
  auto a = _mm512_load_si512(p + i);
  for (; i + 3 * kWidth <= n; i += 2 * kWidth) {
    const auto b = _mm512_load_si512(p + i + kWidth);
    const auto c = _mm512_load_si512(p + i + 2 * kWidth);
    const auto ma = I::pairs(a, I::after(a, b));
    const auto mb = I::pairs(b, I::after(b, c));
    if (I::any(ma | mb)) {
      I::put(p + i, a, ma);
      I::put(p + i + kWidth, b, mb);
    }
    a = c;  // not yet stored to: the windows above end before it
  }
  for (; i <= last; i += kWidth) {
    window<I>(p + i);
  }
  window<I>(p + last);  // ends exactly before the last byte
}
