// SPDX-License-Identifier: MIT
// Linked into the benchmark's Landlock-only build of the program: takes the
// place of sandbox.cpp's filter_calls(), so that confine() sets up Landlock
// but no system-call filter, and the benchmark shows what each costs.
#include "sandbox.h"

bool spacequote::filter_calls() noexcept { return false; }
