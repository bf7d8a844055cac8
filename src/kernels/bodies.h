// The bodies of rewrite_pairs, one per instruction set. Only the dispatch in
// rewrite.cpp calls them, after checking the CPU.
#pragma once

#include <cstddef>

namespace spacequote::bodies {

void rewrite_scalar(unsigned char* p, std::size_t n) noexcept;
#if defined(__x86_64__)
void rewrite_sse2(unsigned char* p, std::size_t n) noexcept;
void rewrite_avx2(unsigned char* p, std::size_t n) noexcept;
void rewrite_avx512(unsigned char* p, std::size_t n) noexcept;
#endif

}  // namespace spacequote::bodies
