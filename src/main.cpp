// spacequote: copies standard input to standard output, writing every space
// that is directly followed by a double quote as a backslash.

#include <unistd.h>

#include <cerrno>

#include "block_filter.h"
#include "fd_io.h"

namespace {

int fail(const char* direction, int err) {
  spacequote::report_error(direction, err);
  return 1;
}

}  // namespace

int main() {
  using spacequote::BlockFilter;
  alignas(64) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kBlockSize];
  BlockFilter filter(storage, sizeof storage);

  bool wrote = false;
  for (;;) {
    const ssize_t n = spacequote::read_some(STDIN_FILENO, filter.block(), filter.block_size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      // The read failure is the one reported; the held byte still goes out
      // so that everything read is written.
      const int read_err = errno;
      spacequote::write_all(STDOUT_FILENO, filter.finish());
      spacequote::close_fd(STDOUT_FILENO);
      return fail("read", read_err);
    }
    const auto out = filter.accept(static_cast<std::size_t>(n));
    if (!spacequote::write_all(STDOUT_FILENO, out)) {
      return fail("write", errno);
    }
    wrote = wrote || !out.empty();
  }

  const auto rest = filter.finish();
  if (!spacequote::write_all(STDOUT_FILENO, rest)) {
    return fail("write", errno);
  }
  wrote = wrote || !rest.empty();
  // Closing is where some file systems report a failed write. A stdout that
  // was closed from the start is no failure if nothing was ever written.
  if (!spacequote::close_fd(STDOUT_FILENO) && !(errno == EBADF && !wrote)) {
    return fail("write", errno);
  }
  return 0;
}
