// Every system call on the standard streams goes through here: retries,
// partial writes and errors are handled in this one place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace spacequote {

// Reads up to cap bytes from fd. Retries after EINTR and, on a non-blocking
// descriptor, waits with poll(2) after EAGAIN. Returns the count read (> 0),
// 0 at end of input, or -1 with errno set.
ssize_t read_some(int fd, unsigned char* buf, std::size_t cap) noexcept;

// Writes all of bytes to fd, continuing after short writes and retrying or
// waiting as read_some does. Returns false with errno set on failure.
bool write_all(int fd, std::span<const unsigned char> bytes) noexcept;

// Closes fd. EINTR counts as success: Linux has released the descriptor by
// then and a retry could close one opened meanwhile. Returns false with errno
// set on any other failure.
bool close_fd(int fd) noexcept;

// Writes "spacequote: <direction> error: <strerror(err)>\n" to standard error
// in one write.
void report_error(const char* direction, int err) noexcept;

}  // namespace spacequote
