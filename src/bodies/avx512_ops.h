// SPDX-License-Identifier: MIT
// The AVX-512 operations of the window loop, shared by the bodies built
// with -mavx512f -mavx512bw (and more); included by each body's own file.
#pragma once

#include <immintrin.h>

#include "bodies/window_loop.h"

namespace {  // NOLINT(google-build-namespaces,cert-dcl59-cpp): see window_loop.h

struct Avx512 {
  using V = __m512i;
  using M = __mmask64;  // compares give bit masks directly
  static constexpr std::size_t kWidth = 64;
  // 128-byte groups stored only when they hold a pair: a little faster on
  // sparse text than storing all, the same on dense.
  static constexpr std::size_t kGroup = 2;
  static constexpr bool kAlwaysStore = false;

  static V load(const unsigned char* p) noexcept { return _mm512_loadu_si512(p); }
  static M pairs(V a, V b) noexcept {
    return _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(a, _mm512_set1_epi8(kSpace)), b,
                                       _mm512_set1_epi8(kQuote));
  }
  static bool any(M m) noexcept { return m != 0; }
  // A whole store of the blended vector: masked stores are slow on some
  // CPUs that have AVX-512.
  static void put(unsigned char* p, V a, M m) noexcept {
    _mm512_storeu_si512(p, _mm512_mask_blend_epi8(m, a, _mm512_set1_epi8(kBackslash)));
  }
};

}  // namespace
