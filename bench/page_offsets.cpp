// SPDX-License-Identifier: MIT
// Copies standard input to standard output as the program moves its
// blocks, with nothing rewritten: each block is read READ bytes into a
// page-aligned buffer and written from WRITE bytes into it, the READ - WRITE
// bytes before the block being the end of the block before, carried as the
// program carries its held byte. Shows what the place of a write's source in
// its page costs by itself:
//   page_offsets 0 0     both page-aligned
//   page_offsets 4096 4095   the layout the program once had: every write
//                        from the last byte of a page
//   page_offsets 64 63   the program's layout now
// An output pipe is grown to the block, as the program grows it (within the
// kernel's leave).
//   page_offsets READ WRITE [BLOCK_KIB] < in > out   (BLOCK_KIB: 512)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_all(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: page_offsets READ WRITE [BLOCK_KIB] < in > out\n", stderr);
    return 2;
  }
  const std::size_t read_at = std::strtoul(argv[1], nullptr, 10);
  const std::size_t write_at = std::strtoul(argv[2], nullptr, 10);
  const std::size_t block = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512) * 1024;
  if (write_at > read_at || read_at > 4096 || block == 0) {
    std::fputs("page_offsets: WRITE <= READ <= 4096, BLOCK_KIB > 0\n", stderr);
    return 2;
  }
  const std::size_t carry = read_at - write_at;
  auto* buf = static_cast<unsigned char*>(std::aligned_alloc(4096, 4096 + block));
  if (buf == nullptr) return 1;
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(block));  // not a pipe, or refused: as it is
  unsigned char held[4096];
  std::size_t holding = 0;  // fewer than carry only before enough input has come
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf + read_at, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    const std::size_t len = static_cast<std::size_t>(n);
    unsigned char* first = buf + read_at - holding;
    std::memcpy(first, held, holding);
    const std::size_t total = holding + len;
    holding = total < carry ? total : carry;
    std::memcpy(held, first + total - holding, holding);
    if (!write_all(first, total - holding)) return 1;
  }
  return write_all(held, holding) ? 0 : 1;
}
