// The rewrite loop, written once for every instruction set. Each body's
// source file includes it with its own vector type and compiler flags.
#pragma once

#include <cstddef>

#include "rewrite.h"

// Internal linkage on purpose: each body's file is compiled for another
// instruction set, and a shared inline definition could let the linker hand
// an AVX copy to code that must run anywhere.
namespace {  // NOLINT(google-build-namespaces,cert-dcl59-cpp)

using spacequote::kBackslash;
using spacequote::kQuote;
using spacequote::kSpace;

// The rule one position at a time, for the tail too short for a vector.
[[gnu::always_inline]] inline void rewrite_tail(unsigned char* p, std::size_t i, std::size_t n) noexcept {
  for (; i + 1 < n; ++i) {
    if (p[i] == kSpace && p[i + 1] == kQuote) {
      p[i] = kBackslash;
    }
  }
}

// Each step looks at W bytes and at the W bytes one further on, so it needs
// p[i + W] to exist. Stores in place are safe: a step changes only
// p[i, i + W), and the next step's look at p[i + W] reads a byte no store has
// touched. Text has few pairs, so a step stores only when it found one.
template <typename Isa>
[[gnu::always_inline]] inline void rewrite_vectors(unsigned char* p, std::size_t n) noexcept {
  constexpr std::size_t kW = Isa::kWidth;
  std::size_t i = 0;
  for (; i + 2 * kW < n; i += 2 * kW) {
    const auto m0 = Isa::pairs(p + i);
    const auto m1 = Isa::pairs(p + i + kW);
    if (Isa::any(m0, m1)) {
      Isa::put_backslashes(p + i, m0);
      Isa::put_backslashes(p + i + kW, m1);
    }
  }
  for (; i + kW < n; i += kW) {
    const auto m = Isa::pairs(p + i);
    if (Isa::any(m, m)) {
      Isa::put_backslashes(p + i, m);
    }
  }
  rewrite_tail(p, i, n);
}

}  // namespace
