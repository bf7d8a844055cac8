// SPDX-License-Identifier: MIT
// Which x86 vector bodies the CPU and its OS allow, decided from the
// registers CPUID and XGETBV return: a pure function, so that every
// combination of them can be tried without the CPU at hand.
#pragma once

#include <string_view>

namespace spacequote {

struct X86Registers {
  bool leaf1 = false;  // CPUID leaf 1 answered
  unsigned leaf1_ecx = 0;
  unsigned leaf1_edx = 0;
  unsigned xcr0 = 0;   // the low half of XCR0, read only where leaf 1 reports OSXSAVE
  bool leaf7 = false;  // CPUID leaf 7, subleaf 0, answered
  unsigned leaf7_ebx = 0;
  unsigned leaf7_ecx = 0;
};

struct X86Features {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512 = false;  // F and BW
  bool avx512vbmi = false;
  friend bool operator==(const X86Features&, const X86Features&) = default;
};

// A vector width counts only if the OS also saves its registers: AVX
// needs XCR0's SSE and AVX state, AVX-512 those and the opmask and ZMM
// state; SSE state has been saved by every kernel that runs this program.
X86Features decide_x86_features(const X86Registers& r) noexcept;

// Whether the gate of the x86 body of that name (all_bodies()) lets it run
// on a CPU that reports r; false for a name without a gate.
bool x86_gate_allows(std::string_view body, const X86Registers& r) noexcept;

}  // namespace spacequote

// CPUID for leaf and subleaf, as __get_cpuid_count gives it: false where
// the CPU has no such leaf. The one place the program runs CPUID, in a
// file of its own (cpuid.cpp) and with a C name, so that a test build can
// wrap it at link time (-Wl,--wrap=spacequote_cpuid) and count its calls
// on any CPU and under an emulator, where CPUID cannot be made to trap.
extern "C" bool spacequote_cpuid(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx,
                                 unsigned* edx) noexcept;
