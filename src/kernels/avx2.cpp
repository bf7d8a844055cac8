// Compiled with -mavx2; run only where the CPU has AVX2.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Avx2 {
  // Two 32-byte vectors make a chunk.
  static void classify(const unsigned char* p, std::uint64_t& spaces, std::uint64_t& quotes) noexcept {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    spaces = mask(lo, kSpace) | (mask(hi, kSpace) << 32);
    quotes = mask(lo, kQuote) | (mask(hi, kQuote) << 32);
  }

  // Text rarely gets here; input dense in pairs does, so the bits are
  // widened back to bytes rather than stored one by one.
  static void put_backslashes(unsigned char* p, std::uint64_t pairs) noexcept {
    for (std::size_t half = 0; half < 2; ++half) {
      auto* at = reinterpret_cast<__m256i*>(p + 32 * half);
      const auto bits = static_cast<std::uint32_t>(pairs >> (32 * half));
      // Byte k of the vector takes byte k / 8 of bits, then tests bit k % 8.
      const __m256i spread =
          _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                              _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
      const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
      const __m256i marked = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
      _mm256_storeu_si256(at, _mm256_blendv_epi8(_mm256_loadu_si256(at), _mm256_set1_epi8(kBackslash), marked));
    }
  }

 private:
  static std::uint64_t mask(__m256i v, unsigned char c) noexcept {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)))));
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx2(unsigned char* p, std::size_t n) noexcept { rewrite_chunks<Avx2>(p, n); }
