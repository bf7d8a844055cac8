// SPDX-License-Identifier: MIT
// The rewrite over a block of bytes in memory, and the one place that
// chooses which body runs it. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rule.h"

namespace spacequote {

// Applies the rule of rule.h to p[0, n) with the best body for this CPU.
void rewrite_pairs(unsigned char* p, std::size_t n) noexcept;

// One body of rewrite_pairs.
struct Kernel {
  const char* name;
  RewriteFn rewrite;
  bool (*supported)() noexcept;  // whether this CPU can run it
};

// Every body built in, best first; the last runs on any CPU of the target.
std::span<const Kernel> kernels() noexcept;

// The body rewrite_pairs runs on long blocks: the first supported one.
const Kernel& best_kernel() noexcept;

}  // namespace spacequote
