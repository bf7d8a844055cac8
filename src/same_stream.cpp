// SPDX-License-Identifier: MIT
#include "same_stream.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>

#include "block_device.h"
#include "messages.h"

namespace spacequote {
namespace {

namespace msg = messages;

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

// A socket's type (SO_TYPE): 0 with type set, or the errno.
int socket_type(int fd, int& type) noexcept {
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? 0 : errno;
}

// Whether a socket's messages can be longer than what one read takes: a
// datagram or seqpacket socket, or one whose type the kernel will not tell
// (type_err), which is then treated as one.
bool carries_messages(int type_err, int type) noexcept {
  return type_err != 0 || type == SOCK_DGRAM || type == SOCK_SEQPACKET;
}

Streams unchecked(Streams s, msg::Unchecked what, int err) noexcept {
  s.verdict = Streams::Verdict::kUnchecked;
  s.unchecked = what;
  s.err = err;
  return s;
}

Streams feeds_input(Streams s, msg::Refusal why) noexcept {
  s.verdict = Streams::Verdict::kFeedsInput;
  s.why = why;
  return s;
}

// Where a socket sends and receives, by what decides it: the family, and
// for IP the port and the address, an IPv4 address mapped into IPv6 taken
// as IPv4. The flow label, the scope and any padding are left out: the
// kernel reports a flow label in the peer's address alone.
struct Endpoint {
  sa_family_t family = AF_UNSPEC;
  in_port_t port = 0;
  unsigned char addr[16] = {};
};

Endpoint endpoint_of(const sockaddr_storage& a) noexcept {
  Endpoint e;
  e.family = a.ss_family;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    e.port = v4.sin_port;
    memcpy(e.addr, &v4.sin_addr, sizeof v4.sin_addr);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    e.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      e.family = AF_INET;
      memcpy(e.addr, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      memcpy(e.addr, &v6.sin6_addr, sizeof v6.sin6_addr);
    }
  }
  return e;
}

// Whether two addresses the kernel reported name one place. A UNIX name is
// compared over its whole length, so that an abstract name is never taken
// for a longer one it begins; another family, byte by byte.
bool same_place(const sockaddr_storage& a, socklen_t a_len, const sockaddr_storage& b, socklen_t b_len) noexcept {
  if (a.ss_family != AF_INET && a.ss_family != AF_INET6) {
    return a.ss_family == b.ss_family && a_len == b_len && memcmp(&a, &b, a_len) == 0;
  }
  const Endpoint x = endpoint_of(a);
  const Endpoint y = endpoint_of(b);
  return x.family == y.family && x.port == y.port && memcmp(x.addr, y.addr, sizeof x.addr) == 0;
}

// Whether an address getsockname(2) or getpeername(2) answered with is one
// the kernel wrote: a filter can answer success and write nothing, which
// leaves no family (AF_UNSPEC, the kernel's never) or the length asked.
bool written(const sockaddr_storage& a, socklen_t len) noexcept {
  return a.ss_family != AF_UNSPEC && len >= sizeof(sa_family_t) && len < sizeof a;
}

// For one socket that is both standard streams: 1 if it is connected to
// itself (its own address is its peer's), so that what is written comes
// back as input; 0 if not; -1 with errno set if that cannot be told. Only
// a peer tells where writes go: a socket without one (ENOTCONN, as a TCP
// connection still in SYN_SENT is), and a raw or packet socket, whose peer
// the kernel does not report, cannot be told. An unnamed UNIX socket, one
// end of a socketpair(2), has its peer at the other end.
int connected_to_itself(int fd, int type_err, int type) noexcept {
  if (type_err != 0) {
    errno = type_err;
    return -1;
  }
  sockaddr_storage self{};
  sockaddr_storage peer{};
  socklen_t self_len = sizeof self;
  socklen_t peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
    return -1;
  }
  if (!written(self, self_len)) {
    errno = EBADMSG;
    return -1;
  }
  if (type == SOCK_RAW || type == SOCK_PACKET || self.ss_family == AF_PACKET) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return -1;
  }
  if (!written(peer, peer_len)) {
    errno = EBADMSG;
    return -1;
  }
  // A UNIX stream or seqpacket socket is connected to another, never to
  // itself: its name and its peer's can be one path (a client bound to the
  // path its server was bound to, the server's moved) and tell nothing.
  if (self.ss_family == AF_UNIX && (type == SOCK_STREAM || type == SOCK_SEQPACKET)) {
    return 0;
  }
  const bool unnamed = self.ss_family == AF_UNIX && self_len <= sizeof(sa_family_t);
  return !unnamed && same_place(self, self_len, peer, peer_len) ? 1 : 0;
}

// UNIX 98 pty slaves have majors 136 to 143, their number spread over the
// minors; every master is opened from a ptmx node, 5:2.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;

bool is_ptmx(const struct stat& st) noexcept {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
}

