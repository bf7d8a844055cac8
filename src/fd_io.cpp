// SPDX-License-Identifier: MIT
#include "fd_io.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>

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

bool is_message_socket(int fd) noexcept {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return false;
  }
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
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

// Whether in and out share one open file description, and so one position.
// The kernel is asked first. Where it gives no answer, for whatever reason
// (kcmp(2) missing, refused or failed under a seccomp filter), the position
// of in is moved one byte and watched on out; where even that cannot be
// done or undone, they count as shared, so that the run is refused rather
// than risked. pos is where in is; it is put back.
bool share_position(int in, int out, off_t pos) noexcept {
  const pid_t self = getpid();
  const long same = syscall(SYS_kcmp, self, self, KCMP_FILE, in, out);
  if (same >= 0) {
    return same == 0;
  }
  if (lseek(in, pos + 1, SEEK_SET) != pos + 1) {
    return true;
  }
  const off_t seen = lseek(out, 0, SEEK_CUR);
  if (lseek(in, pos, SEEK_SET) != pos) {
    return true;
  }
  return seen != pos;
}

}  // namespace

Reader::Reader(int fd) noexcept : fd_(fd), messages_(is_message_socket(fd)) {}

ssize_t Reader::read(unsigned char* buf, std::size_t cap) noexcept {
  if (deferred_error_ != 0) {
    errno = deferred_error_;
    return -1;
  }
  for (;;) {
    // MSG_TRUNC makes recv return the whole length of the message, however
    // much of it fitted.
    const ssize_t n = messages_ ? recv(fd_, buf, cap, MSG_TRUNC) : ::read(fd_, buf, cap);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > cap) {
        deferred_error_ = EMSGSIZE;  // what fitted was read and goes out first
        return static_cast<ssize_t>(cap);
      }
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    // A direct read at a position or of a length the device does not
    // align to; the same descriptor without O_DIRECT reads on from there.
    if (errno == EINVAL && clear_direct(fd_)) {
      continue;
    }
    if (!would_block(errno) || !wait_ready(fd_, POLLIN)) {
      return -1;
    }
  }
}

bool write_all(int fd, std::span<const unsigned char> bytes) noexcept {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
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

namespace {

bool is_pipe(int fd) noexcept {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The number a /proc/sys file holds, or fallback if it cannot be read.
long proc_number(const char* path, long fallback) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fallback;
  }
  char text[32];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // Nine digits at most, so the value fits a 32-bit long.
  long value = 0;
  ssize_t i = 0;
  for (; i < n && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return i > 0 ? value : fallback;
}

}  // namespace

void grow_pipes(int in, int out, std::size_t bytes) noexcept {
  const int fds[2] = {in, out};
  const bool pipes[2] = {is_pipe(in), is_pipe(out)};
  if (!pipes[0] && !pipes[1]) {
    return;
  }
  constexpr long kDefaultSoftPages = 16384;  // the kernel's default
  const long soft_pages = proc_number("/proc/sys/fs/pipe-user-pages-soft", kDefaultSoftPages);
  unsigned long long size = bytes;
  if (soft_pages > 0) {  // 0: no soft limit
    const long page = sysconf(_SC_PAGESIZE);
    // The kernel rounds a pipe's size up to a power of two pages, so the
    // largest such size within the share is the one that keeps to it.
    const auto share_pages = std::bit_floor(static_cast<unsigned long long>(soft_pages / 256));
    size = std::min(size, share_pages * static_cast<unsigned long long>(page > 0 ? page : 4096));
  }
  for (int k = 0; k < 2; ++k) {
    const int now = pipes[k] ? fcntl(fds[k], F_GETPIPE_SZ) : -1;
    if (now >= 0 && static_cast<unsigned long long>(now) < size) {
      fcntl(fds[k], F_SETPIPE_SZ, static_cast<int>(size));  // refused: the pipe stays as it is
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

bool output_feeds_input(int in, int out) noexcept {
  struct stat si {};
  struct stat so {};
  if (fstat(in, &si) != 0 || fstat(out, &so) != 0 || !S_ISREG(si.st_mode) || !S_ISREG(so.st_mode) ||
      si.st_dev != so.st_dev || si.st_ino != so.st_ino) {
    return false;
  }
  const off_t in_pos = lseek(in, 0, SEEK_CUR);
  if (in_pos < 0 || in_pos >= si.st_size) {
    return false;  // nothing left to read, so nothing to read back
  }
  const int out_flags = fcntl(out, F_GETFL);
  if (out_flags >= 0 && (out_flags & O_APPEND) != 0) {
    return true;
  }
  const off_t out_pos = lseek(out, 0, SEEK_CUR);
  // Output ahead of input overwrites bytes before they are read; one shared
  // position makes every write land on bytes not read yet.
  return out_pos > in_pos || (out_pos == in_pos && share_position(in, out, in_pos));
}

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

void report(const char* what) noexcept { write_line({"spacequote: ", what}); }

void report_error(const char* direction, int err) noexcept {
  write_line({"spacequote: ", direction, " error: ", strerror(err)});
}

}  // namespace spacequote
