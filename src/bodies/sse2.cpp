// SPDX-License-Identifier: MIT
// The 16-byte body for i386, compiled with -msse2; run only where the CPU
// has SSE2, which Debian's i686 baseline does not promise.
#include "bodies/bodies.h"
#include "bodies/vec128.h"

void spacequote::bodies::rewrite_sse2(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Vec128>(p, n); }
