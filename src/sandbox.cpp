// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#ifdef SPACEQUOTE_HAS_VALGRIND_H  // from CMakeLists.txt
#include <valgrind/valgrind.h>
#endif

// The Landlock system calls have one number on every architecture; C
// libraries older than the kernel may not name them.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace spacequote {

// False only in the benchmark's Landlock-only build, which links a
// definition of its own in its place (bench/landlock_only.cpp) to measure
// what each part of the confinement costs. Weak, so that theirs is taken;
// the compiler never inlines a weak function.
[[gnu::weak]] bool filter_calls() noexcept { return true; }

LandlockRights landlock_rights(long abi) noexcept {
  // As the kernel's documentation gives them, ABI by ABI, so that the build
  // does not depend on how new the installed kernel headers are.
  enum : std::uint64_t {
    kExecute = 1U << 0,
    kWriteFile = 1U << 1,
    kReadFile = 1U << 2,
    kReadDir = 1U << 3,
    kRemoveDir = 1U << 4,
    kRemoveFile = 1U << 5,
    kMakeChar = 1U << 6,
    kMakeDir = 1U << 7,
    kMakeReg = 1U << 8,
    kMakeSock = 1U << 9,
    kMakeFifo = 1U << 10,
    kMakeBlock = 1U << 11,
    kMakeSym = 1U << 12,
    kRefer = 1U << 13,        // ABI 2: link or rename into another folder
    kTruncate = 1U << 14,     // ABI 3
    kIoctlDev = 1U << 15,     // ABI 5: ioctl(2) on devices opened
    kResolveUnix = 1U << 16,  // ABI 9: connect to a UNIX socket by its path
  };
  enum : std::uint64_t { kBindTcp = 1U << 0, kConnectTcp = 1U << 1 };         // ABI 4
  enum : std::uint64_t { kAbstractUnixSocket = 1U << 0, kSignal = 1U << 1 };  // ABI 6
  LandlockRights r;
  if (abi >= 1) {
    r.fs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
           kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  }
  if (abi >= 2) {
    r.fs |= kRefer;
  }
  if (abi >= 3) {
    r.fs |= kTruncate;
  }
  if (abi >= 4) {
    r.net = kBindTcp | kConnectTcp;
  }
  if (abi >= 5) {
    r.fs |= kIoctlDev;
  }
  if (abi >= 6) {
    r.scoped = kAbstractUnixSocket | kSignal;
  }
  // ABI 7 and 8 add flags for logging and threads, no rights.
  if (abi >= 9) {
    r.fs |= kResolveUnix;
  }
  return r;
}

std::size_t landlock_ruleset_size(long abi) noexcept {
  return abi >= 6   ? sizeof(LandlockRulesetAttr)
         : abi >= 4 ? offsetof(LandlockRulesetAttr, scoped)
         : abi >= 1 ? offsetof(LandlockRulesetAttr, handled_access_net)
                    : 0;
}

namespace {

#ifndef SPACEQUOTE_UNCONFINED

constexpr unsigned kAskVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION

void restrict_paths_and_ports() noexcept {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kAskVersion);
  if (abi < 1) {
    return;  // no Landlock here, or it is turned off
  }
  const LandlockRights rights = landlock_rights(abi);
  const LandlockRulesetAttr attr{rights.fs, rights.net, rights.scoped};
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, landlock_ruleset_size(abi), 0);
  if (ruleset < 0) {
    return;
  }
  syscall(SYS_landlock_restrict_self, ruleset, 0);  // refused: unconfined
  close(static_cast<int>(ruleset));
}

#endif  // SPACEQUOTE_UNCONFINED