// A character device as the terminal it is: /dev/tty (5:0) and
// /dev/console (5:1) stand for another, whose device TIOCGDEV tells, and
// then the node's own device says nothing of it.
struct Terminal {
  dev_t rdev = 0;
  // Every devpts instance numbers its slaves 136:N; the instance a slave
  // belongs to is its node's device, known where the slave was opened as
  // itself.
  bool instance_known = false;
  dev_t instance = 0;
};

// The terminal of character device fd: 0 with t set, or the errno.
int terminal_of(int fd, const struct stat& st, Terminal& t) noexcept {
  t = {st.st_rdev, true, st.st_dev};
  if (major(st.st_rdev) != 5 || minor(st.st_rdev) > 1) {
    return 0;
  }
  // The kernel's 32-bit encoding, 12 bits of major and 20 of minor, which
  // the C library's major() and minor() read as the low half of a dev_t.
  unsigned real = 0;
  if (ioctl(fd, TIOCGDEV, &real) != 0) {
    return errno;
  }
  t = {makedev(major(real), minor(real)), false, 0};
  return 0;
}

bool is_pty_slave(const Terminal& t) noexcept {
  return major(t.rdev) >= kPtySlaveMajor && major(t.rdev) < kPtySlaveMajor + kPtySlaveMajors;
}

// Whether master, a ptmx open, is the master of the pty whose slave is
// slave: 1, 0, or -1 with errno set if that cannot be told. Its number
// (TIOCGPTN) is its slave's in its own devpts instance; where the numbers
// match, the instance is told by the slave's node, opened from the master
// as a path alone (TIOCGPTPEER with O_PATH: no open of the terminal, so no
// hangup when it closes), unless the slave's instance is not known, as
// through /dev/tty: then the matching number decides.
int masters(int master, const Terminal& slave) noexcept {
  unsigned number = 0;
  if (ioctl(master, TIOCGPTN, &number) != 0) {
    return -1;
  }
  const unsigned slave_number = (major(slave.rdev) - kPtySlaveMajor) * 256 + minor(slave.rdev);
  if (number != slave_number) {
    return 0;
  }
  if (!slave.instance_known) {
    return 1;
  }
  const int peer = ioctl(master, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC);
  if (peer < 0) {
    return -1;
  }
  struct stat own {};
  const bool seen = fstat(peer, &own) == 0;
  const int err = errno;
  close(peer);
  if (!seen) {
    errno = err;
    return -1;
  }
  return own.st_dev == slave.instance && own.st_rdev == slave.rdev ? 1 : 0;
}

// Where the bytes of stream fd, a regular file or block device, lie: 0 with
// where set, or the errno with what set to what could not be told.
int place_of(int fd, const struct stat& st, bool input, Extent& where, msg::Unchecked& what) noexcept {
  if (S_ISREG(st.st_mode)) {
    where = whole_file(st.st_dev, st.st_ino);
    return 0;
  }
  ChainLink link = ChainLink::kDisk;
  const int err = resolve_block_device(fd, st.st_rdev, where, link);
  what = msg::of(link == ChainLink::kDisk ? msg::kDisk : msg::kBackingFile, input);
  return err;
}

// Whether stream fd has O_APPEND, and with direct, whether it has O_DIRECT
// or cannot tell; 0 for flags read, else the errno.
int read_flags(int fd, bool& appends, bool* direct = nullptr) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  appends = flags >= 0 && (flags & O_APPEND) != 0;
  if (direct != nullptr) {
    *direct = flags < 0 || (flags & O_DIRECT) != 0;
  }
  return flags >= 0 ? 0 : errno;
}

// What is known of the two streams, both open, once they have been looked
// at: what the judge of each kind of pair below decides on.
struct Pair {
  int in;
  int out;
  struct stat si;
  struct stat so;
  // kcmp(2) of the two: 0 one open file description, more two, less no
  // answer (kcmp(2) missing, refused or failing).
  long opens;
  int in_type_err;  // standard input's socket type, if it is one
  int in_type;
  int out_flags_err;  // standard output's flags could not be read
  bool out_appends;
};

bool one_open(const Pair& p) noexcept { return p.opens == 0; }

// One node, as kcmp(2) or, where it gives no answer, the device and inode
// numbers tell.
bool one_node(const Pair& p) noexcept {
  return one_open(p) || (p.si.st_dev == p.so.st_dev && p.si.st_ino == p.so.st_ino);
}

// A judge's answer for one kind of pair: kSafe for a pair not of its kind
// too.
struct Finding {
  Streams::Verdict verdict = Streams::Verdict::kSafe;
  msg::Refusal why{};          // kFeedsInput
  msg::Unchecked unchecked{};  // kUnchecked: what was not told, and err why
  int err = 0;
};

Finding feeds(msg::Refusal why) noexcept { return {Streams::Verdict::kFeedsInput, why, {}, 0}; }
Finding cannot_check(msg::Unchecked what, int err) noexcept { return {Streams::Verdict::kUnchecked, {}, what, err}; }

