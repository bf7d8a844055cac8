#include "rewrite.h"

namespace spacequote {

void rewrite_pairs(unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    p[i] = (p[i] == kSpace && p[i + 1] == kQuote) ? kBackslash : p[i];
  }
}

}  // namespace spacequote
