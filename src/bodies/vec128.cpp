// SPDX-License-Identifier: MIT
// The 16-byte body where the target's baseline has such vectors: SSE2 on
// x86-64, NEON on aarch64, VSX on ppc64el, so it runs on every CPU it is
// built for.
#include "bodies/bodies.h"

#if SPACEQUOTE_HAS_VEC128
#include "bodies/vec128.h"

void spacequote::bodies::rewrite_vec128(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Vec128>(p, n); }
#endif