// Whether a stream has a position that an open file description keeps: a
// regular file or a block device.
bool positioned(const struct stat& st) noexcept { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// A position that changed while the probe below looked at it: the answer
// it would give is one reading's, which another process can have made.
constexpr int kPositionMoved = EAGAIN;

// Whether in and out, two seekable streams that kcmp(2) does not call one
// open, share one open file description, and so one position: output's is
// moved one byte from wherever it stands and input's read, then output's
// is put back and input's read again. The moves are relative (SEEK_CUR),
// so that each also reads where output stood: every position is read at
// least twice, and one that another process moves between two readings
// (it shares the open file, or seeks through /proc/PID/fd) is seen rather
// than believed. Output is the one moved: a reader sharing standard
// input's open file never sees it move, and a refused run leaves it where
// it was. Back where input stands past 0, on otherwise, and the other way
// where that fails: a disk's position cannot pass its end nor a file's go
// below 0. A put-back that fails leaves output a byte off, so refuses.
Finding probe_shared_position(int in, int out) noexcept {
  const off_t in_pos = lseek(in, 0, SEEK_CUR);
  if (in_pos < 0) {
    return cannot_check(msg::kPosition.input, errno);
  }
  off_t step = in_pos > 0 ? -1 : 1;
  off_t moved = lseek(out, step, SEEK_CUR);
  if (moved < 0) {
    const int err = errno;
    step = -step;
    moved = lseek(out, step, SEEK_CUR);
    if (moved < 0) {
      return cannot_check(msg::kPosition.output, err);
    }
  }
  const off_t out_pos = moved - step;
  const off_t in_seen = lseek(in, 0, SEEK_CUR);
  const int in_seen_err = errno;
  const off_t back = lseek(out, -step, SEEK_CUR);
  const int back_err = errno;
  const off_t in_again = lseek(in, 0, SEEK_CUR);
  if (in_seen < 0) {
    return cannot_check(msg::kPosition.input, in_seen_err);
  }
  if (in_seen != in_pos && in_seen == moved) {
    return feeds(msg::kInputIsOutput);  // input moved with output
  }
  if (back < 0) {
    return cannot_check(msg::kPosition.output, back_err);
  }
  if (in_again < 0) {
    return cannot_check(msg::kPosition.input, errno);
  }
  if (in_seen != in_pos || in_again != in_pos) {
    return cannot_check(msg::kPosition.input, kPositionMoved);
  }
  if (back != out_pos) {
    return cannot_check(msg::kPosition.output, kPositionMoved);
  }
  return {};
}

// Character devices whose one open on both ends reads nothing it wrote,
// though each takes a seek: null, zero, full, random and urandom (1:3,
// 1:5, 1:7, 1:8, 1:9).
bool never_reads_back(dev_t rdev) noexcept {
  if (major(rdev) != 1) {
    return false;
  }
  const unsigned m = minor(rdev);
  return m == 3 || m == 5 || m == 7 || m == 8 || m == 9;
}

// Terminals (the virtual consoles and serial lines of major 4, /dev/tty,
// /dev/console and ptmx of major 5, pty slaves) are judged with their
// masters below; one terminal on both ends is an interactive shell's.
bool is_terminal(dev_t rdev) noexcept {
  const unsigned m = major(rdev);
  return m == 4 || m == 5 || (m >= kPtySlaveMajor && m < kPtySlaveMajor + kPtySlaveMajors);
}

// One character device on both ends: where it keeps a position (/dev/vcsN,
// /dev/mtdN, /dev/mem), one open's every write lands on bytes not read
// yet, as with one open of a file, told the same way. A device without a
// position answers lseek(2) with ESPIPE and keeps its kind's rule; any
// other failure leaves it untold. One open is one node: of one file
// system's device and one device number.
Finding judge_one_device(const Pair& p) noexcept {
  if (never_reads_back(p.si.st_rdev) || is_terminal(p.si.st_rdev)) {
    return {};
  }
  if (!one_open(p) && (p.si.st_rdev != p.so.st_rdev || p.si.st_dev != p.so.st_dev)) {
    return {};
  }
  if (lseek(p.in, 0, SEEK_CUR) < 0) {
    return errno == ESPIPE ? Finding{} : cannot_check(msg::kPosition.input, errno);
  }
  return one_open(p) ? feeds(msg::kInputIsOutput) : probe_shared_position(p.in, p.out);
}

// A file or disk on both ends through one open file description: one
// position, so every write lands on bytes not read yet. kcmp(2) tells one
// open; where it gives no answer, or says two opens, which a seccomp
// supervisor that emulates it can make up, the moved position tells,
// whatever numbers the streams report: a file system can make those up.
// But one open is one file, so both fstat(2) calls give its file system's
// device, which the kernel sets and no file system can: streams of two
// devices need no position, and a stream that cannot seek (a FUSE file
// opened non-seekable, tracefs' trace_pipe) runs against a file elsewhere.
Finding judge_one_open(const Pair& p) noexcept {
  if (S_ISCHR(p.si.st_mode) && S_ISCHR(p.so.st_mode)) {
    return judge_one_device(p);
  }
  if (!positioned(p.si) || !positioned(p.so)) {
    return {};
  }
  if (one_open(p)) {
    return feeds(msg::kInputIsOutput);
  }
  // One open file description is one inode, whose device fstat(2) gives
  // both streams alike and no file system sets, as it does its kind and a
  // device node's number: two of either are two opens, and a disk that
  // cannot move a byte (a zero-byte one) is not probed.
  if (p.si.st_dev != p.so.st_dev || S_ISBLK(p.si.st_mode) != S_ISBLK(p.so.st_mode) ||
      (S_ISBLK(p.si.st_mode) && p.si.st_rdev != p.so.st_rdev)) {
    return {};
  }
  return probe_shared_position(p.in, p.out);
}

// A regular file or block device on both ends, two opens. Two opens over
// the same bytes of one file or disk (two nodes of one device, partitions
// and loop devices down to what holds them) are judged by where they stand
// on it: output at or behind input, or past every byte input reaches, is
// the in-place idiom; output ahead of it, or appending, feeds input.
Finding judge_files_and_disks(const Pair& p) noexcept {
  const struct stat& si = p.si;
  const struct stat& so = p.so;
  if (!positioned(si) || !positioned(so)) {
    return {};
  }
  Extent in_place;
  Extent out_place;
  if (S_ISBLK(si.st_mode) && S_ISBLK(so.st_mode) && si.st_rdev == so.st_rdev) {
    in_place = out_place = whole_disk(si.st_rdev);  // one device: the same bytes, whatever holds them
  } else if (S_ISREG(si.st_mode) && S_ISREG(so.st_mode)) {
    if (!one_node(p)) {
      return {};
    }
    in_place = out_place = whole_file(si.st_dev, si.st_ino);
  } else {
    // A disk against a file holds it only through a chain that can stand
    // on a file; any other is told apart without sysfs.
    if (S_ISREG(si.st_mode) != S_ISREG(so.st_mode) &&
        !may_stand_on_file(S_ISBLK(si.st_mode) ? si.st_rdev : so.st_rdev)) {
      return {};
    }
    msg::Unchecked what{};
    if (const int err = place_of(p.in, si, true, in_place, what); err != 0) {
      return cannot_check(what, err);
    }
    if (const int err = place_of(p.out, so, false, out_place, what); err != 0) {
      return cannot_check(what, err);
    }
    if (!same_holder(in_place, out_place)) {
      return {};
    }
  }
  // Whether input is left to read is not asked: a reported size can be
  // smaller than what a read returns (procfs, sysfs, some FUSE file
  // systems), so only where output stands against input is trusted, and
  // where the devices end on what holds them, which the kernel tells.
  const off_t in_pos = lseek(p.in, 0, SEEK_CUR);
  if (in_pos < 0) {
    return cannot_check(msg::kPosition.input, errno);
  }
  if (p.out_flags_err != 0) {
    return cannot_check(msg::kOutputFlags, p.out_flags_err);
  }
  if (p.out_appends) {
    return feeds(msg::kInputIsOutput);
  }
  const off_t out_pos = lseek(p.out, 0, SEEK_CUR);
  if (out_pos < 0) {
    return cannot_check(msg::kPosition.output, errno);
  }
  // Output ahead of input overwrites bytes before they are read.
  const std::uint64_t in_at = byte_at(in_place, in_pos);
  const std::uint64_t out_at = byte_at(out_place, out_pos);
  if (out_at >= in_place.end) {
    return {};  // past every byte input reaches
  }
  if (out_at > in_at) {
    return feeds(msg::kInputIsOutput);
  }
  return {};
}

// The pipe of FIFO fd set to a size unlike size, its present one: smaller
// first, since a larger one counts against the user's pipe page budget
// (past it, the kernel refuses to grow a pipe without CAP_SYS_RESOURCE),
// then larger, where the pipe holds more than the smaller size takes (the
// kernel answers EBUSY) or is one page already, so that the smaller size
// comes back as the present one; where that is refused too (a full pipe
// of a user past the budget), untold. The new size, or -1 with errno set.
int resize_pipe(int fd, int size) noexcept {
  const int smaller = fcntl(fd, F_SETPIPE_SZ, size / 2);
  if (smaller >= 0 && smaller != size) {
    return smaller;
  }
  if (size > INT_MAX / 2) {
    errno = smaller < 0 ? errno : EINVAL;  // one page, and no larger size either
    return -1;
  }
  const int larger = fcntl(fd, F_SETPIPE_SZ, 2 * size);
  if (larger == size) {
    errno = EINVAL;
    return -1;
  }
  return larger;
}

// A pipe size that changed while the probe below looked at it.
constexpr int kPipeResized = EAGAIN;

// Whether two opens of FIFO nodes are of one pipe, told by a size, which
// is the pipe's own: standard input's is set unlike both and read on
// standard output right after, which decides; input's is read again, and
// output's, so that a pipe another process resizes meanwhile is untold
// rather than believed. Input's size is then put back, which decides
// nothing: a put-back refused (EBUSY, a producer having filled the grown
// pipe; EPERM, past the user's budget) leaves one pipe of a size it could
// have had, larger for long input anyway. A size that cannot be read or
// set leaves it untold.
Finding one_pipe_by_size(int in, int out) noexcept {
  const int size = fcntl(in, F_GETPIPE_SZ);
  if (size < 0) {
    return cannot_check(msg::kPipe.input, errno);
  }
  const int out_size = fcntl(out, F_GETPIPE_SZ);
  if (out_size < 0) {
    return cannot_check(msg::kPipe.output, errno);
  }
  if (out_size != size) {
    // One pipe has one size, unless another process resized it between
    // the two readings.
    const int in_again = fcntl(in, F_GETPIPE_SZ);
    if (in_again != size) {
      return cannot_check(msg::kPipe.input, in_again < 0 ? errno : kPipeResized);
    }
    return {};
  }
  const int set = resize_pipe(in, size);
  if (set < 0) {
    return cannot_check(msg::kPipe.input, errno);
  }
  const int seen = fcntl(out, F_GETPIPE_SZ);
  const int seen_err = errno;
  const int in_now = fcntl(in, F_GETPIPE_SZ);
  const int in_now_err = errno;
  const int seen_again = fcntl(out, F_GETPIPE_SZ);
  const int seen_again_err = errno;
  fcntl(in, F_SETPIPE_SZ, size);
  if (seen < 0) {
    return cannot_check(msg::kPipe.output, seen_err);
  }
  if (in_now != set) {
    return cannot_check(msg::kPipe.input, in_now < 0 ? in_now_err : kPipeResized);
  }
  if (seen_again != seen) {
    return cannot_check(msg::kPipe.output, seen_again < 0 ? seen_again_err : kPipeResized);
  }
  return seen == set ? feeds(msg::kOnePipe) : Finding{};
}

// A pipe or FIFO on both ends: one pipe read and written at once reads its
// own output, every byte of it. One open, or one node by its numbers, is
// one pipe. Numbers that differ are believed of the kernel's own pipe file
// system alone, where every anonymous pipe is and no FIFO node's pipe is.
// Two FIFO nodes' numbers come from their file system, which can make
// them up, and one node is one pipe however many opens kcmp(2) counts: the
// pipe's size tells.
Finding judge_pipes(const Pair& p) noexcept {
  if (!S_ISFIFO(p.si.st_mode) || !S_ISFIFO(p.so.st_mode)) {
    return {};
  }
  if (one_node(p)) {
    return feeds(msg::kOnePipe);
  }
  for (const auto& [fd, what] : {std::pair{p.in, msg::kPipe.input}, std::pair{p.out, msg::kPipe.output}}) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) {
      return cannot_check(what, errno);
    }
    if (fs.f_type == PIPEFS_MAGIC) {
      return {};
    }
  }
  return one_pipe_by_size(p.in, p.out);
}

