// SPDX-License-Identifier: MIT
// The one place that chooses which body of the rewrite runs.
#include "rewrite.h"

#include <algorithm>
#include <iterator>

#include "bodies/bodies.h"
#include "x86_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>  // the bits, by name; CPUID itself runs in cpuid.cpp
#endif
#if defined(SPACEQUOTE_NEON_BODY) || defined(SPACEQUOTE_ZVECTOR_BODY) || defined(SPACEQUOTE_RVV_BODY)
#include <sys/auxv.h>
#endif

namespace spacequote {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The bits of XCR0 that say the OS saves a register file at a switch, as
// the Intel and AMD manuals number them.
constexpr unsigned kSseState = 1U << 1;
constexpr unsigned kAvxState = 1U << 2;                               // the upper halves of YMM
constexpr unsigned kAvx512State = (1U << 5) | (1U << 6) | (1U << 7);  // opmask, upper ZMM, ZMM16-31

// What each x86 body needs, by the register bits CPUID and XGETBV report:
// all of them set, or the body is not run. A body of wider vectors needs
// the OS to save them as well; one compiled for a later extension also
// needs what the compiler may use with it (the AVX-512 bodies are built
// for AVX-512F, which lets the compiler use AVX2).
struct X86Gate {
  const char* body;  // as kBodies names it
  bool X86Features::*feature;
  unsigned leaf1_ecx = 0;
  unsigned leaf1_edx = 0;
  unsigned leaf7_ebx = 0;
  unsigned leaf7_ecx = 0;
  unsigned xcr0 = 0;
};

constexpr X86Gate kX86Gates[] = {
    {.body = "sse2", .feature = &X86Features::sse2, .leaf1_edx = bit_SSE2},
    {.body = "avx2",
     .feature = &X86Features::avx2,
     .leaf1_ecx = bit_OSXSAVE | bit_AVX,
     .leaf7_ebx = bit_AVX2,
     .xcr0 = kSseState | kAvxState},
    {.body = "avx512",
     .feature = &X86Features::avx512,
     .leaf1_ecx = bit_OSXSAVE | bit_AVX,
     .leaf7_ebx = bit_AVX2 | bit_AVX512F | bit_AVX512BW,
     .xcr0 = kSseState | kAvxState | kAvx512State},
    {.body = "avx512vbmi",
     .feature = &X86Features::avx512vbmi,
     .leaf1_ecx = bit_OSXSAVE | bit_AVX,
     .leaf7_ebx = bit_AVX2 | bit_AVX512F | bit_AVX512BW,
     .leaf7_ecx = bit_AVX512VBMI,
     .xcr0 = kSseState | kAvxState | kAvx512State},
};

constexpr bool has_all(unsigned got, unsigned needed) noexcept { return (got & needed) == needed; }

bool gate_allows(const X86Gate& g, const X86Registers& r) noexcept {
  if (!r.leaf1) {
    return false;
  }
  // What was not asked reads as no bit set.
  const unsigned leaf7_ebx = r.leaf7 ? r.leaf7_ebx : 0;
  const unsigned leaf7_ecx = r.leaf7 ? r.leaf7_ecx : 0;
  return has_all(r.leaf1_ecx, g.leaf1_ecx) && has_all(r.leaf1_edx, g.leaf1_edx) && has_all(leaf7_ebx, g.leaf7_ebx) &&
         has_all(leaf7_ecx, g.leaf7_ecx) && has_all(r.xcr0, g.xcr0);
}

// Each CPUID traps to the hypervisor in a virtual machine: leaf 7 is asked
// only where what leaf 1 reported leaves a body that needs it possible.
bool leaf7_could_matter(const X86Registers& r) noexcept {
  return std::any_of(std::begin(kX86Gates), std::end(kX86Gates), [&](const X86Gate& g) {
    return (g.leaf7_ebx | g.leaf7_ecx) != 0 && has_all(r.leaf1_ecx, g.leaf1_ecx) && has_all(r.leaf1_edx, g.leaf1_edx);
  });
}

// Asked of the CPU directly rather than through __builtin_cpu_supports,
// whose runtime adds a constructor that runs CPUID at every start, filtering
// or not.
X86Features ask_cpu() noexcept {
  X86Registers r;
  unsigned a = 0;
  unsigned b = 0;
  r.leaf1 = spacequote_cpuid(1, 0, &a, &b, &r.leaf1_ecx, &r.leaf1_edx);
  // XGETBV faults where the OS has not turned it on (OSXSAVE).
  if (r.leaf1 && (r.leaf1_ecx & bit_OSXSAVE) != 0) {
    unsigned xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(r.xcr0), "=d"(xcr0_hi) : "c"(0));
  }
  if (r.leaf1 && leaf7_could_matter(r)) {
    unsigned d = 0;
    r.leaf7 = spacequote_cpuid(7, 0, &a, &r.leaf7_ebx, &r.leaf7_ecx, &d);
  }
  return decide_x86_features(r);
}

// Asked once: in a virtual machine each CPUID traps to the hypervisor, here
// at about 15 us, as long as filtering a few kilobytes. Plain variables, not
// a function-local static, whose guard would need the C++ runtime; the
// program has one thread.
X86Features known_features;
bool features_known = false;

const X86Features& x86_features() noexcept {
  if (!features_known) {
    known_features = ask_cpu();
    features_known = true;
  }
  return known_features;
}

