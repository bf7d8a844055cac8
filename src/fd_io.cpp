// SPDX-License-Identifier: MIT
#include "fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace spacequote {
namespace {

bool would_block(int err) noexcept {
  // EWOULDBLOCK is EAGAIN on Linux; both are named as POSIX allows either.
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Sleeps until fd is ready for events. Returns false with errno set if poll
// itself fails; readiness errors (POLLERR, POLLHUP) are left to the next
// read or write to report precisely.
bool wait_ready(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Direct I/O wants positions, lengths and addresses aligned to the device's
// blocks, which a stream trailing its input by one byte never keeps to, nor
// a caller that hands over a descriptor at any position. Returns
// whether fd had O_DIRECT and now has not; errno stays EINVAL otherwise.
bool clear_direct(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) {
    return true;
  }
  errno = EINVAL;
  return false;
}

}  // namespace

ssize_t Reader::read(unsigned char* buf, std::size_t cap) noexcept {
  if (deferred_error_ != 0) {
    errno = deferred_error_;
    return -1;
  }
  for (;;) {
    ssize_t n = 0;
    if (socket_) {
      // recvmsg tells of a cut message in msg_flags on a socket of any
      // type, and moves the same bytes as read(2) on a stream socket.
      iovec io{buf, cap};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      n = recvmsg(fd_, &msg, 0);
      if (n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0) {
        deferred_error_ = EMSGSIZE;  // what fitted was read and goes out first
      }
    } else {
      n = ::read(fd_, buf, cap);
    }
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    // A direct read at a position or of a length the device does not
    // align to; the same descriptor without O_DIRECT reads on from there.
    if (errno == EINVAL && clear_direct(fd_)) {
      direct_ = false;
      continue;
    }
    if (!would_block(errno) || !wait_ready(fd_, POLLIN)) {
      return -1;
    }
  }
}

bool write_all(int fd, std::span<const unsigned char> bytes, std::size_t most) noexcept {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, std::min(left, most));
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EINVAL && clear_direct(fd)) {
      continue;
    }
    if (n < 0 && would_block(errno)) {
      if (!wait_ready(fd, POLLOUT)) {
        return false;
      }
      continue;
    }
    if (n == 0) {
      // write(2) gives 0 for a non-empty request only on odd devices; a
      // retry could spin forever, so it is a failure like running out of room.
      errno = ENOSPC;
    }
    return false;
  }
  return true;
}

long pipe_budget() noexcept {
  constexpr long kDefaultSoftPages = 16384;  // the kernel's default
  const int fd = open("/proc/sys/fs/pipe-user-pages-soft", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return kDefaultSoftPages;
  }
  // Read to its end: a short read is no end of the number. A read that
  // fails leaves the number unknown.
  char text[32];
  std::size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n == 0) {
      break;
    }
    if (n < 0 && errno != EINTR) {
      close(fd);
      return kDefaultSoftPages;
    }
    got += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  close(fd);
  // Nine digits at most, so the value fits a 32-bit long.
  long value = 0;
  std::size_t i = 0;
  for (; i < got && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return i > 0 ? value : kDefaultSoftPages;
}

void grow_pipes(int in, int out, const Streams& streams, long soft_pages, std::size_t bytes) noexcept {
  unsigned long long size = bytes;
  if (soft_pages > 0) {  // 0: no soft limit
    const long page = sysconf(_SC_PAGESIZE);
    // The kernel rounds a pipe's size up to a power of two pages, so the
    // largest such size within the share is the one that keeps to it.
    const auto share_pages = std::bit_floor(static_cast<unsigned long long>(soft_pages / 256));
    size = std::min(size, share_pages * static_cast<unsigned long long>(page > 0 ? page : 4096));
  }
  for (const auto& [fd, pipe] : {std::pair{in, streams.in_pipe}, std::pair{out, streams.out_pipe}}) {
    const int now = pipe ? fcntl(fd, F_GETPIPE_SZ) : -1;
    if (now >= 0 && static_cast<unsigned long long>(now) < size) {
      fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));  // refused: the pipe stays as it is
    }
  }
}

std::uint64_t monotonic_ns() noexcept {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

bool close_fd(int fd) noexcept { return close(fd) == 0 || errno == EINTR; }

namespace {

// One line on standard error, in one write where the descriptor takes it.
void write_line(std::initializer_list<const char*> parts) noexcept {
  char line[256];
  std::size_t len = 0;
  for (const char* part : parts) {
    const std::size_t n = std::min(strlen(part), sizeof line - 1 - len);
    std::copy_n(part, n, line + len);
    len += n;
  }
  line[len++] = '\n';
  // There is nowhere left to report a failure to report.
  write_all(STDERR_FILENO, {reinterpret_cast<const unsigned char*>(line), len});
}

}  // namespace

void report(messages::Refusal refusal) noexcept { write_line({messages::kProgram, refusal.text}); }

void report_error(messages::Stream stream, int err) noexcept {
  write_line({messages::kProgram, stream.name, ": ", strerror(err)});
}

void report_closed(messages::Stream stream) noexcept {
  write_line({messages::kProgram, stream.name, ": ", strerror(EBADF), messages::kClosedNote});
}

void report_unchecked(messages::Unchecked what, int err) noexcept {
  write_line({messages::kProgram, messages::kCannotCheck, what.what, ": ", strerror(err)});
}

}  // namespace spacequote