// A socket on both ends. One socket as both streams is the usual service
// set-up (the caller accepted a connection and handed it over), whose input
// comes from the peer; only a socket whose peer is itself reads back what
// it sends.
Finding judge_sockets(const Pair& p) noexcept {
  if (!S_ISSOCK(p.si.st_mode) || !S_ISSOCK(p.so.st_mode) || !one_node(p)) {
    return {};
  }
  const int looped = connected_to_itself(p.in, p.in_type_err, p.in_type);
  if (looped < 0) {
    return cannot_check(msg::kPeer.input, errno);
  }
  return looped > 0 ? feeds(msg::kOneSocket) : Finding{};
}

// ---- Two sockets --------------------------------------------------------------

// A socket's own address (getsockname(2)) or its peer's (getpeername(2)).
struct Address {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
};

// The address of fd, its own or its peer's: 0, or the errno (EBADMSG: not
// written).
int address_of(int fd, bool peer, Address& a) noexcept {
  auto* at = reinterpret_cast<sockaddr*>(&a.at);
  if ((peer ? getpeername(fd, at, &a.len) : getsockname(fd, at, &a.len)) != 0) {
    return errno;
  }
  return written(a.at, a.len) ? 0 : EBADMSG;
}

// The network namespace of socket fd, by its cookie (SO_NETNS_COOKIE): 0
// with cookie set, or the errno. The kernel's cookies start at 1: a 0 is
// a success a filter answered, writing nothing (EBADMSG).
int network_of(int fd, std::uint64_t& cookie) noexcept {
  cookie = 0;
  socklen_t len = sizeof cookie;
  if (getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) {
    return errno;
  }
  return len == sizeof cookie && cookie != 0 ? 0 : EBADMSG;
}