#ifdef SPACEQUOTE_FILTER_ARCH
// What the filter loop calls once set up, by name, and nothing else:
// reading (read, or recvmsg on a socket), writing, waiting on a
// non-blocking stream, closing standard output, exiting, the clock's call
// where the vDSO cannot answer (and its 64-bit-time twin on 32-bit
// targets), resuming a wait after a stop, and returning from a signal
// handler the C library may have; fcntl(2) and socketcall(2) are looked at
// more closely below. Each name only where the architecture has the call.
constexpr unsigned kAllowed[] = {
    SYS_read,
    SYS_write,
    SYS_close,
    SYS_exit_group,
    SYS_exit,
    SYS_restart_syscall,
    SYS_rt_sigreturn,
#ifdef SYS_recvmsg
    SYS_recvmsg,
#endif
#ifdef SYS_poll
    SYS_poll,
#endif
#ifdef SYS_ppoll
    SYS_ppoll,
#endif
#ifdef SYS_ppoll_time64
    SYS_ppoll_time64,
#endif
#ifdef SYS_clock_gettime
    SYS_clock_gettime,
#endif
#ifdef SYS_clock_gettime64
    SYS_clock_gettime64,
#endif
#ifdef SYS_sigreturn
    SYS_sigreturn,
#endif
};
// fcntl(2) under each name the C library may use for it.
constexpr unsigned kFcntlCalls[] = {
    SYS_fcntl,
#ifdef SYS_fcntl64
    SYS_fcntl64,
#endif
};
// Commands the loop uses as they are: O_DIRECT and pipe sizes. F_SETFL is
// looked at more closely below.
constexpr unsigned kFcntlAllowed[] = {F_GETFL, F_GETPIPE_SZ, F_SETPIPE_SZ};
// Where sockets are reached through socketcall(2) (i386 and s390x, whose C
// library reads a socket so), the one operation the loop uses.
#ifdef SYS_socketcall
constexpr unsigned kSocketcallRecvmsg = 17;  // SYS_RECVMSG of <linux/net.h>
#endif

// The low 32 bits of system-call argument i in seccomp_data, where the
// kernel lays out each argument as 64 bits in the CPU's byte order; every
// argument looked at (descriptor, command, flags, operation) is taken as
// 32 bits by the kernel.
constexpr unsigned low_half_of_arg(unsigned i) noexcept {
  constexpr unsigned big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
  return static_cast<unsigned>(offsetof(seccomp_data, args)) + 8 * i + big_endian;
}

