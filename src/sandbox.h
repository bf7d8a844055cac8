// SPDX-License-Identifier: MIT
// Once set up, the filter only reads the descriptor it holds and writes the
// other: confine() asks the kernel to hold it to that.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

#include "same_stream.h"

// The audit architecture of the system calls this build makes, as seccomp
// reports it; undefined where no system-call filter is built.
#if defined(__x86_64__) && !defined(__ILP32__)
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && defined(__LP64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_ARM
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_MIPSEL64
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_MIPSEL
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#define SPACEQUOTE_FILTER_ARCH AUDIT_ARCH_RISCV64
#endif

namespace spacequote {

// Called once, after every check and every file the program reads at set-up
// and before the first read of standard input. Sets no_new_privs; then,
// where the kernel has Landlock, a ruleset with no rule that handles every
// right the running kernel's ABI knows (landlock_rights); then a seccomp
// filter that allows only the system calls the filter loop makes
// (syscall_filter), any other failing with EPERM, so that a call it forgot
// shows as a reported failure, never as a kill. What the kernel lacks or
// refuses (under an emulator, an older kernel, a filter of the caller's)
// is left out without a word: confinement that cannot be had never fails a
// run. Under valgrind, whose own calls the filter would refuse, the filter
// is left out. streams, as check_streams found them, tells which streams
// may keep O_APPEND.
void confine(const Streams& streams) noexcept;

// Whether confine() installs the system-call filter: true but in a build
// for measuring the confinement's parts.
bool filter_calls() noexcept;

// The rights a ruleset handles, and so refuses, on a kernel of Landlock ABI
// abi: all that ABI knows, and for a newer ABI all this program knows.
struct LandlockRights {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  std::uint64_t scoped = 0;
};
LandlockRights landlock_rights(long abi) noexcept;

// The ruleset as landlock_create_ruleset(2) reads it, and how much of it is
// handed to a kernel of Landlock ABI abi: as much as that ABI knows (an
// older kernel refuses a longer one whose fields it does not know are
// set), 0 for no Landlock.
struct LandlockRulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // from ABI 4
  std::uint64_t scoped;              // from ABI 6
};
std::size_t landlock_ruleset_size(long abi) noexcept;

// The longest filter syscall_filter makes.
inline constexpr std::size_t kFilterMax = 64;

// Writes the system-call filter for this architecture into code, which has
// room for kFilterMax instructions, and returns its length; 0 where no
// filter is built. appending tells which standard streams had O_APPEND when
// the program started: bit 0 standard input, bit 1 standard output.
std::size_t syscall_filter(sock_filter* code, unsigned appending) noexcept;

}  // namespace spacequote
