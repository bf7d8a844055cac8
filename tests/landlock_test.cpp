// SPDX-License-Identifier: MIT
// Which Landlock rights the ruleset handles on a kernel of each ABI, and
// how much of the ruleset each is handed, by the kernel's own names and
// values: those of the installed <linux/landlock.h> where it defines them,
// so that a value the program copied wrong is caught where the headers
// know better; the rest as Documentation/userspace-api/landlock.rst gives
// them.
#include <gtest/gtest.h>

#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox.h"

namespace {

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

// LANDLOCK_ACCESS_FS_*: EXECUTE to MAKE_SYM (ABI 1), REFER (2), TRUNCATE
// (3), IOCTL_DEV (5), RESOLVE_UNIX (9).
#ifdef LANDLOCK_ACCESS_FS_MAKE_SYM
constexpr std::uint64_t kAbi1Fs =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
#else
constexpr std::uint64_t kAbi1Fs = bit(13) - 1;
#endif
#ifdef LANDLOCK_ACCESS_FS_REFER
constexpr std::uint64_t kRefer = LANDLOCK_ACCESS_FS_REFER;
#else
constexpr std::uint64_t kRefer = bit(13);
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
constexpr std::uint64_t kTruncate = LANDLOCK_ACCESS_FS_TRUNCATE;
#else
constexpr std::uint64_t kTruncate = bit(14);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
constexpr std::uint64_t kIoctlDev = LANDLOCK_ACCESS_FS_IOCTL_DEV;
#else
constexpr std::uint64_t kIoctlDev = bit(15);
#endif
#ifdef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
constexpr std::uint64_t kResolveUnix = LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
#else
constexpr std::uint64_t kResolveUnix = bit(16);
#endif
// LANDLOCK_ACCESS_NET_BIND_TCP and _CONNECT_TCP (4).
#ifdef LANDLOCK_ACCESS_NET_CONNECT_TCP
constexpr std::uint64_t kTcp = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
#else
constexpr std::uint64_t kTcp = bit(0) | bit(1);
#endif
// LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET and _SIGNAL (6).
#ifdef LANDLOCK_SCOPE_SIGNAL
constexpr std::uint64_t kScopes = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
#else
constexpr std::uint64_t kScopes = bit(0) | bit(1);
#endif

struct AbiCase {
  long abi;
  std::uint64_t fs, net, scoped;
};

void PrintTo(const AbiCase& c, std::ostream* os) { *os << "ABI " << c.abi; }

class LandlockAbi : public testing::TestWithParam<AbiCase> {};

TEST_P(LandlockAbi, HandlesEveryRightTheAbiKnows) {
  const AbiCase& c = GetParam();
  const spacequote::LandlockRights r = spacequote::landlock_rights(c.abi);
  EXPECT_EQ(r.fs, c.fs);
  EXPECT_EQ(r.net, c.net);
  EXPECT_EQ(r.scoped, c.scoped);
}

constexpr std::uint64_t kAbi5Fs = kAbi1Fs | kRefer | kTruncate | kIoctlDev;
INSTANTIATE_TEST_SUITE_P(Kernel, LandlockAbi,
                         testing::Values(AbiCase{0, 0, 0, 0}, AbiCase{1, kAbi1Fs, 0, 0},
                                         AbiCase{2, kAbi1Fs | kRefer, 0, 0},
                                         AbiCase{3, kAbi1Fs | kRefer | kTruncate, 0, 0},
                                         AbiCase{4, kAbi1Fs | kRefer | kTruncate, kTcp, 0},
                                         AbiCase{5, kAbi5Fs, kTcp, 0}, AbiCase{6, kAbi5Fs, kTcp, kScopes},
                                         // Logging flags (7) and all threads at once (8): no rights.
                                         AbiCase{7, kAbi5Fs, kTcp, kScopes}, AbiCase{8, kAbi5Fs, kTcp, kScopes},
                                         AbiCase{9, kAbi5Fs | kResolveUnix, kTcp, kScopes},
                                         // A newer kernel: all this program knows.
                                         AbiCase{12, kAbi5Fs | kResolveUnix, kTcp, kScopes}),
                         [](const auto& info) { return "abi_" + std::to_string(info.param.abi); });

// How many bytes of the ruleset each ABI is handed: handled_access_fs
// alone up to ABI 3, handled_access_net from 4 and scoped from 6 (Linux
// 6.12 to 6.14 report 6). Handed too little, a kernel handles less than
// the rights say, without a word; too much, an older one refuses the
// ruleset.
struct SizeCase {
  long abi;
  std::size_t bytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << "ABI " << c.abi; }

class LandlockRulesetSize : public testing::TestWithParam<SizeCase> {};

TEST_P(LandlockRulesetSize, IsWhatTheAbiKnows) {
  EXPECT_EQ(spacequote::landlock_ruleset_size(GetParam().abi), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Kernel, LandlockRulesetSize,
                         testing::Values(SizeCase{0, 0}, SizeCase{1, 8}, SizeCase{2, 8}, SizeCase{3, 8},
                                         SizeCase{4, 16}, SizeCase{5, 16}, SizeCase{6, 24}, SizeCase{7, 24},
                                         SizeCase{8, 24}, SizeCase{9, 24}, SizeCase{12, 24}),
                         [](const auto& info) { return "abi_" + std::to_string(info.param.abi); });

}  // namespace
