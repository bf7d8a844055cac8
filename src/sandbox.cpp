// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#if __has_include(<valgrind/valgrind.h>)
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
namespace {

#ifndef SPACEQUOTE_UNCONFINED

// Landlock's interface, as the kernel's documentation gives it, so that the
// build does not depend on how new the installed kernel headers are.
constexpr unsigned kAskVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // from ABI 4
  std::uint64_t scoped;              // from ABI 6
};

// Every file-system right a kernel of Landlock ABI abi knows: execute, write,
// read, read a folder, remove and make each kind of file (ABI 1), link or
// rename across folders (2), truncate (3), device ioctls (5).
std::uint64_t fs_rights(long abi) noexcept {
  const unsigned known = abi >= 5 ? 16 : abi >= 3 ? 15 : abi >= 2 ? 14 : 13;
  return (std::uint64_t{1} << known) - 1;
}

void restrict_paths_and_ports() noexcept {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kAskVersion);
  if (abi < 1) {
    return;  // no Landlock here, or it is turned off
  }
  RulesetAttr attr{};
  attr.handled_access_fs = fs_rights(abi);
  std::size_t size = offsetof(RulesetAttr, handled_access_net);
  if (abi >= 4) {
    attr.handled_access_net = 0x3;  // bind and connect TCP
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = 0x3;  // abstract UNIX sockets and signals
    size = sizeof attr;
  }
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) {
    return;
  }
  syscall(SYS_landlock_restrict_self, ruleset, 0);  // refused: unconfined
  close(static_cast<int>(ruleset));
}

// SPACEQUOTE_LANDLOCK_ONLY leaves the system-call filter out everywhere:
// a build for measuring what each part of the confinement costs.
#if defined(__x86_64__) && !defined(__ILP32__) && !defined(SPACEQUOTE_LANDLOCK_ONLY)
// What the filter loop calls once set up, and nothing else: reading (read,
// or recvmsg on a socket), writing, waiting on a non-blocking stream,
// fcntl(2) for O_DIRECT and pipe sizes, closing standard output, exiting,
// and the clock's system call where the vDSO cannot answer.
constexpr unsigned kAllowed[] = {
    SYS_read, SYS_recvmsg,       SYS_write,           SYS_poll,         SYS_ppoll, SYS_close, SYS_exit_group,
    SYS_exit, SYS_clock_gettime, SYS_restart_syscall, SYS_rt_sigreturn,
};
// fcntl(2) commands the loop uses as they are; F_SETFL is looked at more
// closely below.
constexpr unsigned kFcntlAllowed[] = {F_GETFL, F_GETPIPE_SZ, F_SETPIPE_SZ};
// x32 calls are x86-64 numbers with this bit set.
constexpr unsigned kX32Bit = 0x40000000;

// The low 32 bits of system-call argument i in seccomp_data, where the
// kernel lays out each argument as 64 bits in the CPU's byte order; every
// argument looked at (descriptor, command, flags) is taken as 32 bits by
// the kernel.
constexpr unsigned low_half_of_arg(unsigned i) noexcept {
  constexpr unsigned big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
  return static_cast<unsigned>(offsetof(seccomp_data, args)) + 8 * i + big_endian;
}

// A filter program under construction: each jump names where it goes, the
// next instruction or the allow or deny at the end, which are put in place
// once the program's length is known.
class Program {
 public:
  enum Target : std::uint8_t { kNext, kAllow, kDeny };
  void load(unsigned offset) noexcept { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), kNext, kNext); }
  // Goes to then if the accumulator equals k (BPF_JEQ), is at least k
  // (BPF_JGE) or has a bit of k set (BPF_JSET), else to otherwise.
  void jump(unsigned op, unsigned k, Target then, Target otherwise) noexcept {
    add(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0), then, otherwise);
  }
  // Installs the program, ending in deny (EPERM) and allow.
  void install() noexcept {
    const std::size_t deny = size_;
    const std::size_t allow = deny + 1;
    for (std::size_t pc = 0; pc < size_; ++pc) {
      const auto to = [&](Target t) {
        return static_cast<std::uint8_t>(t == kNext ? 0 : (t == kAllow ? allow : deny) - pc - 1);
      };
      code_[pc].jt = to(targets_[pc][0]);
      code_[pc].jf = to(targets_[pc][1]);
    }
    code_[deny] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    code_[allow] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_fprog program{static_cast<unsigned short>(size_ + 2), code_};
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);  // refused: unconfined
  }

 private:
  static constexpr std::size_t kMax = 64;
  void add(sock_filter f, Target then, Target otherwise) noexcept {
    if (size_ < kMax) {
      code_[size_] = f;
      targets_[size_][0] = then;
      targets_[size_][1] = otherwise;
      ++size_;
    }
  }
  sock_filter code_[kMax + 2] = {};
  Target targets_[kMax][2] = {};
  std::size_t size_ = 0;
};

// Whether standard stream fd has O_APPEND now; where that cannot be told,
// it is taken as not, which only ever refuses more.
bool appends(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

void allow_only_the_loop() noexcept {
#ifdef RUNNING_ON_VALGRIND
  // Under valgrind its own calls would meet the filter; valgrind's client
  // request reads as 0 on a real CPU, and no input can change it.
  if (RUNNING_ON_VALGRIND != 0) {
    return;
  }
#endif
  using T = Program::Target;
  Program p;
  p.load(offsetof(seccomp_data, arch));
  p.jump(BPF_JEQ, AUDIT_ARCH_X86_64, T::kNext, T::kDeny);  // i386 calls
  p.load(offsetof(seccomp_data, nr));
  p.jump(BPF_JGE, kX32Bit, T::kDeny, T::kNext);
  for (const unsigned nr : kAllowed) {
    p.jump(BPF_JEQ, nr, T::kAllow, T::kNext);
  }
  p.jump(BPF_JEQ, SYS_fcntl, T::kNext, T::kDeny);
  p.load(low_half_of_arg(1));
  for (const unsigned cmd : kFcntlAllowed) {
    p.jump(BPF_JEQ, cmd, T::kAllow, T::kNext);
  }
  // F_SETFL clears O_DIRECT and keeps the other flags as they were: never
  // O_ASYNC, which the program does not set, and O_APPEND only where the
  // stream had it when the program started.
  p.jump(BPF_JEQ, F_SETFL, T::kNext, T::kDeny);
  p.load(low_half_of_arg(2));
  p.jump(BPF_JSET, O_ASYNC, T::kDeny, T::kNext);
  p.jump(BPF_JSET, O_APPEND, T::kNext, T::kAllow);
  p.load(low_half_of_arg(0));
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (appends(fd)) {
      p.jump(BPF_JEQ, static_cast<unsigned>(fd), T::kAllow, T::kNext);
    }
  }
  p.install();
}
#else
// Elsewhere no allow-list ships: the tests cannot run a guest's seccomp
// filter under qemu-user, and a list never run on an architecture could
// refuse a call the program makes only there.
void allow_only_the_loop() noexcept {}
#endif

#endif  // SPACEQUOTE_UNCONFINED

}  // namespace

void confine() noexcept {
#ifndef SPACEQUOTE_UNCONFINED
  // Without it neither Landlock nor seccomp is granted to a program that
  // is not privileged; with it, nothing run later could gain privileges.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  restrict_paths_and_ports();
  allow_only_the_loop();
#endif
}

}  // namespace spacequote
