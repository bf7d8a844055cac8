// SPDX-License-Identifier: MIT
// spacequote: copies standard input to standard output, writing every space
// that is directly followed by a double quote as a backslash.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "block_chooser.h"
#include "block_filter.h"
#include "fd_io.h"
#include "messages.h"
#include "rewrite.h"
#include "same_stream.h"
#include "sandbox.h"

namespace {

int fail(spacequote::messages::Stream stream, int err) {
  spacequote::report_error(stream, err);
  return 1;
}

}  // namespace

namespace spacequote {
// Not 0 only in the benchmark's fixed-size builds, which link a definition
// of their own in its place (bench/fixed_block.cpp): long input is then
// read in blocks of that many bytes with the first body, chosen by
// nothing, to measure the choice against. Weak, so that theirs is taken;
// the compiler never inlines a weak function.
[[gnu::weak]] std::size_t fixed_long_block() noexcept { return 0; }
}  // namespace spacequote

int main() {
  using spacequote::BlockFilter;
  using Verdict = spacequote::Streams::Verdict;
  // Before anything is read: appending to the input file, or writing ahead
  // of the read position in it, would read the output back as input; and
  // a question about the streams that goes unanswered stops the run too.
  const spacequote::Streams streams = spacequote::check_streams(STDIN_FILENO, STDOUT_FILENO);
  if (streams.verdict == Verdict::kFeedsInput) {
    spacequote::report(streams.why);
    return 1;
  }
  if (streams.verdict == Verdict::kUnchecked) {
    spacequote::report_unchecked(streams.unchecked, streams.err);
    return 1;
  }
  // A stream judged closed is never read or written: the run fails as its
  // first read, or its first write, would.
  if (streams.in_closed) {
    spacequote::report_closed(spacequote::messages::kInput);
    return 1;
  }
  const long pipe_budget = streams.in_pipe || streams.out_pipe ? spacequote::pipe_budget() : 0;
  // Page-aligned, so that blocks can be, as direct I/O (O_DIRECT) on
  // standard input needs. Long input moves to a huge page where there is
  // room for one, and stays here where there is not.
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLargestBlock];
  static_assert(BlockFilter::kHeadroom + spacequote::kLargestBlock <= spacequote::kHugePage);
  unsigned char* const huge = spacequote::huge_page_region();
  unsigned char* const long_storage = huge != nullptr ? huge : storage;
  // Set up: from here on the program only reads and writes what it holds.
  spacequote::confine(streams);
  spacequote::Reader input(STDIN_FILENO, streams.in_socket, streams.in_direct);
  BlockFilter filter(storage, spacequote::rewrite_pairs);
  const std::size_t fixed = spacequote::fixed_long_block();
  // A message socket on standard input keeps the first block size, the
  // limit of one message read, for the whole run; on standard output, each
  // write is a message and takes at most as much, whatever the blocks.
  spacequote::BlockChooser chooser(streams.in_messages ? spacequote::kFirstBlock : fixed);
  const std::size_t most_written = streams.out_messages ? spacequote::kFirstBlock : SIZE_MAX;
  // cppcheck-suppress knownConditionTrueFalse ; not 0 where a build links another fixed_long_block()
  const std::size_t pipe_bytes = fixed != 0 ? fixed : spacequote::kLargestBlock;
  // Writes bytes out; on a stream judged closed, anything to write fails.
  const auto put = [&](std::span<const unsigned char> bytes) {
    return streams.out_closed ? bytes.empty() : spacequote::write_all(STDOUT_FILENO, bytes, most_written);
  };
  const auto fail_output = [&](int err) {
    if (streams.out_closed) {
      spacequote::report_closed(spacequote::messages::kOutput);
      return 1;
    }
    return fail(spacequote::messages::kOutput, err);
  };

  for (;;) {
    const bool timed = chooser.timing();
    const std::uint64_t start = timed ? spacequote::monotonic_ns() : 0;
    // Off a page boundary unless a direct read needs one: see kUnalignedOffset.
    filter.align_to_pages(input.direct());
    const ssize_t n = input.read(filter.block(), chooser.block_size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      // The read failure is the one reported; the held byte still goes out
      // so that everything read is written.
      const int read_err = errno;
      put(filter.finish());
      if (!streams.out_closed) {
        spacequote::close_fd(STDOUT_FILENO);
      }
      return fail(spacequote::messages::kInput, read_err);
    }
    spacequote::use_rival(chooser.body());
    const auto out = filter.accept(static_cast<std::size_t>(n));
    if (!put(out)) {
      return fail_output(errno);
    }
    if (chooser.record(static_cast<std::size_t>(n), timed ? spacequote::monotonic_ns() - start : 0)) {
      // The input is long: pipes that hold the largest block, and the
      // bodies to compare (a chooser that is fixed compares nothing and
      // stays with the first).
      spacequote::grow_pipes(STDIN_FILENO, STDOUT_FILENO, streams, pipe_budget, pipe_bytes);
      filter.move_to(long_storage);  // from the next block on
      chooser.compare_bodies(spacequote::rival_bodies().size());
    }
  }

  if (!put(filter.finish())) {
    return fail_output(errno);
  }
  // Closing is where some file systems report a failed write. A stdout that
  // was closed from the start is no failure if nothing was ever written.
  if (!streams.out_closed && !spacequote::close_fd(STDOUT_FILENO)) {
    return fail(spacequote::messages::kOutput, errno);
  }
  return 0;
}
