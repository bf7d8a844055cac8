// SPDX-License-Identifier: MIT
// spacequote: copies standard input to standard output, writing every space
// that is directly followed by a double quote as a backslash.

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "block_chooser.h"
#include "block_filter.h"
#include "fd_io.h"

namespace {

int fail(const char* direction, int err) {
  spacequote::report_error(direction, err);
  return 1;
}

// Built with -DSPACEQUOTE_FIXED_BLOCK_KIB=N, long input is read in blocks
// of N KiB with the first body, chosen by nothing: for measuring the
// choice against fixed sizes.
#ifdef SPACEQUOTE_FIXED_BLOCK_KIB
constexpr std::size_t kFixedLong = std::size_t{SPACEQUOTE_FIXED_BLOCK_KIB} * 1024;
static_assert(kFixedLong % 4096 == 0 && kFixedLong <= spacequote::kLargestBlock);
constexpr std::size_t kPipeBytes = kFixedLong;
#else
constexpr std::size_t kFixedLong = 0;
constexpr std::size_t kPipeBytes = spacequote::kLargestBlock;
#endif

}  // namespace

int main() {
  using spacequote::BlockFilter;
  // Before anything is read: appending to the input file, or writing ahead
  // of the read position in it, would read the output back as input.
  if (spacequote::output_feeds_input(STDIN_FILENO, STDOUT_FILENO)) {
    spacequote::report("input file is output file");
    return 1;
  }
  spacequote::Reader input(STDIN_FILENO);
  // Page-aligned, as direct I/O (O_DIRECT) on standard input needs.
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLargestBlock];
  BlockFilter filter(storage);
  // A message socket keeps the first block size: it is the limit of one
  // message, and stays the same for the whole run.
  spacequote::BlockChooser chooser(input.messages() ? spacequote::kFirstBlock : kFixedLong);
  std::span<const spacequote::RewriteFn> bodies;

  bool wrote = false;
  for (;;) {
    const bool timed = chooser.timing();
    const std::uint64_t start = timed ? spacequote::monotonic_ns() : 0;
    const ssize_t n = input.read(filter.block(), chooser.block_size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      // The read failure is the one reported; the held byte still goes out
      // so that everything read is written.
      const int read_err = errno;
      spacequote::write_all(STDOUT_FILENO, filter.finish());
      spacequote::close_fd(STDOUT_FILENO);
      return fail("read", read_err);
    }
    if (bodies.size() > 1) {
      filter.set_rewrite(bodies[chooser.body()]);
    }
    const auto out = filter.accept(static_cast<std::size_t>(n));
    if (!spacequote::write_all(STDOUT_FILENO, out)) {
      return fail("write", errno);
    }
    wrote = wrote || !out.empty();
    const bool was_long = chooser.long_input();
    chooser.record(static_cast<std::size_t>(n), timed ? spacequote::monotonic_ns() - start : 0);
    if (!was_long && chooser.long_input()) {
      // The input is long: pipes that hold the largest block, and the
      // bodies to compare, which asks the CPU (a chooser that is fixed
      // compares nothing and stays with the first).
      spacequote::grow_pipes(STDIN_FILENO, STDOUT_FILENO, kPipeBytes);
      bodies = spacequote::rival_bodies();
      chooser.compare_bodies(bodies.size());
    }
  }

  const auto rest = filter.finish();
  if (!spacequote::write_all(STDOUT_FILENO, rest)) {
    return fail("write", errno);
  }
  wrote = wrote || !rest.empty();
  // Closing is where some file systems report a failed write. A stdout that
  // was closed from the start is no failure if nothing was ever written.
  if (!spacequote::close_fd(STDOUT_FILENO) && !(errno == EBADF && !wrote)) {
    return fail("write", errno);
  }
  return 0;
}
