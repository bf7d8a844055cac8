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
  // Whether it is timed against the others where the CPU runs it: the
  // wide x86-64 bodies, whose order differs between CPUs of one family.
  bool rival;
};

// Every body built in, best first; the last runs on any CPU of the target.
std::span<const Kernel> kernels() noexcept;

// The body rewrite_pairs runs on long blocks: the first supported one.
const Kernel& best_kernel() noexcept;

// The bodies to time against each other on this CPU, that of best_kernel()
// first; just that one where there is nothing to compare. Asks the CPU on
// the first call.
std::span<const RewriteFn> rival_bodies() noexcept;

}  // namespace spacequote
