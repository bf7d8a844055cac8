// SPDX-License-Identifier: MIT
// Inputs dense in spaces and quotes, where every pair boundary and every
// block boundary matters: the one generator of the unit and binary tests.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace reference {

// len bytes drawn from rng: spaces and quotes often, and the bytes next to
// them that must pass unchanged.
inline std::string dense_input(std::mt19937& rng, std::size_t len) {
  static constexpr char kAlphabet[] = {' ', ' ', '"', '"', '\\', 'x', '\n', '\xff', '\0'};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::string s(len, '\0');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// The same, from a generator of its own seeded with seed.
inline std::string dense_input(std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  return dense_input(rng, len);
}

}  // namespace reference
