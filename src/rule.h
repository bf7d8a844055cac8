// SPDX-License-Identifier: MIT
// The byte rule and the contract every body of the rewrite keeps. Included
// by the bodies and by the dispatch that chooses among them; nothing here
// depends on the instruction set.
#pragma once

#include <cstddef>

namespace spacequote {

inline constexpr unsigned char kSpace = 0x20;
inline constexpr unsigned char kQuote = 0x22;
inline constexpr unsigned char kBackslash = 0x5C;

// A body rewrites in place every space in p[0, n) that is directly followed
// by a double quote in p[0, n) as a backslash. The last byte, p[n-1], is
// never changed: whether it is rewritten depends on a byte not yet in the
// block. Pairs cannot overlap (a quote never starts one), so every output
// byte depends only on its own input byte and the next one, and rewriting a
// stretch a second time changes nothing: bodies may go over bytes twice.
// A body reads nothing outside p[0, n).
using RewriteFn = void (*)(unsigned char* p, std::size_t n) noexcept;

}  // namespace spacequote
