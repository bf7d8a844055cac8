// The one place that chooses which body of the rewrite runs.
#include "rewrite.h"

#include "kernels/bodies.h"

namespace spacequote {
namespace {

#if defined(__x86_64__)
bool has_sse2() noexcept { return true; }  // part of the x86-64 baseline
bool has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }
bool has_avx512() noexcept { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
#endif
bool anywhere() noexcept { return true; }

// Best first; the last one runs anywhere.
constexpr Kernel kKernels[] = {
#if defined(__x86_64__)
    {"avx512", bodies::rewrite_avx512, has_avx512},
    {"avx2", bodies::rewrite_avx2, has_avx2},
    {"sse2", bodies::rewrite_sse2, has_sse2},
#endif
    {"scalar", bodies::rewrite_scalar, anywhere},
};

void choose_and_rewrite(unsigned char* p, std::size_t n) noexcept;

// Starts as a trampoline that makes the choice on the first call, so that no
// initialiser runs before main.
void (*active)(unsigned char*, std::size_t) noexcept = choose_and_rewrite;

void choose_and_rewrite(unsigned char* p, std::size_t n) noexcept {
  active = best_kernel().rewrite;
  active(p, n);
}

}  // namespace

std::span<const Kernel> kernels() noexcept { return kKernels; }

const Kernel& best_kernel() noexcept {
  for (const Kernel& k : kKernels) {
    if (k.supported()) {
      return k;
    }
  }
  return kKernels[std::size(kKernels) - 1];
}

void rewrite_pairs(unsigned char* p, std::size_t n) noexcept { active(p, n); }

}  // namespace spacequote
