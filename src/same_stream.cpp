// SPDX-License-Identifier: MIT
#include "same_stream.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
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
#include <tuple>
#include <utility>

#include "block_device.h"

namespace spacequote {
namespace {

// Whether in and out, both at pos, share one open file description, and
// so one position: out is moved one byte and in watched, then out is put
// back. Where that cannot be done or undone, they count as shared, so that
// the run is refused rather than risked. Output is the one moved: a reader
// sharing standard input's open file never sees it move, and a refused run
// leaves it where it was. Back from pos rather than on where it can be: a
// disk's position cannot pass its end.
bool share_position(int in, int out, off_t pos) noexcept {
  const off_t moved = pos > 0 ? pos - 1 : pos + 1;
  if (lseek(out, moved, SEEK_SET) != moved) {
    return true;
  }
  const off_t seen = lseek(in, 0, SEEK_CUR);
  if (lseek(out, pos, SEEK_SET) != pos) {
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

Streams unchecked(Streams s, const char* what, int err) noexcept {
  s.verdict = Streams::Verdict::kUnchecked;
  s.unchecked = what;
  s.err = err;
  return s;
}

Streams feeds_input(Streams s, const char* why) noexcept {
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
  if (type == SOCK_RAW || type == SOCK_PACKET || self.ss_family == AF_PACKET) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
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
int place_of(int fd, const struct stat& st, bool input, Extent& where, const char*& what) noexcept {
  if (S_ISREG(st.st_mode)) {
    where = whole_file(st.st_dev, st.st_ino);
    return 0;
  }
  ChainLink link = ChainLink::kDisk;
  const int err = resolve_block_device(fd, st.st_rdev, where, link);
  if (link == ChainLink::kDisk) {
    what = input ? "standard input's disk" : "standard output's disk";
  } else {
    what = input ? "standard input's backing file" : "standard output's backing file";
  }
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
  const char* what = nullptr;  // kFeedsInput: why; kUnchecked: what was not told
  int err = 0;
};

Finding feeds(const char* why) noexcept { return {Streams::Verdict::kFeedsInput, why, 0}; }
Finding cannot_check(const char* what, int err) noexcept { return {Streams::Verdict::kUnchecked, what, err}; }

// Whether a stream has a position that an open file description keeps: a
// regular file or a block device.
bool positioned(const struct stat& st) noexcept { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// A file or disk on both ends through one open file description: one
// position, so every write lands on bytes not read yet. kcmp(2) tells one
// open; where it gives no answer, or says two opens, which a seccomp
// supervisor that emulates it can make up, a moved position tells,
// whatever numbers the streams report: a file system can make those up.
Finding judge_one_open(const Pair& p) noexcept {
  if (!positioned(p.si) || !positioned(p.so)) {
    return {};
  }
  if (one_open(p)) {
    return feeds("input file is output file");
  }
  const off_t in_pos = lseek(p.in, 0, SEEK_CUR);
  if (in_pos < 0) {
    return cannot_check("standard input's position", errno);
  }
  const off_t out_pos = lseek(p.out, 0, SEEK_CUR);
  if (out_pos < 0) {
    return cannot_check("standard output's position", errno);
  }
  // One open has one position: two positions are two opens.
  if (in_pos == out_pos && share_position(p.in, p.out, in_pos)) {
    return feeds("input file is output file");
  }
  return {};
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
    const char* what = nullptr;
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
    return cannot_check("standard input's position", errno);
  }
  if (p.out_flags_err != 0) {
    return cannot_check("standard output's flags", p.out_flags_err);
  }
  if (p.out_appends) {
    return feeds("input file is output file");
  }
  const off_t out_pos = lseek(p.out, 0, SEEK_CUR);
  if (out_pos < 0) {
    return cannot_check("standard output's position", errno);
  }
  // Output ahead of input overwrites bytes before they are read.
  const std::uint64_t in_at = byte_at(in_place, in_pos);
  const std::uint64_t out_at = byte_at(out_place, out_pos);
  if (out_at >= in_place.end) {
    return {};  // past every byte input reaches
  }
  if (out_at > in_at) {
    return feeds("input file is output file");
  }
  return {};
}

// The pipe of FIFO fd set to a size unlike size, its present one: smaller
// first, since a larger one may be over the user's limit, then larger,
// since what the pipe holds may not fit a smaller one. The new size, or -1
// with errno set.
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

// Whether two opens of FIFO nodes are of one pipe, told by a size, which
// is the pipe's own: standard input's is set unlike both and read on
// standard output, then put back. A size that cannot be read, set or put
// back leaves it untold.
Finding one_pipe_by_size(int in, int out) noexcept {
  const int size = fcntl(in, F_GETPIPE_SZ);
  if (size < 0) {
    return cannot_check("standard input's pipe", errno);
  }
  const int out_size = fcntl(out, F_GETPIPE_SZ);
  if (out_size < 0) {
    return cannot_check("standard output's pipe", errno);
  }
  if (out_size != size) {
    return {};  // one pipe has one size
  }
  if (resize_pipe(in, size) < 0) {
    return cannot_check("standard input's pipe", errno);
  }
  const int seen = fcntl(out, F_GETPIPE_SZ);
  const int seen_err = errno;
  if (fcntl(in, F_SETPIPE_SZ, size) != size) {
    return cannot_check("standard input's pipe", errno);
  }
  if (seen < 0) {
    return cannot_check("standard output's pipe", seen_err);
  }
  return seen != size ? feeds("input and output are one pipe") : Finding{};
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
    return feeds("input and output are one pipe");
  }
  for (const auto& [fd, what] :
       {std::pair{p.in, "standard input's pipe"}, std::pair{p.out, "standard output's pipe"}}) {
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
    return cannot_check("standard input's peer", errno);
  }
  return looped > 0 ? feeds("input and output are one socket") : Finding{};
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
    return cannot_check("standard input's terminal", err);
  }
  if (const int err = terminal_of(p.out, p.so, out_terminal); err != 0) {
    return cannot_check("standard output's terminal", err);
  }
  for (const auto& [slave, master, master_fd, what] :
       {std::tuple{&in_terminal, &p.so, p.out, "standard output's terminal"},
        std::tuple{&out_terminal, &p.si, p.in, "standard input's terminal"}}) {
    if (is_pty_slave(*slave) && is_ptmx(*master)) {
      const int own = masters(master_fd, *slave);
      if (own < 0) {
        return cannot_check(what, errno);
      }
      if (own > 0) {
        return feeds("input and output are one terminal");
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
    return unchecked(s, "standard input's type", in_err);
  }
  const int out_err = stat_stream(out, so, s.out_closed);
  if (out_err != 0 && !s.out_closed) {
    return unchecked(s, "standard output's type", out_err);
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
  for (const auto judge : {judge_one_open, judge_files_and_disks, judge_pipes, judge_sockets, judge_terminals}) {
    const Finding f = judge(pair);
    if (f.verdict == Streams::Verdict::kFeedsInput) {
      return feeds_input(s, f.what);
    }
    if (f.verdict == Streams::Verdict::kUnchecked) {
      return unchecked(s, f.what, f.err);
    }
  }
  return s;
}

}  // namespace spacequote
