// SPDX-License-Identifier: MIT
// spacequote: copies standard input to standard output, writing every space
// that is directly followed by a double quote as a backslash.

#include <unistd.h>

#include <cerrno>

#include "block_filter.h"
#include "fd_io.h"

namespace {

int fail(const char* direction, int err) {
  spacequote::report_error(direction, err);
  return 1;
}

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
  // Page-aligned, as direct I/O (O_DIRECT) on standard input needs. A
  // message socket keeps the first block size: it is the limit of one
  // message, and stays the same for the whole run.
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLongBlockSize];
  BlockFilter filter(storage, spacequote::kBlockSize,
                     input.messages() ? spacequote::kBlockSize : spacequote::kLongBlockSize);

  bool wrote = false;
  for (;;) {
    const ssize_t n = input.read(filter.block(), filter.block_size());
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
    const std::size_t block_size = filter.block_size();
    const auto out = filter.accept(static_cast<std::size_t>(n));
    if (filter.block_size() != block_size) {
      // The input is long: pipes that hold a whole block.
      spacequote::grow_pipes(STDIN_FILENO, STDOUT_FILENO, filter.block_size());
    }
    if (!spacequote::write_all(STDOUT_FILENO, out)) {
      return fail("write", errno);
    }
    wrote = wrote || !out.empty();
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
