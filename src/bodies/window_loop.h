// SPDX-License-Identifier: MIT
// The rewrite loop shared by the vector bodies. Each body's source file
// includes it with its own vector type and compiler flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rule.h"

// Internal linkage on purpose: each body's file is compiled for another
// instruction set, and a shared inline definition could let the linker hand
// an AVX copy to code that must run anywhere.
namespace {  // NOLINT(google-build-namespaces,cert-dcl59-cpp)

using spacequote::kBackslash;
using spacequote::kQuote;
using spacequote::kSpace;

// The rule one position at a time: the reference the bodies keep to, and
// what they run on a block shorter than one vector.
[[gnu::always_inline]] inline void rewrite_bytes(unsigned char* p, std::size_t i, std::size_t n) noexcept {
  for (; i + 1 < n; ++i) {
    if (p[i] == kSpace && p[i + 1] == kQuote) {
      p[i] = kBackslash;
    }
  }
}

// Isa gives a vector type V of kWidth bytes, a mask type M, the number of
// windows in a group, kGroup, and whether a group is stored even when it
// holds no pair, kAlwaysStore:
//   load(p)            the kWidth bytes at p, any alignment;
//   pairs(a, b)        lanes where a is a space and b a quote; with b loaded
//                      one byte after a, the lanes of a that start a pair;
//   any(m)             whether a mask (or an OR of masks) has a lane set;
//   put(p, a, m)       stores a at p with the lanes of m made backslashes.
// A window is kWidth bytes at p + i, tested with the load at p + i + 1, so
// it needs p[i + kWidth], the byte after it: i + kWidth < n. No mask of bit
// positions is built and no byte is carried between windows: every lane
// compares its own byte with the byte loaded beside it, so the cost is the
// same for every input. Windows go in groups of kGroup; unless kAlwaysStore,
// a group is stored only when it holds a pair (nearly always on text dense
// in pairs, where the branch is then predicted; rarely on other text).
template <typename Isa>
[[gnu::always_inline]] inline void window(unsigned char* p) noexcept {
  const auto a = Isa::load(p);
  const auto m = Isa::pairs(a, Isa::load(p + 1));
  if (Isa::any(m)) {
    Isa::put(p, a, m);
  }
}

template <typename Isa>
[[gnu::always_inline]] inline void rewrite_windows(unsigned char* p, std::size_t n) noexcept {
  constexpr std::size_t kWidth = Isa::kWidth;
  constexpr std::size_t kGroup = Isa::kGroup;
  if (n <= kWidth) {
    rewrite_bytes(p, 0, n);
    return;
  }
  const std::size_t last = n - 1 - kWidth;  // the last window that has its next byte
  // One window at the start, then windows aligned in memory from the first
  // aligned address after p: the rule is idempotent, so the overlap is
  // harmless, and aligned loads and stores split no cache line.
  window<Isa>(p);
  std::size_t i = kWidth - reinterpret_cast<std::uintptr_t>(p) % kWidth;
  for (; i + (kGroup - 1) * kWidth <= last; i += kGroup * kWidth) {
    typename Isa::V a[kGroup];
    typename Isa::M m[kGroup];
    typename Isa::M seen{};
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kGroup; ++k) {
      a[k] = Isa::load(p + i + k * kWidth);
      m[k] = Isa::pairs(a[k], Isa::load(p + i + k * kWidth + 1));
      seen |= m[k];
    }
    if (Isa::kAlwaysStore || Isa::any(seen)) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kGroup; ++k) {
        Isa::put(p + i + k * kWidth, a[k], m[k]);
      }
    }
  }
  for (; i <= last; i += kWidth) {
    window<Isa>(p + i);
  }
  window<Isa>(p + last);  // ends exactly before the last byte
}

}  // namespace
