// SPDX-License-Identifier: MIT
// The 16-byte body for armhf, compiled with -mfpu=neon; run only where the
// kernel reports NEON, which Debian's armhf baseline does not promise.
#include "bodies/bodies.h"

#ifdef SPACEQUOTE_NEON_BODY
#include "bodies/vec128.h"

void spacequote::bodies::rewrite_neon(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Vec128>(p, n); }
#endif
