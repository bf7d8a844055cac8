// SPDX-License-Identifier: MIT
#include "same_stream.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spacequote {
namespace {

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

// Whether stream fd has O_APPEND; 0 for flags read, else the errno.
int read_appends(int fd, bool& appends) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  appends = flags >= 0 && (flags & O_APPEND) != 0;
  return flags >= 0 ? 0 : errno;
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
  // Read once, for the check below and for what confinement lets be set.
  read_appends(in, s.in_appends);
  const int out_flags_err = read_appends(out, s.out_appends);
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
  if (out_flags_err != 0) {
    return unchecked(s, "standard output's flags", out_flags_err);
  }
  if (s.out_appends) {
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

}  // namespace spacequote
