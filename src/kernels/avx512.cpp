// Compiled with -mavx512f -mavx512bw; run only where the CPU has both.
#include <immintrin.h>

#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

namespace {

struct Avx512 {
  // One 64-byte vector makes a chunk, and compares give bit masks directly.
  static void classify(const unsigned char* p, std::uint64_t& spaces, std::uint64_t& quotes) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    spaces = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(kSpace));
    quotes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(kQuote));
  }
  static void put_backslashes(unsigned char* p, std::uint64_t pairs) noexcept {
    _mm512_mask_storeu_epi8(p, pairs, _mm512_set1_epi8(kBackslash));  // only the marked bytes
  }
};

}  // namespace

void spacequote::bodies::rewrite_avx512(unsigned char* p, std::size_t n) noexcept { rewrite_chunks<Avx512>(p, n); }
