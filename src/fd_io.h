// SPDX-License-Identifier: MIT
// Every read, write and close on the standard streams goes through here:
// retries, partial writes and errors are handled in this one place. What is
// asked of the streams before the first read is in same_stream.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "messages.h"
#include "same_stream.h"

namespace spacequote {

// Reads a descriptor in blocks. Retries after EINTR and, on a non-blocking
// descriptor, waits with poll(2) after EAGAIN. On a socket, where read(2)
// would silently drop the part of a datagram or seqpacket message longer
// than the block, a cut message is a read error (EMSGSIZE), reported by the
// call after the one that returns its first block. On an O_DIRECT descriptor
// that refuses a read for its alignment (EINVAL), clears O_DIRECT and reads
// on, as write_all does.
class Reader {
 public:
  // direct: fd has O_DIRECT, or may have.
  Reader(int fd, bool socket, bool direct = false) noexcept : fd_(fd), socket_(socket), direct_(direct) {}

  // Returns the count read (> 0), 0 at end of input (a zero-length message
  // on a message socket), or -1 with errno set.
  ssize_t read(unsigned char* buf, std::size_t cap) noexcept;

  // Whether reads are to go to page-aligned buffers: fd may still have
  // O_DIRECT, since this reader has not cleared it.
  bool direct() const noexcept { return direct_; }

 private:
  int fd_;
  bool socket_;
  bool direct_;
  int deferred_error_ = 0;
};

// Writes all of bytes to fd, at most `most` bytes a write(2) (on a message
// socket, the limit of one message), continuing after short writes and
// retrying or waiting as Reader does. On an O_DIRECT descriptor that refuses a write
// (EINVAL: a length or address not aligned for direct I/O), clears O_DIRECT
// and writes on. Returns false with errno set on failure.
bool write_all(int fd, std::span<const unsigned char> bytes, std::size_t most = SIZE_MAX) noexcept;

// For a long stream: makes each of in and out that is a pipe (or FIFO), as
// streams says, hold at least bytes, so that one read or write moves a
// whole block rather than the default 64 KiB. Takes at most 1/256 of the
// user's soft pipe budget (soft_pages, from pipe_budget) a pipe, rounded
// down to a power of two pages, which the kernel would otherwise round up:
// past that budget the kernel gives every new pipe of the user only two
// pages, and 64 runs side by side must leave it half free. A pipe the
// kernel will not grow stays as it is. Reads still return whatever the
// pipe holds.
void grow_pipes(int in, int out, const Streams& streams, long soft_pages, std::size_t bytes) noexcept;

// The user's soft pipe budget in pages, read from
// /proc/sys/fs/pipe-user-pages-soft (0: no limit), or the kernel's default
// if it cannot be read. Read while setting up, for a run on a pipe.
long pipe_budget() noexcept;

// Nanoseconds on CLOCK_MONOTONIC, for timing blocks; 0 if the clock cannot
// be read.
std::uint64_t monotonic_ns() noexcept;

// Closes fd. EINTR counts as success: Linux has released the descriptor by
// then and a retry could close one opened meanwhile. Returns false with errno
// set on any other failure.
bool close_fd(int fd) noexcept;

// Writes "spacequote: <refusal>\n" to standard error with the discipline of
// write_all; a failure to write it is ignored.
void report(messages::Refusal refusal) noexcept;

// Reports "<stream>: <strerror(err)>".
void report_error(messages::Stream stream, int err) noexcept;

// Reports "<stream>: Bad file descriptor (closed?)" for a stream judged
// closed before the run, and so never read or written.
void report_closed(messages::Stream stream) noexcept;

// Reports "cannot check <what>: <strerror(err)>".
void report_unchecked(messages::Unchecked what, int err) noexcept;

}  // namespace spacequote
