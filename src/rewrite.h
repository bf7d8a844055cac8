// The byte rule, over a block of bytes in memory. No I/O.
#pragma once

#include <cstddef>
#include <span>

namespace spacequote {

inline constexpr unsigned char kSpace = 0x20;
inline constexpr unsigned char kQuote = 0x22;
inline constexpr unsigned char kBackslash = 0x5C;

// Rewrites in place every space in p[0, n) that is directly followed by a
// double quote in p[0, n) as a backslash. The last byte, p[n-1], is never
// changed: whether it is rewritten depends on a byte not yet in the block.
// Pairs cannot overlap (a quote never starts one), so every output byte
// depends only on its own input byte and the next one. Runs the best body
// for this CPU.
void rewrite_pairs(unsigned char* p, std::size_t n) noexcept;

// The type of rewrite_pairs and of each of its bodies.
using RewriteFn = void (*)(unsigned char* p, std::size_t n) noexcept;

// One body of rewrite_pairs, for one instruction set.
struct Kernel {
  const char* name;
  RewriteFn rewrite;
  bool (*supported)() noexcept;  // whether this CPU can run it
};

// Every body built in, best first; the last runs on any CPU.
std::span<const Kernel> kernels() noexcept;

// The body rewrite_pairs runs: the first supported one.
const Kernel& best_kernel() noexcept;

}  // namespace spacequote