// One question to the kernel over a netlink socket of its own, made for it
// and closed after: the answer of the kernel (port 0) to request, which is
// sequence number 1, in reply. Its length, or -1 with errno set; an error
// the kernel answers is the errno. Where about (-1: none) is given, the
// question is about that socket's network, and is asked only in it: a
// socket handed in from another network namespace has its routes there,
// and the program's own would tell of another network (EXDEV).
ssize_t ask_kernel(int protocol, nlmsghdr& request, void* reply, std::size_t size, int about = -1) noexcept {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return -1;
  }
  if (about >= 0) {
    std::uint64_t ours = 0;
    std::uint64_t theirs = 0;
    int err = network_of(fd, ours);
    err = err != 0 ? err : network_of(about, theirs);
    if (err != 0 || ours != theirs) {
      close(fd);
      errno = err != 0 ? err : EXDEV;
      return -1;
    }
  }
  request.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = sendto(fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (n == static_cast<ssize_t>(request.nlmsg_len)) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    do {
      n = recvfrom(fd, reply, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (n >= 0 && from.nl_pid != 0);  // from the kernel alone
  } else if (n >= 0) {
    errno = EMSGSIZE;
    n = -1;
  }
  const int err = errno;
  close(fd);
  const auto* h = static_cast<const nlmsghdr*>(reply);
  if (n < 0) {
    errno = err;
    return -1;
  }
  if (static_cast<std::size_t>(n) > size || !NLMSG_OK(h, static_cast<std::size_t>(n)) || h->nlmsg_seq != 1) {
    errno = EBADMSG;
    return -1;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EBADMSG;
    return -1;
  }
  return n;
}

// The inode of the peer of the UNIX socket numbered ino, as sock_diag
// tells (UDIAG_SHOW_PEER): 0 with peer set (0: none), or the errno.
int unix_peer_of(ino_t ino, std::uint32_t& peer) noexcept {
  if (ino > UINT32_MAX) {
    return EOVERFLOW;
  }
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } request{};
  request.h = {sizeof request, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 0, 0};
  request.r.sdiag_family = AF_UNIX;
  request.r.udiag_states = ~0U;
  request.r.udiag_ino = static_cast<std::uint32_t>(ino);
  request.r.udiag_show = UDIAG_SHOW_PEER;
  request.r.udiag_cookie[0] = request.r.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) unsigned char reply[1024] = {};
  if (ask_kernel(NETLINK_SOCK_DIAG, request.h, reply, sizeof reply) < 0) {
    return errno;
  }
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof *m) || m->udiag_ino != ino) {
    return EBADMSG;
  }
  peer = 0;
  auto left = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) == sizeof peer) {
      memcpy(&peer, RTA_DATA(a), sizeof peer);
    }
  }
  return 0;
}

