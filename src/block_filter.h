// SPDX-License-Identifier: MIT
// Turns a stream of blocks into the filtered stream, holding back the one
// byte whose fate depends on the next block. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rewrite.h"

namespace spacequote {

// Blocks start at 128 KiB, which a line typed or a short input never
// fills, and grow to 256 KiB once the input has brought 128 KiB: it is
// long, and fewer, larger system calls pay. Measured on 1 GiB against cat, 256 KiB
// was best or within noise of the best on Zen 1 (512 KiB L2), Zen 3 (512
// KiB) and Zen 5 (1 MiB), and 512 KiB to 1 MiB slower on two of them (the
// block leaves L2 between the read, the rewrite and the write). Build with
// -DSPACEQUOTE_BLOCK_KIB=N and -DSPACEQUOTE_LONG_BLOCK_KIB=N to measure
// other sizes.
#ifndef SPACEQUOTE_BLOCK_KIB
#define SPACEQUOTE_BLOCK_KIB 128
#endif
#ifndef SPACEQUOTE_LONG_BLOCK_KIB
#define SPACEQUOTE_LONG_BLOCK_KIB 256
#endif
inline constexpr std::size_t kBlockSize = std::size_t{SPACEQUOTE_BLOCK_KIB} * 1024;
inline constexpr std::size_t kLongBlockSize = std::size_t{SPACEQUOTE_LONG_BLOCK_KIB} * 1024;
static_assert(kLongBlockSize >= kBlockSize);

class BlockFilter {
 public:
  // Bytes kept in front of each block: the held byte is put back just before
  // the block so that it and the block go out in one contiguous write. A
  // page, so that storage aligned to it puts the block on a page boundary,
  // as direct I/O needs.
  static constexpr std::size_t kHeadroom = 4096;

  // storage must outlive the filter and hold kHeadroom plus the largest
  // block, long_size. Blocks are size bytes until the input has brought
  // that much, then long_size. rewrite is the body that applies the rule to
  // each block.
  constexpr BlockFilter(unsigned char* storage, std::size_t size, std::size_t long_size,
                        RewriteFn rewrite = rewrite_pairs) noexcept
      : block_(storage + kHeadroom), block_size_(size), long_size_(long_size), rewrite_(rewrite) {}

  // Where the next block is to be read, and how much room it has.
  unsigned char* block() const noexcept { return block_; }
  std::size_t block_size() const noexcept { return block_size_; }

  // Takes the n > 0 bytes just read into block() and returns what can be
  // written now: everything up to the last byte, which is held back, or
  // everything when the block ends in the quote of a rewritten pair. The
  // returned bytes stay valid until the next call. Once the input has
  // brought a whole first block's worth, the block grows for the next
  // read; it stays where it is, so the held byte carries over as always.
  std::span<const unsigned char> accept(std::size_t n) noexcept;

  // End of input: returns the held byte, if any.
  std::span<const unsigned char> finish() noexcept;

 private:
  unsigned char* block_;
  std::size_t block_size_;
  std::size_t long_size_;
  std::size_t taken_ = 0;  // bytes accepted while the block is short
  RewriteFn rewrite_;
  // The one byte carried from a block to the next. It lives here, not in
  // the buffer, because the next read overwrites the block it came from.
  bool holding_ = false;
  unsigned char held_ = 0;
};

}  // namespace spacequote
