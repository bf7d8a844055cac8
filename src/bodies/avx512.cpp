// SPDX-License-Identifier: MIT
// Compiled with -mavx512f -mavx512bw; run only where the CPU has both.
#include "bodies/avx512_ops.h"
#include "bodies/bodies.h"

void spacequote::bodies::rewrite_avx512(unsigned char* p, std::size_t n) noexcept { rewrite_windows<Avx512>(p, n); }