// Whether what output sends to address e stays on this machine, as the kernel
// routes it (RTM_GETROUTE): anything but a route to elsewhere, a local
// address, broadcast or multicast alike, counts. 0 with local set, or the
// errno.
int stays_here(int out, const Endpoint& e, std::uint32_t scope, bool& local) noexcept {
  struct {
    nlmsghdr h;
    rtmsg r;
    unsigned char attrs[RTA_SPACE(16) + RTA_SPACE(sizeof(int))];
  } request{};
  const std::size_t len = e.family == AF_INET ? 4 : 16;
  request.h = {NLMSG_LENGTH(sizeof request.r), RTM_GETROUTE, NLM_F_REQUEST, 0, 0};
  request.r.rtm_family = static_cast<unsigned char>(e.family);
  request.r.rtm_dst_len = static_cast<unsigned char>(8 * len);
  const auto add = [&](unsigned short type, const void* data, std::size_t size) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&request) + NLMSG_ALIGN(request.h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(a), data, size);
    request.h.nlmsg_len = NLMSG_ALIGN(request.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  };
  add(RTA_DST, e.addr, len);
  if (scope != 0) {
    add(RTA_OIF, &scope, sizeof scope);  // a link-local address is one link's
  }
  alignas(nlmsghdr) unsigned char reply[4096] = {};
  if (ask_kernel(NETLINK_ROUTE, request.h, reply, sizeof reply, out) < 0) {
    return errno;
  }
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return EBADMSG;
  }
  local = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type != RTN_UNICAST;
  return 0;
}

