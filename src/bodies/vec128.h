// SPDX-License-Identifier: MIT
// 16-byte vectors written with the compiler's generic vector types, no
// intrinsics. Each file that includes this is compiled for one vector unit
// (SSE2, NEON, VSX, the z/Architecture vector facility) and the compiler
// makes that unit's code of it; the lanes are compared one by one, so byte
// order does not matter.
#pragma once

#include <cstring>

#include "bodies/window_loop.h"

// Internal linkage, as in window_loop.h: one copy for each vector unit.
namespace {  // NOLINT(google-build-namespaces,cert-dcl59-cpp)

using Bytes = unsigned char __attribute__((vector_size(16)));
using Words = std::uint64_t __attribute__((vector_size(16)));

struct Vec128 {
  using V = Bytes;
  using M = Bytes;  // 0xFF in the lanes that are set
  static constexpr std::size_t kWidth = 16;
  // Storing every group costs less than testing it: a generic vector has
  // no cheap any-lane test (SSE2 has no ptest), and the cost stays the same
  // for sparse and dense input.
  static constexpr std::size_t kGroup = 4;
  static constexpr bool kAlwaysStore = true;

  static V load(const unsigned char* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static M pairs(V a, V b) noexcept { return reinterpret_cast<M>((a == kSpace) & (b == kQuote)); }
  static bool any(M m) noexcept {
    const auto w = reinterpret_cast<Words>(m);
    return (w[0] | w[1]) != 0;
  }
  // A space lane becomes a backslash by flipping the bits the two differ in.
  static void put(unsigned char* p, V a, M m) noexcept {
    const V out = a ^ (m & static_cast<unsigned char>(kSpace ^ kBackslash));
    std::memcpy(p, &out, sizeof out);
  }
};

}  // namespace
