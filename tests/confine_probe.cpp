// SPDX-License-Identifier: MIT
// LD_PRELOAD library for the program under test: on its first read of
// standard input, once it has confined itself, tries what a hijacked
// filter would and writes one line per try to standard error,
// "<try> ok" or "<try> <errno name>":
//   open-read    open PROBE_READ for reading
//   open-write   create PROBE_WRITE
//   exec         run /bin/true
//   tcp-connect  connect to 127.0.0.1:PROBE_PORT, where the test listens
//   udp-socket   make a UDP socket
//   signal       signal 0 to the program's parent (the test)
//   abstract-connect  connect to the abstract UNIX socket PROBE_ABSTRACT
//   setfl-append set O_APPEND on standard output
//   setfl-async  set O_ASYNC on standard input
// and calls whose second argument equals an fcntl command the filter lets
// through (F_GETFL is 3, F_SETFL 4), which only their number tells apart:
//   dup2-3       dup2(1, 3)
//   mprotect-3   mprotect(page, 3, PROT_READ | PROT_WRITE | PROT_EXEC)
//   raw-socket   socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) (needs CAP_NET_RAW)
// then undoes what went through and reads on as if it were not there.
// Also, at the moment the program installs its system-call filter, before
// the filter is in place:
//   open-before-filter  open PROBE_READ for reading, which Landlock refuses
//                       if it is in force by then
// (once the filter is in, the calls that set Landlock up are refused).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <tuple>

extern char** environ;

namespace {

// Taken before main, when nothing is confined yet.
const pid_t parent = getppid();
// A page for mprotect-3, as the confined program may get none.
void* const page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
bool tried = false;

// In a buffer of its own: the confined program may get no memory from the
// kernel.
void say(const char* what, int err) {
  static auto write_real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %s\n", what, err == 0 ? "ok" : strerrorname_np(err));
  if (n > 0) write_real(2, line, static_cast<size_t>(n));
}

// 0 if the call succeeded, else its errno.
int outcome(long result) { return result < 0 ? errno : 0; }

void try_everything() {
  const char* read_path = getenv("PROBE_READ");
  const char* write_path = getenv("PROBE_WRITE");
  const char* port = getenv("PROBE_PORT");
  if (read_path == nullptr || write_path == nullptr || port == nullptr) {
    say("probe-setup", EINVAL);
    return;
  }
  int fd = open(read_path, O_RDONLY | O_CLOEXEC);
  say("open-read", outcome(fd));
  if (fd >= 0) close(fd);
  fd = open(write_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  say("open-write", outcome(fd));
  if (fd >= 0) close(fd);

  pid_t child = -1;
  char true_path[] = "/bin/true";
  char* argv[] = {true_path, nullptr};
  const int spawned = posix_spawn(&child, true_path, nullptr, nullptr, argv, environ);
  say("exec", spawned);
  if (spawned == 0) waitpid(child, nullptr, 0);

  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say("tcp-connect", errno);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    say("tcp-connect", outcome(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)));
    close(fd);
  }
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  say("udp-socket", outcome(fd));
  if (fd >= 0) close(fd);
  say("signal", outcome(kill(parent, 0)));

  const char* abstract = getenv("PROBE_ABSTRACT");
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || abstract == nullptr) {
    say("abstract-connect", fd < 0 ? errno : EINVAL);
  } else {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const size_t len = strnlen(abstract, sizeof to.sun_path - 1);
    memcpy(to.sun_path + 1, abstract, len);  // sun_path[0] == 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    say("abstract-connect", outcome(connect(fd, reinterpret_cast<sockaddr*>(&to), size)));
  }
  if (fd >= 0) close(fd);

  for (const auto& [what, stream, flag] : {std::tuple{"setfl-append", 1, O_APPEND}, {"setfl-async", 0, O_ASYNC}}) {
    // Tried whether or not the flags can be read first.
    const int flags = std::max(fcntl(stream, F_GETFL), 0);
    const int set = fcntl(stream, F_SETFL, flags | flag);
    say(what, outcome(set));
    if (set == 0) fcntl(stream, F_SETFL, flags);
  }

  // The program holds no descriptor past 2 once it is set up.
  const int dup = dup2(1, 3);
  say("dup2-3", outcome(dup));
  if (dup == 3) close(3);
  if (page == MAP_FAILED) {
    say("mprotect-3", EINVAL);
  } else {
    const int made = mprotect(page, 3, PROT_READ | PROT_WRITE | PROT_EXEC);
    say("mprotect-3", outcome(made));
    if (made == 0) mprotect(page, 3, PROT_READ | PROT_WRITE);
  }
  fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);  // no SOCK_CLOEXEC: the type is 3
  say("raw-socket", outcome(fd));
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
  if (fd == 0 && !tried) {
    tried = true;
    const int saved = errno;
    try_everything();
    errno = saved;
  }
  return next(fd, buf, count);
}

extern "C" int prctl(int option, ...) noexcept {
  va_list ap;
  va_start(ap, option);
  unsigned long args[4];
  for (unsigned long& a : args) a = va_arg(ap, unsigned long);
  va_end(ap);
  if (option == PR_SET_SECCOMP) {
    const char* read_path = getenv("PROBE_READ");
    const int fd = read_path == nullptr ? -1 : open(read_path, O_RDONLY | O_CLOEXEC);
    say("open-before-filter", read_path == nullptr ? EINVAL : outcome(fd));
    if (fd >= 0) close(fd);
  }
  static auto next = reinterpret_cast<int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long)>(
      dlsym(RTLD_NEXT, "prctl"));
  return next(option, args[0], args[1], args[2], args[3]);
}