// A filter program under construction: each jump names where it goes, the
// next instruction, the deny and allow that end the program, the argument
// checks, or a label made for a node of the search, and is put in place
// once the program's length is known.
class Program {
 public:
  using Label = std::uint8_t;
  enum : Label { kNext, kAllow, kDeny, kFcntl, kSocketcall, kNamed };
  explicit Program(sock_filter* code) noexcept : code_(code) {}
  void load(unsigned offset) noexcept { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), kNext, kNext); }
  // Goes to then if the accumulator equals k (BPF_JEQ), exceeds it
  // (BPF_JGT), is at least k (BPF_JGE) or has a bit of k set (BPF_JSET),
  // else to otherwise.
  // Returns where the jump is, for aim().
  std::size_t jump(unsigned op, unsigned k, Label then, Label otherwise) noexcept {
    add(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0), then, otherwise);
    return size_ - 1;
  }
  // Where the jump at pc goes, once that is known.
  void aim(std::size_t pc, Label then, Label otherwise) noexcept {
    if (pc < kFilterMax) {
      targets_[pc][0] = then;
      targets_[pc][1] = otherwise;
    }
  }
  // A label not yet placed.
  Label label() noexcept {
    full_ = full_ || next_label_ == std::size(labels_);
    return full_ ? Label{kDeny} : next_label_++;
  }
  // The label t is the next instruction.
  void place(Label t) noexcept { labels_[t] = size_; }

  // One call number let through, and where it goes.
  struct Leaf {
    unsigned nr;
    Label to;
  };
  // Sends the numbers lo to hi, among which leaves[0..n) (ascending) are
  // those let through, each where its leaf says, and the rest to deny. A
  // tree of comparisons, each splitting the numbers it is given in halves
  // as near as a leaf allows, so that the kernel's pass over every number
  // at install runs few instructions. Returns where the range starts.
  Label search(const Leaf* leaves, std::size_t n, unsigned lo, unsigned hi) noexcept {
    // The parts still to send, each with the branch that leads to it: a
    // node's parts come after it, as a jump goes only forward.
    struct Part {
      const Leaf* leaves;
      std::size_t n;
      unsigned lo, hi;
      std::size_t from;  // the jump, or kStart
      bool then;         // which of its branches
    };
    Part todo[kFilterMax + 1];
    std::size_t pending = 0;
    constexpr std::size_t kStart = SIZE_MAX;
    todo[pending++] = {leaves, n, lo, hi, kStart, false};
    Label start = kDeny;
    while (pending > 0) {
      const Part part = todo[--pending];
      const Label here = part.n == 0                         ? Label{kDeny}
                         : part.n == 1 && part.lo == part.hi ? part.leaves[0].to  // no test left to make
                                                             : label();
      if (part.from == kStart) {
        start = here;
      } else if (part.from < kFilterMax) {
        targets_[part.from][part.then ? 0 : 1] = here;
      }
      if (here < kNamed) {
        continue;
      }
      place(here);
      if (part.n == 1) {
        jump(BPF_JEQ, part.leaves[0].nr, part.leaves[0].to, kDeny);
        continue;
      }
      const unsigned split = halving(part.leaves, part.n, part.lo, part.hi);
      std::size_t m = 0;
      while (m < part.n && part.leaves[m].nr < split) {
        ++m;
      }
      const std::size_t node = jump(BPF_JGE, split, kNext, kNext);
      if (pending + 2 > std::size(todo)) {
        full_ = true;
        break;
      }
      todo[pending++] = {part.leaves + m, part.n - m, split, part.hi, node, true};
      todo[pending++] = {part.leaves, m, part.lo, split - 1, node, false};
    }
    return start;
  }

  // Ends the program in deny (EPERM) and allow; returns its length, or 0
  // if it did not fit.
  std::size_t finish() noexcept {
    if (size_ + 2 > kFilterMax || full_) {
      return 0;
    }
    labels_[kDeny] = size_;
    labels_[kAllow] = size_ + 1;
    for (std::size_t pc = 0; pc < size_; ++pc) {
      const auto to = [&](Label t) { return t == kNext ? 0 : labels_[t] - pc - 1; };
      code_[pc].jt = static_cast<std::uint8_t>(to(targets_[pc][0]));
      code_[pc].jf = static_cast<std::uint8_t>(to(targets_[pc][1]));
    }
    code_[size_] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    code_[size_ + 1] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return size_ + 2;
  }

 private:
  // Where to split the numbers lo to hi, among which leaves[0..n) are let
  // through (n at least 2): the first number of the upper part, a leaf's
  // number or the one after it, whichever halves the numbers best.
  static unsigned halving(const Leaf* leaves, std::size_t n, unsigned lo, unsigned hi) noexcept {
    const auto width = [](unsigned from, unsigned to) { return std::uint64_t{to} - from + 1; };
    unsigned split = 0;
    std::uint64_t best = UINT64_MAX;
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint64_t s : {std::uint64_t{leaves[i].nr}, std::uint64_t{leaves[i].nr} + 1}) {
        if (s <= lo || s > hi) {
          continue;
        }
        const std::uint64_t below = width(lo, static_cast<unsigned>(s - 1));
        const std::uint64_t above = width(static_cast<unsigned>(s), hi);
        const std::uint64_t apart = below > above ? below - above : above - below;
        if (apart < best) {
          best = apart;
          split = static_cast<unsigned>(s);
        }
      }
    }
    return split;
  }
  void add(sock_filter f, Label then, Label otherwise) noexcept {
    if (size_ < kFilterMax) {
      code_[size_] = f;
      targets_[size_][0] = then;
      targets_[size_][1] = otherwise;
    }
    ++size_;
  }
  sock_filter* code_;
  Label targets_[kFilterMax][2] = {};
  std::size_t labels_[kNamed + kFilterMax] = {};
  Label next_label_ = kNamed;
  std::size_t size_ = 0;
  bool full_ = false;  // out of labels or of room to search
};
#endif  // SPACEQUOTE_FILTER_ARCH