// Whether a datagram sent to peer reaches input, bound to the wildcard
// address at own: the port alike, and the family one that own takes (an
// IPv6 wildcard takes IPv4 too unless IPV6_V6ONLY). 0 with reaches set, or
// the errno with what set to the stream it is of.
int reaches_wildcard(int in, int out, const Address& own, const Address& peer, bool& reaches,
                     msg::Unchecked& what) noexcept {
  reaches = false;
  const Endpoint in_e = endpoint_of(own.at);
  const Endpoint to = endpoint_of(peer.at);
  constexpr unsigned char kAny[16] = {};
  const auto ip = [](const Endpoint& e) { return e.family == AF_INET || e.family == AF_INET6; };
  if (!ip(in_e) || !ip(to) || memcmp(in_e.addr, kAny, sizeof kAny) != 0 || in_e.port != to.port ||
      (in_e.family == AF_INET && to.family == AF_INET6)) {
    return 0;
  }
  if (in_e.family == AF_INET6 && to.family == AF_INET) {
    int v6only = 0;
    socklen_t len = sizeof v6only;
    if (getsockopt(in, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0) {
      what = msg::kPeer.input;
      return errno;
    }
    if (v6only != 0) {
      return 0;
    }
  }
  what = msg::kPeer.output;
  const std::uint32_t scope =
      peer.at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(peer.at).sin6_scope_id : 0;
  return stays_here(out, to, scope, reaches);
}

// How two names of UNIX sockets compare: one socket has one name, so names
// that differ are two sockets; two unnamed ones tell nothing, nor do two
// alike (a path can be bound again once its socket is moved).
enum class Names { kDiffer, kAlike, kUntold };
Names compare_names(const Address& a, const Address& b) noexcept {
  const bool named = a.len > sizeof(sa_family_t) || b.len > sizeof(sa_family_t);
  if (!named) {
    return Names::kUntold;
  }
  return same_place(a.at, a.len, b.at, b.len) ? Names::kAlike : Names::kDiffer;
}

// Two UNIX sockets: output's peer is input, and for a connection input's
// peer is output, by their inodes, as sock_diag tells. Where it does not,
// their names tell where they differ; names alike are taken as one loop
// (the rule for one socket), two unnamed ends cannot be told.
Finding judge_unix_pair(const Pair& p, bool connection, const Address& in_own, const Address& out_own,
                        const Address& out_peer) noexcept {
  std::uint32_t out_peer_ino = 0;
  std::uint32_t in_peer_ino = 0;
  int err = unix_peer_of(p.so.st_ino, out_peer_ino);
  if (err == 0 && connection && out_peer_ino == p.si.st_ino) {
    err = unix_peer_of(p.si.st_ino, in_peer_ino);
  }
  if (err == 0) {
    const bool wired = out_peer_ino == p.si.st_ino && (!connection || in_peer_ino == p.so.st_ino);
    return wired ? feeds(msg::kConnectedToInput) : Finding{};
  }
  Names seen = compare_names(out_peer, in_own);
  if (seen != Names::kDiffer && connection) {
    Address in_peer;
    if (address_of(p.in, true, in_peer) != 0) {
      return cannot_check(msg::kPeer.input, errno);
    }
    const Names back = compare_names(in_peer, out_own);
    seen = back == Names::kAlike ? seen : back;  // a difference tells, else what is untold stays so
  }
  if (seen == Names::kUntold) {
    return cannot_check(msg::kPeer.input, err);
  }
  return seen == Names::kAlike ? feeds(msg::kConnectedToInput) : Finding{};
}

// Two sockets, one on each end, wired to each other: what output sends
// arrives at input, and the run reads back its own output. A datagram goes
// to output's peer, which is input where it is input's own address, or
// where input is bound to the wildcard address at that port and the peer
// is this machine; a connection's two ends are each other's peer. An
// input that sees all traffic (raw, packet) cannot be told.
Finding judge_two_sockets(const Pair& p) noexcept {
  // A socket's numbers are sockfs's, the kernel's own, and told here alone:
  // kcmp's "one open", which a filter can make up, is not let hide two.
  if (!S_ISSOCK(p.si.st_mode) || !S_ISSOCK(p.so.st_mode) ||
      (p.si.st_dev == p.so.st_dev && p.si.st_ino == p.so.st_ino)) {
    return {};
  }
  int out_type = 0;
  if (p.in_type_err != 0) {
    return cannot_check(msg::kPeer.input, p.in_type_err);
  }
  if (const int err = socket_type(p.out, out_type); err != 0) {
    return cannot_check(msg::kPeer.output, err);
  }
  Address in_own;
  Address out_own;
  Address out_peer;
  if (const int err = address_of(p.in, false, in_own); err != 0) {
    return cannot_check(msg::kPeer.input, err);
  }
  if (p.in_type == SOCK_RAW || p.in_type == SOCK_PACKET || in_own.at.ss_family == AF_PACKET) {
    return cannot_check(msg::kPeer.input, EOPNOTSUPP);
  }
  if (const int err = address_of(p.out, false, out_own); err != 0) {
    return cannot_check(msg::kPeer.output, err);
  }
  // Without a peer (ENOTCONN), which a filter can say too, where writes go
  // is not told.
  if (const int err = address_of(p.out, true, out_peer); err != 0) {
    return cannot_check(msg::kPeer.output, err);
  }
  if (p.in_type != out_type) {
    return {};  // a connection or a datagram socket of one kind talks only to its own kind
  }
  const bool connection = out_type == SOCK_STREAM || out_type == SOCK_SEQPACKET;
  if (in_own.at.ss_family == AF_UNIX || out_peer.at.ss_family == AF_UNIX) {
    if (in_own.at.ss_family != out_peer.at.ss_family) {
      return {};
    }
    return judge_unix_pair(p, connection, in_own, out_own, out_peer);
  }
  const bool to_input = same_place(out_peer.at, out_peer.len, in_own.at, in_own.len);
  if (connection) {
    if (!to_input) {
      return {};
    }
    Address in_peer;
    if (const int err = address_of(p.in, true, in_peer); err != 0) {
      return cannot_check(msg::kPeer.input, err);
    }
    return same_place(in_peer.at, in_peer.len, out_own.at, out_own.len) ? feeds(msg::kConnectedToInput) : Finding{};
  }
  if (to_input) {
    return feeds(msg::kConnectedToInput);
  }
  bool reaches = false;
  msg::Unchecked what{};
  if (const int err = reaches_wildcard(p.in, p.out, in_own, out_peer, reaches, what); err != 0) {
    return cannot_check(what, err);
  }
  return reaches ? feeds(msg::kConnectedToInput) : Finding{};
}

// A pty's slave on one end and its master on the other: what is written to
// one is read from the other. One terminal on both ends, an interactive
// shell's, reads what its user types.
Finding judge_terminals(const Pair& p) noexcept {
  if (!S_ISCHR(p.si.st_mode) || !S_ISCHR(p.so.st_mode) || (!is_ptmx(p.si) && !is_ptmx(p.so))) {
    return {};
  }
  Terminal in_terminal;
  Terminal out_terminal;
  if (const int err = terminal_of(p.in, p.si, in_terminal); err != 0) {
    return cannot_check(msg::kTerminal.input, err);
  }
  if (const int err = terminal_of(p.out, p.so, out_terminal); err != 0) {
    return cannot_check(msg::kTerminal.output, err);
  }
  for (const auto& [slave, master, master_fd, what] : {std::tuple{&in_terminal, &p.so, p.out, msg::kTerminal.output},
                                                       std::tuple{&out_terminal, &p.si, p.in, msg::kTerminal.input}}) {
    if (is_pty_slave(*slave) && is_ptmx(*master)) {
      const int own = masters(master_fd, *slave);
      if (own < 0) {
        return cannot_check(what, errno);
      }
      if (own > 0) {
        return feeds(msg::kOneTerminal);
      }
    }
  }
  return {};
}

}  // namespace

