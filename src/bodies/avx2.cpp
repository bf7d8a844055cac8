// SPDX-License-Identifier: MIT
// Compiled with -mavx2; run only where the CPU has AVX2.
#include <immintrin.h>

#include "bodies/bodies.h"
#include "bodies/window_loop.h"

namespace {

struct Avx2 {
  using V = __m256i;
  using M = __m256i;  // 0xFF in the lanes that are set
  static constexpr std::size_t kWidth = 32;
  // 128-byte groups with one vptest each, stored only when they hold a
  // pair: on Zen 1 a store of every window cost more than the test.
  static constexpr std::size_t kGroup = 4;
  static constexpr bool kAlwaysStore = false;

  static V load(const unsigned char* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static M pairs(V a, V b) noexcept {
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(kSpace)),
                            _mm256_cmpeq_epi8(b, _mm256_set1_epi8(kQuote)));
  }
  static bool any(M m) noexcept { return _mm256_testz_si256(m, m) == 0; }
  static void put(unsigned char* p, V a, M m) noexcept {
    const __m256i flip = _mm256_and_si256(m, _mm256_set1_epi8(kSpace ^ kBackslash));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_xor_si256(a, flip));
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx2(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Avx2>(p, n); }