#if !defined(SPACEQUOTE_UNCONFINED) && defined(SPACEQUOTE_FILTER_ARCH)
void allow_only_the_loop(const Streams& streams) noexcept {
  if (!filter_calls()) {
    return;
  }
#ifdef RUNNING_ON_VALGRIND
  // Under valgrind its own calls would meet the filter; valgrind's client
  // request reads as 0 on a real CPU, and no input can change it.
  if (RUNNING_ON_VALGRIND != 0) {
    return;
  }
#endif
  sock_filter code[kFilterMax];
  const unsigned appending = (streams.in_appends ? 1U : 0U) | (streams.out_appends ? 2U : 0U);
  const sock_fprog program{static_cast<unsigned short>(syscall_filter(code, appending)), code};
  if (program.len > 0) {
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);  // refused: unconfined
  }
}
#elif !defined(SPACEQUOTE_UNCONFINED)
void allow_only_the_loop(const Streams&) noexcept {}  // no filter for this architecture
#endif

}  // namespace

std::size_t syscall_filter(sock_filter* code, unsigned appending) noexcept {
#ifdef SPACEQUOTE_FILTER_ARCH
  using P = Program;
  Program p(code);
  // Calls of another architecture (i386 calls on x86-64, arm calls on
  // arm64, o32 and n32 calls on mips64el) have numbers of their own.
  p.load(offsetof(seccomp_data, arch));
  p.jump(BPF_JEQ, SPACEQUOTE_FILTER_ARCH, P::kNext, P::kDeny);
  p.load(offsetof(seccomp_data, nr));
  // Every number the filter lets through, in order: a denied call past the
  // highest (x32 calls on x86-64 among them) takes the bound alone, the
  // others a search.
  P::Leaf leaves[std::size(kAllowed) + std::size(kFcntlCalls) + 1] = {};
  std::size_t n = 0;
  for (const unsigned nr : kAllowed) {
    leaves[n++] = {nr, P::kAllow};
  }
  for (const unsigned nr : kFcntlCalls) {
    leaves[n++] = {nr, P::kFcntl};
  }
#ifdef SYS_socketcall
  leaves[n++] = {SYS_socketcall, P::kSocketcall};
#endif
  std::sort(leaves, leaves + n, [](const P::Leaf& a, const P::Leaf& b) { return a.nr < b.nr; });
  const unsigned highest = leaves[n - 1].nr;
  const std::size_t bound = p.jump(BPF_JGT, highest, P::kDeny, P::kNext);
  p.aim(bound, P::kDeny, p.search(leaves, n, 0, highest));
#ifdef SYS_socketcall
  // socketcall(call, args): only the call that reads a socket.
  p.place(P::kSocketcall);
  p.load(low_half_of_arg(0));
  p.jump(BPF_JEQ, kSocketcallRecvmsg, P::kAllow, P::kDeny);
#endif
  // fcntl(fd, cmd, arg).
  p.place(P::kFcntl);
  p.load(low_half_of_arg(1));
  for (const unsigned cmd : kFcntlAllowed) {
    p.jump(BPF_JEQ, cmd, P::kAllow, P::kNext);
  }
  // F_SETFL clears O_DIRECT and keeps the other flags as they were: never
  // O_ASYNC, which the program does not set, and O_APPEND only on a stream
  // that had it when the program started.
  p.jump(BPF_JEQ, F_SETFL, P::kNext, P::kDeny);
  p.load(low_half_of_arg(2));
  p.jump(BPF_JSET, O_ASYNC, P::kDeny, P::kNext);
  p.jump(BPF_JSET, O_APPEND, P::kNext, P::kAllow);
  p.load(low_half_of_arg(0));
  for (const unsigned fd : {0U, 1U}) {
    if ((appending & (1U << fd)) != 0) {
      p.jump(BPF_JEQ, fd, P::kAllow, P::kNext);
    }
  }
  return p.finish();  // what falls through is denied
#else
  (void)code;
  (void)appending;
  return 0;
#endif
}

void confine(const Streams& streams) noexcept {
#ifndef SPACEQUOTE_UNCONFINED
  // Without it neither Landlock nor seccomp is granted to a program that
  // is not privileged; with it, nothing run later could gain privileges.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  restrict_paths_and_ports();
  allow_only_the_loop(streams);
#else
  (void)streams;
#endif
}

}  // namespace spacequote
