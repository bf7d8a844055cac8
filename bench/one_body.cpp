// SPDX-License-Identifier: MIT
// Linked in place of the rewrite's dispatch for the benchmark's one-body
// builds (spacequote_body_NAME, built with ONE_BODY=rewrite_NAME): every
// block rewritten by that x86 body, the sizes still chosen, no bodies to
// compare. What each body costs end to end, beside the floors of
// no_rewrite.cpp. Run only on a CPU that has the body (bench/run.py asks
// body_probe).
#include "bodies/bodies.h"
#include "rewrite.h"

void spacequote::rewrite_pairs(unsigned char* p, std::size_t n) noexcept { spacequote::bodies::ONE_BODY(p, n); }

std::span<const spacequote::RewriteFn> spacequote::rival_bodies() noexcept {
  static constexpr spacequote::RewriteFn kOnly[] = {spacequote::rewrite_pairs};
  return kOnly;
}

void spacequote::use_rival(std::size_t) noexcept {}
