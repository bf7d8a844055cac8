// SPDX-License-Identifier: MIT
// The body for riscv64 with the vector extension (V 1.0), written in
// assembly: bookworm's g++ 12 has neither RVV intrinsics nor RVV code, but
// its assembler takes the instructions, and trixie's g++ 14 takes the same
// source. Compiled with -march=rv64gcv; run only where the kernel reports V,
// which Debian's RV64GC baseline does not promise. Each pass takes as many
// bytes as the vector unit holds (vsetvli, four registers a group), compares
// them and the bytes one on, and stores a backslash in the lanes of a pair
// alone (a masked store): no tail loop, and no lane is written otherwise.
#include "bodies/bodies.h"

#ifdef SPACEQUOTE_RVV_BODY
#include "rule.h"

// g++ 12 knows no vector registers, and so never uses them; a compiler that
// does must be told which the assembly takes.
#if __GNUC__ >= 13
#define SPACEQUOTE_RVV_CLOBBERS \
  "v0", "v1", "v2", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15",
#else
#define SPACEQUOTE_RVV_CLOBBERS
#endif

void spacequote::bodies::rewrite_rvv(unsigned char* p, std::size_t n) noexcept {
  if (n < 2) {
    return;
  }
  // The positions that have a next byte in the block: the last is never
  // changed.
  for (std::size_t left = n - 1; left > 0;) {
    std::size_t taken = 0;
    asm volatile(
        "vsetvli %[taken], %[left], e8, m4, ta, ma\n\t"
        "vle8.v v4, (%[p])\n\t"
        "vle8.v v8, (%[next])\n\t"
        "vmseq.vx v1, v4, %[space]\n\t"
        "vmseq.vx v2, v8, %[quote]\n\t"
        "vmand.mm v0, v1, v2\n\t"
        "vmv.v.x v12, %[backslash]\n\t"
        "vse8.v v12, (%[p]), v0.t"
        : [taken] "=&r"(taken)
        : [left] "r"(left), [p] "r"(p), [next] "r"(p + 1), [space] "r"(kSpace), [quote] "r"(kQuote),
          [backslash] "r"(kBackslash)
        : SPACEQUOTE_RVV_CLOBBERS "memory");
    p += taken;
    left -= taken;
  }
}
#endif
