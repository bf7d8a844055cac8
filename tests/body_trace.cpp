// SPDX-License-Identifier: MIT
// Linked into the program itself, whose rewrite bodies the link wraps
// (-Wl,--wrap, tests/CMakeLists.txt): every block of 4 KiB and more, the
// blocks whose body is chosen, is recorded with the body that rewrote it,
// and at exit the runs of blocks one body rewrote are written to standard
// error in order, one line each: "<body> <bytes>".
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <type_traits>

#include "bodies/bodies.h"

namespace {

struct Run {
  const char* body;
  unsigned long long bytes;
};
// More than a look's trials and the runs between looks of a long input.
Run runs[4096];
std::size_t run_count = 0;

void record(const char* body, std::size_t n) noexcept {
  if (n < 4096) {
    return;
  }
  if (run_count == 0 || runs[run_count - 1].body != body) {
    if (run_count == std::size(runs)) {
      return;  // a test's input never has this many
    }
    runs[run_count++] = {body, 0};
  }
  runs[run_count - 1].bytes += n;
}

[[gnu::destructor]] void report() {
  for (std::size_t i = 0; i < run_count; ++i) {
    char line[64];
    const int len = snprintf(line, sizeof line, "%s %llu\n", runs[i].body, runs[i].bytes);
    if (len > 0 && write(2, line, static_cast<std::size_t>(len)) < 0) {
      return;
    }
  }
}

}  // namespace

// The names the link gives the bodies and their originals: the C++ names of
// spacequote::bodies::rewrite_<body>(unsigned char*, std::size_t).
// How the name spells std::size_t, from tests/CMakeLists.txt: unsigned long
// on 64-bit targets, unsigned int on 32-bit ones.
#define SIZE_T_CODE SPACEQUOTE_SIZE_T_CODE
static_assert(std::is_same_v<std::size_t, unsigned long> == (SIZE_T_CODE[0] == 'm'));
#define MANGLED(length, body) "_ZN10spacequote6bodies" length "rewrite_" #body "EPh" SIZE_T_CODE
#define TRACED(length, body)                                                                                      \
  extern "C" void real_##body(unsigned char*, std::size_t) noexcept __asm__("__real_" MANGLED(length, body));     \
  extern "C" void wrap_##body(unsigned char* p, std::size_t n) noexcept __asm__("__wrap_" MANGLED(length, body)); \
  extern "C" void wrap_##body(unsigned char* p, std::size_t n) noexcept {                                         \
    record(#body, n);                                                                                             \
    real_##body(p, n);                                                                                            \
  }

TRACED("12", word)
#if SPACEQUOTE_HAS_VEC128
TRACED("14", vec128)
#endif
#if defined(__x86_64__) || defined(__i386__)
TRACED("12", avx2)
#endif
#if defined(__x86_64__)
TRACED("14", avx512)
TRACED("18", avx512vbmi)
#endif
#if defined(__i386__)
TRACED("12", sse2)
#endif
#ifdef SPACEQUOTE_NEON_BODY
TRACED("12", neon)
#endif
#ifdef SPACEQUOTE_ZVECTOR_BODY
TRACED("15", zvector)
#endif
#ifdef SPACEQUOTE_RVV_BODY
TRACED("11", rvv)
#endif
