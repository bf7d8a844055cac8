// SPDX-License-Identifier: MIT
// Linked into the program itself, whose rewrite bodies the link wraps
// (-Wl,--wrap, tests/CMakeLists.txt): every block of 4 KiB and more, the
// blocks whose body is chosen, is recorded with the body that rewrote it,
// and at exit the runs of blocks one body rewrote are written to standard
// error in order, one line each: "<body> <bytes>".
// On x86 the one function that runs CPUID is wrapped too, and at exit
// "cpuid N" and "leaf7 M" say how often it was called, and how often for
// leaf 7. BODY_TRACE_CPUID=without-avx answers leaf 1 as this CPU would
// without AVX (ECX bit 28 clear).
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <type_traits>

#include "bodies/bodies.h"
#include "bodies_built.h"
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "x86_features.h"
#endif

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

long cpuid_calls = 0;
long leaf7_calls = 0;

[[gnu::destructor]] void report() {
#if defined(__x86_64__) || defined(__i386__)
  char counts[64];
  const int n = snprintf(counts, sizeof counts, "cpuid %ld\nleaf7 %ld\n", cpuid_calls, leaf7_calls);
  if (n > 0 && write(2, counts, static_cast<std::size_t>(n)) < 0) {
    return;
  }
#endif
  for (std::size_t i = 0; i < run_count; ++i) {
    char line[64];
    const int len = snprintf(line, sizeof line, "%s %llu\n", runs[i].body, runs[i].bytes);
    if (len > 0 && write(2, line, static_cast<std::size_t>(len)) < 0) {
      return;
    }
  }
}

}  // namespace

// The names the link gives the bodies and their originals, from the table
// of bodies (bodies_built.h).
static_assert(std::is_same_v<std::size_t, unsigned long> == (SPACEQUOTE_SIZE_T_CODE[0] == 'm'));
#define TRACED(body, link_name)                                                                       \
  extern "C" void real_##body(unsigned char*, std::size_t) noexcept __asm__("__real_" link_name);     \
  extern "C" void wrap_##body(unsigned char* p, std::size_t n) noexcept __asm__("__wrap_" link_name); \
  extern "C" void wrap_##body(unsigned char* p, std::size_t n) noexcept {                             \
    record(#body, n);                                                                                 \
    real_##body(p, n);                                                                                \
  }
SPACEQUOTE_TRACED_BODIES

#if defined(__x86_64__) || defined(__i386__)
extern "C" bool __real_spacequote_cpuid(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx,
                                        unsigned* edx) noexcept;
extern "C" bool __wrap_spacequote_cpuid(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx,
                                        unsigned* edx) noexcept {
  ++cpuid_calls;
  if (leaf == 7) ++leaf7_calls;
  const bool answered = __real_spacequote_cpuid(leaf, subleaf, eax, ebx, ecx, edx);
  const char* cpu = getenv("BODY_TRACE_CPUID");
  if (leaf == 1 && cpu != nullptr && strcmp(cpu, "without-avx") == 0) *ecx &= ~unsigned{bit_AVX};
  return answered;
}
#endif
