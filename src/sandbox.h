// SPDX-License-Identifier: MIT
// Once set up, the filter only reads the descriptor it holds and writes the
// other: confine() asks the kernel to hold it to that.
#pragma once

namespace spacequote {

// Called once, after every check and every file the program reads at set-up
// and before the first read of standard input. Sets no_new_privs; then,
// where the kernel has Landlock, a ruleset with no rule that handles every
// right the running kernel knows: no path can be opened, made, removed,
// run, truncated or have its device ioctls used, no TCP port bound or
// connected (ABI 4 on), and no abstract UNIX socket reached or signal sent
// outside the program (ABI 6 on). On x86-64, a seccomp filter then allows
// only the system calls the filter loop makes; any other fails with EPERM,
// so that a call it forgot shows as a reported failure, never as a kill.
// What the kernel lacks or refuses (under an emulator, an older kernel, a
// filter of the caller's) is left out without a word: confinement that
// cannot be had never fails a run.
void confine() noexcept;

}  // namespace spacequote
