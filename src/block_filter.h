// SPDX-License-Identifier: MIT
// Turns a stream of blocks into the filtered stream, holding back the one
// byte whose fate depends on the next block. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rule.h"

namespace spacequote {

class BlockFilter {
 public:
  // Bytes kept in front of each block: the held byte is put back just before
  // the block so that it and the block go out in one contiguous write. A
  // page, so that storage aligned to it puts the block on a page boundary,
  // as direct I/O needs.
  static constexpr std::size_t kHeadroom = 4096;

  // storage must outlive the filter and hold kHeadroom plus the largest
  // block read into it. rewrite applies the rule to each block: the
  // program's is rewrite_pairs, which chooses the body; the tests hand in
  // each body in turn.
  constexpr BlockFilter(unsigned char* storage, RewriteFn rewrite) noexcept
      : block_(storage + kHeadroom), rewrite_(rewrite) {}

  // Where the next block is to be read. Each block may be of another size;
  // the held byte carries over all the same.
  unsigned char* block() const noexcept { return block_; }

  // Takes the n > 0 bytes just read into block() and returns what can be
  // written now: everything up to the last byte, which is held back, or
  // everything when the block ends in the quote of a rewritten pair. The
  // returned bytes stay valid until the next call.
  std::span<const unsigned char> accept(std::size_t n) noexcept;

  // End of input: returns the held byte, if any.
  std::span<const unsigned char> finish() noexcept;

 private:
  unsigned char* block_;
  RewriteFn rewrite_;
  // The one byte carried from a block to the next. It lives here, not in
  // the buffer, because the next read overwrites the block it came from.
  bool holding_ = false;
  unsigned char held_ = 0;
};

}  // namespace spacequote
