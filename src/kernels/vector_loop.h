// The rewrite loop, written once for every instruction set. Each body's
// source file includes it with its own vector code and compiler flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rewrite.h"

// Internal linkage on purpose: each body's file is compiled for another
// instruction set, and a shared inline definition could let the linker hand
// an AVX copy to code that must run anywhere.
namespace {  // NOLINT(google-build-namespaces,cert-dcl59-cpp)

using spacequote::kBackslash;
using spacequote::kQuote;
using spacequote::kSpace;

// The rule one position at a time, for the tail too short for a chunk.
[[gnu::always_inline]] inline void rewrite_tail(unsigned char* p, std::size_t i, std::size_t n) noexcept {
  for (; i + 1 < n; ++i) {
    if (p[i] == kSpace && p[i + 1] == kQuote) {
      p[i] = kBackslash;
    }
  }
}

// Works on 64-byte chunks. Isa::classify loads one chunk and gives two
// masks, bit k set where byte k is a space or a quote; a space starts a pair
// when the next bit of the quote mask is set, or, for the chunk's last byte,
// when the first byte of the next chunk is a quote. So each byte is loaded
// by one vector load, with no second load one byte further on, and a chunk
// is stored to only when it holds a pair, which in text is rare. The byte after the chunk
// must exist, hence i + 64 < n.
template <typename Isa>
[[gnu::always_inline]] inline void rewrite_chunks(unsigned char* p, std::size_t n) noexcept {
  constexpr std::size_t kChunk = 64;
  std::size_t i = 0;
  for (; i + kChunk < n; i += kChunk) {
    std::uint64_t spaces = 0;
    std::uint64_t quotes = 0;
    Isa::classify(p + i, spaces, quotes);
    const std::uint64_t next_is_quote = p[i + kChunk] == kQuote ? 1 : 0;
    const std::uint64_t pairs = spaces & ((quotes >> 1) | (next_is_quote << 63));
    if (pairs != 0) {
      Isa::put_backslashes(p + i, pairs);
    }
  }
  rewrite_tail(p, i, n);
}

// For bodies without a masked store: one byte per set bit.
[[gnu::always_inline]] inline void put_backslashes_bitwise(unsigned char* p, std::uint64_t bits) noexcept {
  for (; bits != 0; bits &= bits - 1) {
    p[__builtin_ctzll(bits)] = kBackslash;
  }
}

}  // namespace
