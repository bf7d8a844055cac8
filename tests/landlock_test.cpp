// SPDX-License-Identifier: MIT
// Which Landlock rights the ruleset handles on a kernel of each ABI, by the
// kernel's own names and values (Documentation/userspace-api/landlock.rst).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sandbox.h"

namespace {

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

// LANDLOCK_ACCESS_FS_*: EXECUTE to MAKE_SYM (ABI 1), REFER (2), TRUNCATE
// (3), IOCTL_DEV (5), RESOLVE_UNIX (9).
constexpr std::uint64_t kAbi1Fs = bit(13) - 1;
constexpr std::uint64_t kRefer = bit(13), kTruncate = bit(14), kIoctlDev = bit(15), kResolveUnix = bit(16);
// LANDLOCK_ACCESS_NET_BIND_TCP and _CONNECT_TCP (4).
constexpr std::uint64_t kTcp = bit(0) | bit(1);
// LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET and _SIGNAL (6).
constexpr std::uint64_t kScopes = bit(0) | bit(1);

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

}  // namespace