bool has_avx2() noexcept { return x86_features().avx2; }
#endif
#if defined(__i386__)
bool has_sse2() noexcept { return x86_features().sse2; }
#endif
#if defined(__x86_64__)
bool has_avx512() noexcept { return x86_features().avx512; }
bool has_avx512vbmi() noexcept { return x86_features().avx512vbmi; }
#endif
// Where the kernel tells what the CPU has, it is read from the auxiliary
// vector the kernel gave the program: memory, no system call.
#ifdef SPACEQUOTE_NEON_BODY
bool has_neon() noexcept { return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0; }
#endif
#ifdef SPACEQUOTE_ZVECTOR_BODY
// The kernel's own header calls the bit HWCAP_S390_VXRS; older C libraries
// name it HWCAP_S390_VX.
#ifndef HWCAP_S390_VXRS
#define HWCAP_S390_VXRS HWCAP_S390_VX
#endif
bool has_zvector() noexcept { return (getauxval(AT_HWCAP) & HWCAP_S390_VXRS) != 0; }
#endif
#ifdef SPACEQUOTE_RVV_BODY
// One bit a single-letter extension, as the kernel's COMPAT_HWCAP_ISA_V.
bool has_rvv() noexcept { return (getauxval(AT_HWCAP) & (1UL << ('V' - 'A'))) != 0; }
#endif
bool anywhere() noexcept { return true; }  // the target's baseline

// Best first; the last one runs anywhere. The one list of bodies: the
// build reads it (CMakeLists.txt, through the preprocessor of the target)
// for which files of src/bodies/ to compile, named as the body is, each
// with the flags its row gives, and the tests' lists of bodies are made
// from it. A row is {"NAME", bodies::rewrite_NAME, gate, rival, "flags"}.
constexpr Body kBodies[] = {
#if defined(__x86_64__)
    {"avx512vbmi", bodies::rewrite_avx512vbmi, has_avx512vbmi, true, "-mavx512f -mavx512bw -mavx512vbmi"},
    {"avx512", bodies::rewrite_avx512, has_avx512, true, "-mavx512f -mavx512bw"},
#endif
#if defined(__x86_64__) || defined(__i386__)
    {"avx2", bodies::rewrite_avx2, has_avx2, true, "-mavx2"},
#endif
#if defined(__i386__)
    {"sse2", bodies::rewrite_sse2, has_sse2, false, "-msse2"},
#endif
#ifdef SPACEQUOTE_NEON_BODY
    {"neon", bodies::rewrite_neon, has_neon, false, "-mfpu=neon"},
#endif
#ifdef SPACEQUOTE_ZVECTOR_BODY
    {"zvector", bodies::rewrite_zvector, has_zvector, false, "-march=z13 -mzvector"},
#endif
#ifdef SPACEQUOTE_RVV_BODY
    {"rvv", bodies::rewrite_rvv, has_rvv, false, "-march=rv64gcv"},
#endif
#if SPACEQUOTE_HAS_VEC128
    {"vec128", bodies::rewrite_vec128, anywhere, false, ""},
#endif
    {"word", bodies::rewrite_word, anywhere, false, ""},
};

// The best body that needs no question to the CPU.
constexpr RewriteFn kBaseline = kBodies[std::size(kBodies) - (SPACEQUOTE_HAS_VEC128 ? 2 : 1)].rewrite;

}  // namespace

std::span<const Body> all_bodies() noexcept { return kBodies; }

const Body& best_body() noexcept {
  // The last body runs anywhere, so the search always ends on one.
  return *std::find_if(std::begin(kBodies), std::end(kBodies) - 1, [](const Body& k) { return k.supported(); });
}

namespace {
// Filled on the first call, so that no initialiser runs before main, in
// plain variables for the reason above.
RewriteFn rivals[std::size(kBodies)];
std::size_t rival_count = 0;
std::size_t rival_in_use = 0;
}  // namespace

std::span<const RewriteFn> rival_bodies() noexcept {
  if (rival_count == 0) {
    rivals[rival_count++] = best_body().rewrite;
    for (const Body& k : kBodies) {
      if (k.rival && k.rewrite != rivals[0] && k.supported()) {
        rivals[rival_count++] = k.rewrite;
      }
    }
  }
  return {rivals, rival_count};
}

void use_rival(std::size_t i) noexcept { rival_in_use = i; }

// Below this, a block is rewritten by the body every CPU of the kind runs,
// without asking the CPU anything: a line typed, or a short input from a
// script, costs less to filter than the CPUID calls of the choice would.
constexpr std::size_t kSmallBlock = 4096;

RewriteFn body_for(std::size_t n) noexcept {
  if (n < kSmallBlock) {
    return kBaseline;
  }
  const auto rivals_here = rival_bodies();
  return rivals_here[rival_in_use < rivals_here.size() ? rival_in_use : 0];
}

void rewrite_pairs(unsigned char* p, std::size_t n) noexcept { body_for(n)(p, n); }

#if defined(__x86_64__) || defined(__i386__)
X86Features decide_x86_features(const X86Registers& r) noexcept {
  X86Features f;
  for (const X86Gate& g : kX86Gates) {
    f.*g.feature = gate_allows(g, r);
  }
  return f;
}

bool x86_gate_allows(std::string_view body, const X86Registers& r) noexcept {
  const auto* g =
      std::find_if(std::begin(kX86Gates), std::end(kX86Gates), [&](const X86Gate& k) { return k.body == body; });
  return g != std::end(kX86Gates) && gate_allows(*g, r);
}
#endif

}  // namespace spacequote
