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
constexpr unsigned kFcntlAllowed[] = {F_GETFL, F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ};
// x32 calls are x86-64 numbers with this bit set.
constexpr unsigned kX32Bit = 0x40000000;

void allow_only_the_loop() noexcept {
  constexpr std::size_t n = std::size(kAllowed);
  constexpr std::size_t m = std::size(kFcntlAllowed);
  // Laid out as: check the architecture, the allowed calls, fcntl's
  // commands, then deny and allow.
  constexpr std::size_t deny = 6 + n + m;
  constexpr std::size_t allow = deny + 1;
  sock_filter code[allow + 1];
  std::size_t pc = 0;
  // A jump from the instruction at pc to target.
  const auto to = [&pc](std::size_t target) { return static_cast<std::uint8_t>(target - pc - 1); };
  code[pc] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)), ++pc;
  code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, to(deny)), ++pc;  // i386 calls
  code[pc] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), ++pc;
  code[pc] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, to(deny), 0), ++pc;
  for (const unsigned nr : kAllowed) {
    code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, to(allow), 0), ++pc;
  }
  code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, to(deny)), ++pc;
  code[pc] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(std::uint64_t)), ++pc;
  for (const unsigned cmd : kFcntlAllowed) {
    code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cmd, to(allow), 0), ++pc;
  }
  code[pc++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  code[pc++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_fprog program{static_cast<unsigned short>(pc), code};
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);  // refused: unconfined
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
