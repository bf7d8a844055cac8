// SPDX-License-Identifier: MIT
// Machine words, for targets without a vector baseline (armhf, s390x,
// riscv64) and as the body every CPU runs. Loads are aligned, since some of
// these CPUs trap or crawl on unaligned words; the bytes one position on are
// shifted in from the next word, which is the one place byte order matters.
#include <cstdint>
#include <cstring>

#include "bodies/bodies.h"
#include "bodies/window_loop.h"

namespace {

using Word = std::uintptr_t;
constexpr std::size_t kBytes = sizeof(Word);
constexpr Word kOnes = ~Word{0} / 0xFF;  // 0x01 in every byte
constexpr Word kLow7 = kOnes * 0x7F;

// 0x80 in exactly the bytes of x that are zero. Exact, unlike the shorter
// (x - ones) & ~x form, which can flag a 0x01 byte above a zero byte: no
// carry crosses a byte here, since (x & 0x7F) + 0x7F < 0x100.
constexpr Word zero_bytes(Word x) noexcept { return ~(((x & kLow7) + kLow7) | x | kLow7); }

// The word whose byte k is byte k + 1 of memory, from the word at p and the
// word after it.
constexpr Word next_bytes(Word here, Word after) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return (here << 8) | (after >> (8 * (kBytes - 1)));
#else
  return (here >> 8) | (after << (8 * (kBytes - 1)));
#endif
}

Word load(const unsigned char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

void spacequote::bodies::rewrite_word(unsigned char* p, std::size_t n) noexcept {
  std::size_t i = (kBytes - reinterpret_cast<std::uintptr_t>(p) % kBytes) % kBytes;
  if (n < i + 2 * kBytes) {
    rewrite_bytes(p, 0, n);
    return;
  }
  rewrite_bytes(p, 0, i + 1);  // up to the first aligned word, and the pair into it
  // A word needs the whole next word loaded: i + 2 * kBytes <= n.
  Word here = load(p + i);
  for (; i + 2 * kBytes <= n; i += kBytes) {
    const Word after = load(p + i + kBytes);
    const Word pairs = zero_bytes(here ^ (kOnes * kSpace)) & zero_bytes(next_bytes(here, after) ^ (kOnes * kQuote));
    // 0x80 -> 0x01 -> the bits a space and a backslash differ in; no
    // carries, as 0x7C < 0x100. Stored every time: a branch on pairs would
    // be mispredicted over and over on text dense in pairs.
    const Word out = here ^ ((pairs >> 7) * (kSpace ^ kBackslash));
    std::memcpy(p + i, &out, sizeof out);
    here = after;
  }
  rewrite_bytes(p, i, n);
}
