// SSE2 is part of the x86-64 baseline: the body every x86-64 CPU can run.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Sse2 {
  static constexpr std::size_t kWidth = 16;
  using Mask = __m128i;  // 0xFF in each lane that starts a pair

  static Mask pairs(const unsigned char* p) noexcept {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(kSpace)), _mm_cmpeq_epi8(next, _mm_set1_epi8(kQuote)));
  }
  static bool any(Mask a, Mask b) noexcept { return _mm_movemask_epi8(_mm_or_si128(a, b)) != 0; }
  static void put_backslashes(unsigned char* p, Mask m) noexcept {
    // Flipping the bits 0x20 ^ 0x5C turns a space into a backslash.
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i flip = _mm_and_si128(m, _mm_set1_epi8(kSpace ^ kBackslash));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(cur, flip));
  }
};

}  // namespace

void spacequote::bodies::rewrite_sse2(unsigned char* p, std::size_t n) noexcept { rewrite_vectors<Sse2>(p, n); }
