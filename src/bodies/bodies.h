// SPDX-License-Identifier: MIT
// The bodies of rewrite_pairs. Only the dispatch in rewrite.cpp calls them,
// after checking the CPU; the tests call each one that the CPU can run.
#pragma once

#include <cstddef>

// Targets whose baseline has 128-bit vectors, which the generic vector body
// compiles to; elsewhere the compiler would split them into scalar code.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__VSX__) || defined(__VX__)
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
#if defined(__x86_64__) || defined(__i386__)
void rewrite_avx2(unsigned char* p, std::size_t n) noexcept;
#endif
#if defined(__x86_64__)
void rewrite_avx512(unsigned char* p, std::size_t n) noexcept;
void rewrite_avx512vbmi(unsigned char* p, std::size_t n) noexcept;
#endif
// Bodies for a vector unit the target's baseline lacks, chosen at run time.
#if defined(__i386__)
void rewrite_sse2(unsigned char* p, std::size_t n) noexcept;
#endif
// The build defines these for armhf, for s390x without the vector facility
// in its baseline and for riscv64; each body's own file is compiled for its unit,
// so its macros cannot tell.
#ifdef SPACEQUOTE_NEON_BODY
void rewrite_neon(unsigned char* p, std::size_t n) noexcept;
#endif
#ifdef SPACEQUOTE_ZVECTOR_BODY
void rewrite_zvector(unsigned char* p, std::size_t n) noexcept;
#endif
#ifdef SPACEQUOTE_RVV_BODY
void rewrite_rvv(unsigned char* p, std::size_t n) noexcept;
#endif

}  // namespace spacequote::bodies
