// SPDX-License-Identifier: MIT
// Linked into the benchmark's fixed-size builds of the program, built with
// FIXED_BLOCK_KIB=N: takes the place of main.cpp's fixed_long_block(), so
// that long input is read in blocks of N KiB with the first body, chosen
// by nothing.
#include <cstddef>

#include "block_chooser.h"

namespace spacequote {

constexpr std::size_t kFixed = std::size_t{FIXED_BLOCK_KIB} * 1024;
static_assert(kFixed % 4096 == 0 && kFixed <= kLargestBlock);

std::size_t fixed_long_block() noexcept;
std::size_t fixed_long_block() noexcept { return kFixed; }

}  // namespace spacequote
