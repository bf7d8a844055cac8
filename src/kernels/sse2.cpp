// SSE2 is part of the x86-64 baseline: the body every x86-64 CPU can run.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Sse2 {
  // Four 16-byte vectors make a chunk.
  static void classify(const unsigned char* p, std::uint64_t& spaces, std::uint64_t& quotes) noexcept {
    for (std::size_t k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto s = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(kSpace))));
      const auto q = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(kQuote))));
      spaces |= std::uint64_t{s} << (16 * k);
      quotes |= std::uint64_t{q} << (16 * k);
    }
  }
  static void put_backslashes(unsigned char* p, std::uint64_t pairs) noexcept { put_backslashes_bitwise(p, pairs); }
};

}  // namespace

void spacequote::bodies::rewrite_sse2(unsigned char* p, std::size_t n) noexcept { rewrite_chunks<Sse2>(p, n); }
