#include "fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace spacequote {
namespace {

bool would_block(int err) noexcept {
  // EWOULDBLOCK is EAGAIN on Linux; both are named as POSIX allows either.
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Sleeps until fd is ready for events. Returns false with errno set if poll
// itself fails; readiness errors (POLLERR, POLLHUP) are left to the next
// read or write to report precisely.
bool wait_ready(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

ssize_t read_some(int fd, unsigned char* buf, std::size_t cap) noexcept {
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (!would_block(errno) || !wait_ready(fd, POLLIN)) {
      return -1;
    }
  }
}

bool write_all(int fd, std::span<const unsigned char> bytes) noexcept {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && would_block(errno)) {
      if (!wait_ready(fd, POLLOUT)) {
        return false;
      }
      continue;
    }
    if (n == 0) {
      // write(2) gives 0 for a non-empty request only on odd devices; a
      // retry could spin forever, so it is a failure like running out of room.
      errno = ENOSPC;
    }
    return false;
  }
  return true;
}

bool close_fd(int fd) noexcept { return close(fd) == 0 || errno == EINTR; }

void report_error(const char* direction, int err) noexcept {
  char line[256];
  const char* reason = strerror(err);
  std::size_t len = 0;
  for (const char* part : {"spacequote: ", direction, " error: ", reason}) {
    const std::size_t n = std::min(strlen(part), sizeof line - 1 - len);
    memcpy(line + len, part, n);
    len += n;
  }
  line[len++] = '\n';
  // Best effort: there is nowhere left to report a failure to report.
  while (write(STDERR_FILENO, line, len) < 0 && errno == EINTR) {
  }
}

}  // namespace spacequote
