// SPDX-License-Identifier: MIT
// The bodies of rewrite_pairs. Only the dispatch in rewrite.cpp calls them,
// after checking the CPU; the tests call each one that the CPU can run.
#pragma once

#include <cstddef>

// Targets whose baseline has 128-bit vectors, which the generic vector body
// compiles to; elsewhere the compiler would split them into scalar code.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__VSX__)
#define SPACEQUOTE_HAS_VEC128 1
#else
#define SPACEQUOTE_HAS_VEC128 0
#endif

namespace spacequote::bodies {

// Machine words, on any CPU.
void rewrite_word(unsigned char* p, std::size_t n) noexcept;
#if SPACEQUOTE_HAS_VEC128
void rewrite_vec128(unsigned char* p, std::size_t n) noexcept;
#endif
#if defined(__x86_64__)
void rewrite_avx2(unsigned char* p, std::size_t n) noexcept;
void rewrite_avx512(unsigned char* p, std::size_t n) noexcept;
void rewrite_avx512vbmi(unsigned char* p, std::size_t n) noexcept;
#endif

}  // namespace spacequote::bodies