Streams check_streams(int in, int out) noexcept {
  Streams s;
  struct stat si {};
  struct stat so {};
  const int in_err = stat_stream(in, si, s.in_closed);
  if (in_err != 0 && !s.in_closed) {
    return unchecked(s, msg::kType.input, in_err);
  }
  const int out_err = stat_stream(out, so, s.out_closed);
  if (out_err != 0 && !s.out_closed) {
    return unchecked(s, msg::kType.output, out_err);
  }
  int in_type = 0;
  int out_type = 0;
  const int in_type_err = !s.in_closed && S_ISSOCK(si.st_mode) ? socket_type(in, in_type) : 0;
  const int out_type_err = !s.out_closed && S_ISSOCK(so.st_mode) ? socket_type(out, out_type) : 0;
  s.in_pipe = !s.in_closed && S_ISFIFO(si.st_mode);
  s.out_pipe = !s.out_closed && S_ISFIFO(so.st_mode);
  s.in_socket = !s.in_closed && S_ISSOCK(si.st_mode);
  s.in_messages = s.in_socket && carries_messages(in_type_err, in_type);
  s.out_messages = !s.out_closed && S_ISSOCK(so.st_mode) && carries_messages(out_type_err, out_type);
  if (s.in_closed || s.out_closed) {
    return s;  // a closed stream is never read or written
  }
  // Read once, for the judges, for what confinement lets be set and for
  // where blocks are read.
  read_flags(in, s.in_appends, &s.in_direct);
  const int out_flags_err = read_flags(out, s.out_appends);
  // One open file description on both ends is told by the kernel, which
  // trusts no number a file system reports.
  const pid_t self = getpid();
  const long opens = syscall(SYS_kcmp, self, self, KCMP_FILE, in, out);
  const Pair pair{in, out, si, so, opens, in_type_err, in_type, out_flags_err, s.out_appends};
  // Each kind of pair has its judge; a pair is of one kind at most, and the
  // first judge that does not find it safe decides.
  for (const auto judge :
       {judge_one_open, judge_files_and_disks, judge_pipes, judge_sockets, judge_two_sockets, judge_terminals}) {
    const Finding f = judge(pair);
    if (f.verdict == Streams::Verdict::kFeedsInput) {
      return feeds_input(s, f.why);
    }
    if (f.verdict == Streams::Verdict::kUnchecked) {
      return unchecked(s, f.unchecked, f.err);
    }
  }
  return s;
}

}  // namespace spacequote
