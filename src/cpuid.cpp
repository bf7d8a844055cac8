// SPDX-License-Identifier: MIT
// CPUID, alone in its file: see x86_features.h.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include "x86_features.h"

bool spacequote_cpuid(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx,
                      unsigned* edx) noexcept {
  return __get_cpuid_count(leaf, subleaf, eax, ebx, ecx, edx) != 0;
}
#endif
