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

// fstat of a standard stream: 0, EBADF for a stream that is closed, or
// another errno for one that could not be looked at. EBADF is believed only
// when a second, independent question agrees: a seccomp filter or security
// module that answers fstat(2) with EBADF on an open stream would otherwise
// switch every check off. An open stream that fstat(2) calls closed is one
// that cannot be looked at, and keeps EBADF as the reason.
int stat_stream(int fd, struct stat& st, bool& closed) noexcept {
  closed = false;
  if (fstat(fd, &st) == 0) {
    return 0;
  }
  const int err = errno;
  if (err != EBADF) {
    return err;
  }
  if (fcntl(fd, F_GETFD) >= 0) {
    return EBADF;  // open after all
  }
  closed = errno == EBADF;
  return errno;
}

// Whether a socket's messages can be longer than what one read takes: a
// datagram or seqpacket socket, or one whose type the kernel will not tell,
// which is then treated as one.
bool carries_messages(int fd) noexcept {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type == SOCK_DGRAM || type == SOCK_SEQPACKET;
}

Streams unchecked(Streams s, const char* what, int err) noexcept {
  s.verdict = Streams::Verdict::kUnchecked;
  s.unchecked = what;
  s.err = err;
  return s;
}

// For one socket that is both standard streams: 1 if it is connected to
// itself (its own address is its peer's), so that what is written comes
// back as input; 0 if not; -1 with errno set if that cannot be told. A
// socket with no peer (ENOTCONN) sends nothing anywhere, and an unnamed
// UNIX socket, one end of a socketpair(2), has its peer at the other end.
int connected_to_itself(int fd) noexcept {
  sockaddr_storage self{};
  sockaddr_storage peer{};
  socklen_t self_len = sizeof self;
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return errno == ENOTCONN ? 0 : -1;
  }
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
    return -1;
  }
  const bool unnamed = self_len <= sizeof(sa_family_t);
  return !unnamed && self_len == peer_len && memcmp(&self, &peer, self_len) == 0 ? 1 : 0;
}

}  // namespace

Streams check_streams(int in, int out) noexcept {
  Streams s;
  struct stat si {};
  struct stat so {};
  bool in_closed = false;
  bool out_closed = false;
  const int in_err = stat_stream(in, si, in_closed);
  if (in_err != 0 && !in_closed) {
    return unchecked(s, "standard input's type", in_err);
  }
  const int out_err = stat_stream(out, so, out_closed);
  if (out_err != 0 && !out_closed) {
    return unchecked(s, "standard output's type", out_err);
  }
  s.in_pipe = !in_closed && S_ISFIFO(si.st_mode);
  s.out_pipe = !out_closed && S_ISFIFO(so.st_mode);
  s.in_socket = !in_closed && S_ISSOCK(si.st_mode);
  s.in_messages = s.in_socket && carries_messages(in);
  s.out_messages = !out_closed && S_ISSOCK(so.st_mode) && carries_messages(out);
  if (in_closed || out_closed) {
    return s;  // a closed stream: nothing can be read back
  }
  const bool one_node = si.st_dev == so.st_dev && si.st_ino == so.st_ino;
  // A pipe read and written at once reads its own output, every byte of it.
  if (one_node && s.in_pipe && s.out_pipe) {
    s.verdict = Streams::Verdict::kFeedsInput;
    return s;
  }
  // One socket as both streams is the usual service set-up (the caller
  // accepted a connection and handed it over), whose input comes from the
  // peer; only a socket whose peer is itself reads back what it sends.
  if (one_node && s.in_socket && S_ISSOCK(so.st_mode)) {
    const int looped = connected_to_itself(in);
    if (looped < 0) {
      return unchecked(s, "standard input's peer", errno);
    }
    if (looped > 0) {
      s.verdict = Streams::Verdict::kFeedsInput;
    }
    return s;
  }
  const bool one_file = S_ISREG(si.st_mode) && S_ISREG(so.st_mode) && one_node;
  // Two nodes of one device are one device.
  const bool one_device = S_ISBLK(si.st_mode) && S_ISBLK(so.st_mode) && si.st_rdev == so.st_rdev;
  if (!one_file && !one_device) {
    return s;
  }
  // Whether input is left to read is not asked: a reported size can be
  // smaller than what a read returns (procfs, sysfs, some FUSE file
  // systems), so only where output stands against input is trusted.
  const off_t in_pos = lseek(in, 0, SEEK_CUR);
  if (in_pos < 0) {
    return unchecked(s, "standard input's position", errno);
  }
  const int out_flags = fcntl(out, F_GETFL);
  if (out_flags < 0) {
    return unchecked(s, "standard output's flags", errno);
  }
  if ((out_flags & O_APPEND) != 0) {
    s.verdict = Streams::Verdict::kFeedsInput;
    return s;
  }
  const off_t out_pos = lseek(out, 0, SEEK_CUR);
  if (out_pos < 0) {
    return unchecked(s, "standard output's position", errno);
  }
  // Output ahead of input overwrites bytes before they are read; one shared
  // position makes every write land on bytes not read yet.
  if (out_pos > in_pos || (out_pos == in_pos && share_position(in, out, in_pos))) {
    s.verdict = Streams::Verdict::kFeedsInput;
  }
  return s;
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

void report_unchecked(const char* what, int err) noexcept {
  write_line({"spacequote: cannot check ", what, ": ", strerror(err)});
}

}  // namespace spacequote
