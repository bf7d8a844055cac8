// SPDX-License-Identifier: MIT
// The 16-byte body for s390x, compiled with -march=z13 -mzvector; run only
// where the kernel reports the vector facility, which Debian's z196
// baseline does not promise.
#include "bodies/bodies.h"

#ifdef SPACEQUOTE_ZVECTOR_BODY
#include "bodies/vec128.h"

void spacequote::bodies::rewrite_zvector(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Vec128>(p, n); }
#endif
