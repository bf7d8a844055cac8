// Compiled with -mavx2; run only where the CPU has AVX2.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Avx2 {
  static constexpr std::size_t kWidth = 32;
  using Mask = __m256i;  // 0xFF in each lane that starts a pair

  static Mask pairs(const unsigned char* p) noexcept {
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8(kSpace)),
                            _mm256_cmpeq_epi8(next, _mm256_set1_epi8(kQuote)));
  }
  static bool any(Mask a, Mask b) noexcept {
    const __m256i both = _mm256_or_si256(a, b);
    return _mm256_testz_si256(both, both) == 0;
  }
  static void put_backslashes(unsigned char* p, Mask m) noexcept {
    // Flipping the bits 0x20 ^ 0x5C turns a space into a backslash.
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i flip = _mm256_and_si256(m, _mm256_set1_epi8(kSpace ^ kBackslash));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_xor_si256(cur, flip));
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx2(unsigned char* p, std::size_t n) noexcept { rewrite_vectors<Avx2>(p, n); }
