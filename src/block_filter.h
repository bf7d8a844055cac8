// SPDX-License-Identifier: MIT
// Turns a stream of blocks into the filtered stream, holding back the one
// byte whose fate depends on the next block. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rewrite.h"

namespace spacequote {

// 128 KiB blocks: large enough that a system call moves many pages, small
// enough to stay in L2 between the read, the rewrite and the write. On 1 GiB,
// 128 to 512 KiB were within noise of each other, 32 and 64 KiB slower (more
// system calls), 1 MiB slower (the block leaves L2); build with
// -DSPACEQUOTE_BLOCK_KIB=N to measure another size.
#ifndef SPACEQUOTE_BLOCK_KIB
#define SPACEQUOTE_BLOCK_KIB 128
#endif
inline constexpr std::size_t kBlockSize = std::size_t{SPACEQUOTE_BLOCK_KIB} * 1024;

class BlockFilter {
 public:
  // Bytes kept in front of each block: the held byte is put back just before
  // the block so that it and the block go out in one contiguous write. A
  // page, so that storage aligned to it puts the block on a page boundary,
  // as direct I/O needs.
  static constexpr std::size_t kHeadroom = 4096;

  // storage must outlive the filter and be larger than kHeadroom. rewrite is
  // the body that applies the rule to each block.
  constexpr BlockFilter(unsigned char* storage, std::size_t size, RewriteFn rewrite = rewrite_pairs) noexcept
      : block_(storage + kHeadroom), block_size_(size - kHeadroom), rewrite_(rewrite) {}

  // Where the next block is to be read, and how much room it has.
  unsigned char* block() const noexcept { return block_; }
  std::size_t block_size() const noexcept { return block_size_; }

  // Takes the n > 0 bytes just read into block() and returns what can be
  // written now: everything up to the last byte, which is held back, or
  // everything when the block ends in the quote of a rewritten pair. The
  // returned bytes stay valid until the next call.
  std::span<const unsigned char> accept(std::size_t n) noexcept;

  // End of input: returns the held byte, if any.
  std::span<const unsigned char> finish() noexcept;

 private:
  unsigned char* block_;
  std::size_t block_size_;
  RewriteFn rewrite_;
  // The one byte carried from a block to the next. It lives here, not in
  // the buffer, because the next read overwrites the block it came from.
  bool holding_ = false;
  unsigned char held_ = 0;
};

}  // namespace spacequote
