// Compiled with -mavx512f -mavx512bw; run only where the CPU has both.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Avx512 {
  static constexpr std::size_t kWidth = 64;
  using Mask = __mmask64;  // one bit per lane that starts a pair

  static Mask pairs(const unsigned char* p) noexcept {
    const __m512i cur = _mm512_loadu_si512(p);
    const __m512i next = _mm512_loadu_si512(p + 1);
    return _mm512_cmpeq_epi8_mask(cur, _mm512_set1_epi8(kSpace)) &
           _mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8(kQuote));
  }
  static bool any(Mask a, Mask b) noexcept { return (a | b) != 0; }
  static void put_backslashes(unsigned char* p, Mask m) noexcept {
    _mm512_mask_storeu_epi8(p, m, _mm512_set1_epi8(kBackslash));  // only the marked lanes
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx512(unsigned char* p, std::size_t n) noexcept { rewrite_vectors<Avx512>(p, n); }
