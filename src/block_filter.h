// SPDX-License-Identifier: MIT
// Turns a stream of blocks into the filtered stream, holding back the one
// byte whose fate depends on the next block. No I/O.
#pragma once

#include <cstddef>
#include <span>

#include "rule.h"

namespace spacequote {

// A huge page of the kernel's on x86-64, and on arm64 and riscv64 with
// 4 KiB pages; elsewhere the advice of huge_page_region finds no whole one
// and changes nothing.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Room for the blocks of long input: a kHugePage region at a kHugePage
// boundary, advised for a huge page, or nullptr. The first touch of a
// 4 KiB page costs a fault, and the reads of long input touch a megabyte:
// 256 faults, which took 2 ms on a KVM guest where one huge page took
// 0.1 ms. Mapped, not static, so that the program's own statics stay
// where they were, and to be touched only once the input is long, so that
// a short run faults no huge page in. The advice is only that: where the
// kernel has no huge pages, or none to spare, the region is made of small
// ones.
unsigned char* huge_page_region() noexcept;

class BlockFilter {
 public:
  // Bytes kept in front of each block: the held byte is put back just before
  // the block so that it and the block go out in one contiguous write. A
  // page, so that storage aligned to it can put the block on a page
  // boundary, as direct I/O needs.
  static constexpr std::size_t kHeadroom = 4096;
  // Where no alignment is needed the block starts this far into storage, so
  // that a write, which starts at the held byte, starts 63 bytes into a page
  // rather than at a page's last byte. The kernel copies a write into a
  // pipe's page from that page's start; a CPU that matches a load with
  // earlier stores by the low 12 bits of their addresses (4K aliasing)
  // stalls on every load of that copy, each 4 KiB less one byte past the
  // store just made.
  static constexpr std::size_t kUnalignedOffset = 64;

  // storage must outlive the filter and hold kHeadroom plus the largest
  // block read into it. rewrite applies the rule to each block: the
  // program's is rewrite_pairs, which chooses the body; the tests hand in
  // each body in turn. Blocks start kUnalignedOffset into storage until
  // align_to_pages says otherwise.
  constexpr BlockFilter(unsigned char* storage, RewriteFn rewrite) noexcept
      : storage_(storage), block_(storage + kUnalignedOffset), rewrite_(rewrite) {}

  // Whether the next blocks start kHeadroom into storage, on a page
  // boundary where storage is page-aligned, or kUnalignedOffset into it.
  void align_to_pages(bool aligned) noexcept { block_ = storage_ + (aligned ? kHeadroom : kUnalignedOffset); }

  // Blocks from the next align_to_pages on go into this storage, which
  // must hold as much as the first; the held byte goes with them.
  void move_to(unsigned char* storage) noexcept { storage_ = storage; }

  // Where the next block is to be read. Each block may be of another size
  // and place; the held byte carries over all the same.
  unsigned char* block() const noexcept { return block_; }

  // Takes the n > 0 bytes just read into block() and returns what can be
  // written now: everything up to the last byte, which is held back, or
  // everything when the block ends in the quote of a rewritten pair. The
  // returned bytes stay valid until the next call.
  std::span<const unsigned char> accept(std::size_t n) noexcept;

  // End of input: returns the held byte, if any.
  std::span<const unsigned char> finish() noexcept;

 private:
  unsigned char* storage_;
  unsigned char* block_;
  RewriteFn rewrite_;
  // The one byte carried from a block to the next. It lives here, not in
  // the buffer, because the next read overwrites the block it came from.
  bool holding_ = false;
  unsigned char held_ = 0;
};

}  // namespace spacequote
