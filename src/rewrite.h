// SPDX-License-Identifier: MIT
// The rewrite over a block of bytes in memory, and the one place that
// chooses which body runs it: the best for this CPU, or the rival the
// chooser picked. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rule.h"

namespace spacequote {

// Applies the rule of rule.h to p[0, n): below 4 KiB with the body every CPU
// of the target runs, which asks the CPU nothing; from 4 KiB with the
// rival use_rival() named last, the best body for this CPU until then.
void rewrite_pairs(unsigned char* p, std::size_t n) noexcept;

// One body of rewrite_pairs.
struct Body {
  const char* name;
  RewriteFn rewrite;
  bool (*supported)() noexcept;  // whether this CPU can run it
  // Whether it is timed against the others where the CPU runs it: the
  // wide x86-64 bodies, whose order differs between CPUs of one family.
  bool rival;
  // The flags its file is compiled with beyond the target's baseline,
  // which its gate must check the CPU for: "" for none.
  const char* compiled_for;
};

// Every body built in, best first; the last runs on any CPU of the target.
std::span<const Body> all_bodies() noexcept;

// The first body of all_bodies() that this CPU runs.
const Body& best_body() noexcept;

// The bodies to time against each other on this CPU, that of best_body()
// first; just that one where there is nothing to compare. The one moment
// the CPU is asked: on the first call, made by the first block of 4 KiB
// that rewrite_pairs gets, or by whoever wants the rivals first.
std::span<const RewriteFn> rival_bodies() noexcept;

// From now on rewrite_pairs rewrites blocks of 4 KiB and more with
// rival_bodies()[i] (an i past the rivals: the first). Asks nothing: the
// chooser's pick for each block, handed over before the block is filtered.
void use_rival(std::size_t i) noexcept;

// The body rewrite_pairs runs on a block of n bytes now.
RewriteFn body_for(std::size_t n) noexcept;

}  // namespace spacequote
