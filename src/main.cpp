// SPDX-License-Identifier: MIT
// spacequote: copies standard input to standard output, writing every space
// that is directly followed by a double quote as a backslash.

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "block_chooser.h"
#include "block_filter.h"
#include "fd_io.h"
#include "sandbox.h"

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
  using Verdict = spacequote::Streams::Verdict;
  // Before anything is read: appending to the input file, or writing ahead
  // of the read position in it, would read the output back as input; and
  // a question about the streams that goes unanswered stops the run too.
  const spacequote::Streams streams = spacequote::check_streams(STDIN_FILENO, STDOUT_FILENO);
  if (streams.verdict == Verdict::kFeedsInput) {
    spacequote::report("input file is output file");
    return 1;
  }
  if (streams.verdict == Verdict::kUnchecked) {
    spacequote::report_unchecked(streams.unchecked, streams.err);
    return 1;
  }
  const long pipe_budget = streams.in_pipe || streams.out_pipe ? spacequote::pipe_budget() : 0;
  // Set up: from here on the program only reads and writes what it holds.
  spacequote::confine();
  spacequote::Reader input(STDIN_FILENO, streams.in_socket);
  // Page-aligned, as direct I/O (O_DIRECT) on standard input needs.
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLargestBlock];
  BlockFilter filter(storage);
  // A message socket on standard input keeps the first block size, the
  // limit of one message read, for the whole run; on standard output, each
  // write is a message and takes at most as much, whatever the blocks.
  spacequote::BlockChooser chooser(streams.in_messages ? spacequote::kFirstBlock : kFixedLong);
  const std::size_t most_written = streams.out_messages ? spacequote::kFirstBlock : SIZE_MAX;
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
      spacequote::write_all(STDOUT_FILENO, filter.finish(), most_written);
      spacequote::close_fd(STDOUT_FILENO);
      return fail("read", read_err);
    }
    if (bodies.size() > 1) {
      filter.set_rewrite(bodies[chooser.body()]);
    }
    const auto out = filter.accept(static_cast<std::size_t>(n));
    if (!spacequote::write_all(STDOUT_FILENO, out, most_written)) {
      return fail("write", errno);
    }
    wrote = wrote || !out.empty();
    if (chooser.record(static_cast<std::size_t>(n), timed ? spacequote::monotonic_ns() - start : 0)) {
      // The input is long: pipes that hold the largest block, and the
      // bodies to compare, which asks the CPU (a chooser that is fixed
      // compares nothing and stays with the first).
      spacequote::grow_pipes(STDIN_FILENO, STDOUT_FILENO, streams, pipe_budget, kPipeBytes);
      bodies = spacequote::rival_bodies();
      chooser.compare_bodies(bodies.size());
    }
  }

  const auto rest = filter.finish();
  if (!spacequote::write_all(STDOUT_FILENO, rest, most_written)) {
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
