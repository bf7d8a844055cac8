// SPDX-License-Identifier: MIT
// LD_PRELOAD library for the program under test: makes chosen calls of
// read(2) on fd 0, write(2) on fd 1 and 2 and close(2) on fd 1 fail or come
// up short. FAULT_READ, FAULT_WRITE, FAULT_ERR (writes to standard error)
// and FAULT_CLOSE each list the fate of the
// successive calls, colon-separated (the emulator of a cross build splits
// its -E values at commas):
//   -       the real call
//   short   the real call with the count cut to 3 bytes
//   zero    return 0 without doing anything (a write that moves nothing)
//   EINTR, EAGAIN, EIO, ENOSPC, EDQUOT, EINVAL   fail with that errno, doing
//           nothing
// A trailing '*' repeats the last entry forever; after the list, calls are
// real. FAULT_KCMP does the same for kcmp(2) made through syscall(2), with
// ENOSYS, EPERM, EACCES, EINVAL and EBADF as well (a kernel without it, a
// seccomp filter, a failure of its own).
// FAULT_BUDGET does the same for the reads of the pipe budget,
// /proc/sys/fs/pipe-user-pages-soft; a short read there fills the rest of
// the buffer with '9's, since what lies past the count read(2) returns is
// unspecified.
// FAULT_LOG_IO=1 has every read(2) on fd 0 and write(2) on fd 1 say on
// standard error where its buffer starts and how many bytes it asks for:
// "fault_inject: read 0x7f0000001040 524288", before the call is made;
// and every madvise(2) for huge pages, its start and length:
// "fault_inject: madvise 0x7f0000200000 2097152".
// FAULT_MAP_ANON=1 makes every anonymous mmap(2) of 4 MiB fail with
// ENOMEM: the program's one, for the blocks of long input, and no mapping
// of the C library's. FAULT_MAP_ANON=off maps it a page past a 2 MiB
// boundary instead, as a kernel that does not align large mappings to
// huge pages may.
// FAULT_WATCH_POS=1 checks standard input's position after every lseek(2)
// made before the first read and reports on standard error if it ever
// differs from where it started: what another reader of the same open file
// would see at that moment.
// FAULT_SIZE_ZERO=1 makes fstat(2) report a size of 0 for every regular
// file and block device, as procfs, sysfs and some FUSE file systems do for
// files that read as much more.
// FAULT_CLOCK_SYSCALL=1 reads the clock (clock_gettime(3)) by its system
// call, as where the vDSO cannot answer (a clock source it cannot read, a
// kernel or emulator without it), and says on standard error how the first
// call went, and the first failure after that: "fault_inject: clock ok" or
// "fault_inject: clock <errno name>".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Fate { kReal, kShort, kZero, kFail };

struct Decision {
  Fate fate = Fate::kReal;
  int err = 0;
};

Decision decide(const char* var, unsigned& calls) {
  const char* list = getenv(var);
  const unsigned index = calls++;
  if (list == nullptr) {
    return {};
  }
  const char* entry = list;
  unsigned i = 0;
  for (; i < index; ++i) {
    const char* next = strchr(entry, ':');
    if (next == nullptr) {
      break;
    }
    entry = next + 1;
  }
  if (i < index && entry[strcspn(entry, "*")] != '*') {
    return {};  // past the end of a list that does not repeat
  }
  const std::size_t len = strcspn(entry, ":*");
  auto is = [&](const char* word) { return strlen(word) == len && strncmp(entry, word, len) == 0; };
  if (is("short")) return {Fate::kShort, 0};
  if (is("zero")) return {Fate::kZero, 0};
  if (is("EINTR")) return {Fate::kFail, EINTR};
  if (is("EAGAIN")) return {Fate::kFail, EAGAIN};
  if (is("EIO")) return {Fate::kFail, EIO};
  if (is("ENOSPC")) return {Fate::kFail, ENOSPC};
  if (is("EDQUOT")) return {Fate::kFail, EDQUOT};
  if (is("ENOSYS")) return {Fate::kFail, ENOSYS};
  if (is("EPERM")) return {Fate::kFail, EPERM};
  if (is("EACCES")) return {Fate::kFail, EACCES};
  if (is("EINVAL")) return {Fate::kFail, EINVAL};
  if (is("EBADF")) return {Fate::kFail, EBADF};
  return {};
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

unsigned read_calls, write_calls, err_calls, close_calls, kcmp_calls, budget_calls;

constexpr char kBudgetFile[] = "/proc/sys/fs/pipe-user-pages-soft";
int budget_fd = -1;

template <typename Open>
int opened(Open next, const char* path, int flags, va_list ap) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
  const int fd = next(path, flags, mode);
  if (fd >= 0 && strcmp(path, kBudgetFile) == 0) budget_fd = fd;
  return fd;
}

ssize_t budget_read(ssize_t (*next)(int, void*, size_t), int fd, void* buf, size_t count) {
  const Decision d = decide("FAULT_BUDGET", budget_calls);
  if (d.fate == Fate::kFail) {
    errno = d.err;
    return -1;
  }
  if (d.fate == Fate::kZero) return 0;
  if (d.fate != Fate::kShort) return next(fd, buf, count);
  const ssize_t n = next(fd, buf, count < 3 ? count : 3);
  if (n >= 0) memset(static_cast<char*>(buf) + n, '9', count - static_cast<size_t>(n));
  return n;
}

// Where standard input stood at the first lseek, while still watched.
bool watching = getenv("FAULT_WATCH_POS") != nullptr;
bool watch_started = false;
long long watch_start = 0;  // wide enough for either lseek

template <typename Off>
Off watched_seek(Off (*next)(int, Off, int), int fd, Off offset, int whence) {
  if (!watching) return next(fd, offset, whence);
  if (!watch_started) {
    watch_start = static_cast<long long>(next(0, 0, SEEK_CUR));
    watch_started = true;
  }
  const int saved = errno;
  const Off r = next(fd, offset, whence);
  const int err = errno;
  if (static_cast<long long>(next(0, 0, SEEK_CUR)) != watch_start) {
    static const char kMoved[] = "fault_inject: standard input moved\n";
    static auto write_real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    write_real(2, kMoved, sizeof kMoved - 1);
  }
  errno = r < 0 ? err : saved;
  return r;
}

}  // namespace

namespace {

void log_transfer(const char* what, const void* buf, size_t count) {
  static const bool logging = getenv("FAULT_LOG_IO") != nullptr;
  if (!logging) return;
  static auto write_real = real<ssize_t (*)(int, const void*, size_t)>("write");
  char line[80];
  const int n = snprintf(line, sizeof line, "fault_inject: %s %p %zu\n", what, buf, count);
  if (n > 0) write_real(2, line, static_cast<size_t>(n));
}

}  // namespace

// Read and write share their fates: fail, or go through with the count cut.
template <typename Buf>
ssize_t transfer(ssize_t (*next)(int, Buf, size_t), int fd, Buf buf, size_t count, int target_fd, const char* var,
                 unsigned& calls) {
  if (fd == target_fd) {
    const Decision d = decide(var, calls);
    if (d.fate == Fate::kFail) {
      errno = d.err;
      return -1;
    }
    if (d.fate == Fate::kZero) {
      return 0;
    }
    if (d.fate == Fate::kShort && count > 3) {
      count = 3;
    }
  }
  return next(fd, buf, count);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (fd == 0) {
    watching = false;  // reading moves the position, as it should
    log_transfer("read", buf, count);
  }
  if (fd == budget_fd) return budget_read(next, fd, buf, count);
  return transfer(next, fd, buf, count, 0, "FAULT_READ", read_calls);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == 2) return transfer(next, fd, buf, count, 2, "FAULT_ERR", err_calls);
  if (fd == 1) log_transfer("write", buf, count);
  return transfer(next, fd, buf, count, 1, "FAULT_WRITE", write_calls);
}

namespace {

template <typename Off>
void* mapped(void* (*next)(void*, size_t, int, int, int, Off), void* addr, size_t length, int prot, int flags, int fd,
             Off offset) {
  static const char* const mode = getenv("FAULT_MAP_ANON");
  if (mode == nullptr || (flags & MAP_ANONYMOUS) == 0 || length != size_t{4} << 20) {
    return next(addr, length, prot, flags, fd, offset);
  }
  if (strcmp(mode, "off") != 0) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // A huge page more than asked for, then all but length from a page past
  // its first huge page boundary given back.
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* const wide = next(addr, length + kHuge, prot, flags, fd, offset);
  if (wide == MAP_FAILED) return wide;
  char* const w = static_cast<char*>(wide);
  char* const at = w + (kHuge - reinterpret_cast<std::uintptr_t>(w) % kHuge) % kHuge + page;
  if (at > w) munmap(w, static_cast<size_t>(at - w));
  munmap(at + length, static_cast<size_t>(w + length + kHuge - (at + length)));
  return at;
}

}  // namespace

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  return mapped(next, addr, length, prot, flags, fd, offset);
}

// Where off_t is 32 bits, a program built with 64-bit offsets calls this one.
extern "C" void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  static auto next = real<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
  return mapped(next, addr, length, prot, flags, fd, offset);
}

extern "C" int madvise(void* addr, size_t length, int advice) {
  static auto next = real<int (*)(void*, size_t, int)>("madvise");
  if (advice == MADV_HUGEPAGE) log_transfer("madvise", addr, length);
  return next(addr, length, advice);
}

extern "C" int open(const char* path, int flags, ...) {
  static auto next = real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const int fd = opened(next, path, flags, ap);
  va_end(ap);
  return fd;
}

// Where off_t is 32 bits, a program built with 64-bit offsets calls this one.
extern "C" int open64(const char* path, int flags, ...) {
  static auto next = real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  const int fd = opened(next, path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  if (fd == budget_fd) budget_fd = -1;
  if (fd == 1) {
    const Decision d = decide("FAULT_CLOSE", close_calls);
    if (d.fate == Fate::kFail) {
      next(fd);  // a failed close(2) still releases the descriptor on Linux
      errno = d.err;
      return -1;
    }
  }
  return next(fd);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
  static auto next = real<off_t (*)(int, off_t, int)>("lseek");
  return watched_seek(next, fd, offset, whence);
}

// Where off_t is 32 bits, a program built with 64-bit offsets calls this one.
extern "C" off64_t lseek64(int fd, off64_t offset, int whence) {
  static auto next = real<off64_t (*)(int, off64_t, int)>("lseek64");
  return watched_seek(next, fd, offset, whence);
}

extern "C" long syscall(long number, ...) {
  static auto next = real<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_kcmp) {
    const Decision d = decide("FAULT_KCMP", kcmp_calls);
    if (d.fate == Fate::kFail) {
      errno = d.err;
      return -1;
    }
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

// The clock read by system call nr, as the C library falls back to it.
int clock_by_syscall(long nr, clockid_t id, void* t) {
  static auto syscall_real = real<long (*)(long, ...)>("syscall");
  static auto write_real = real<ssize_t (*)(int, const void*, size_t)>("write");
  static bool said_first = false, said_failure = false;
  const int r = static_cast<int>(syscall_real(nr, id, t));
  const int err = errno;
  if (!said_first || (r != 0 && !said_failure)) {
    char line[64];
    const int n = snprintf(line, sizeof line, "fault_inject: clock %s\n", r == 0 ? "ok" : strerrorname_np(err));
    if (n > 0) write_real(2, line, static_cast<size_t>(n));
    said_failure = said_failure || r != 0;
    said_first = true;
  }
  errno = err;
  return r;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* t) {
  static auto next = real<int (*)(clockid_t, timespec*)>("clock_gettime");
  static const bool by_syscall = getenv("FAULT_CLOCK_SYSCALL") != nullptr;
  return by_syscall ? clock_by_syscall(SYS_clock_gettime, id, t) : next(id, t);
}

#ifdef SYS_clock_gettime64
// Where time_t is 32 bits, a program built with 64-bit time calls this one.
extern "C" int __clock_gettime64(clockid_t id, void* t) {
  static auto next = real<int (*)(clockid_t, void*)>("__clock_gettime64");
  static const bool by_syscall = getenv("FAULT_CLOCK_SYSCALL") != nullptr;
  return by_syscall ? clock_by_syscall(SYS_clock_gettime64, id, t) : next(id, t);
}
#endif

namespace {

template <typename Stat>
int sized(int result, Stat* st) {
  static const bool lie = getenv("FAULT_SIZE_ZERO") != nullptr;
  if (result == 0 && lie && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode))) st->st_size = 0;
  return result;
}

}  // namespace

// The program calls one of these, by the width of its off_t.
extern "C" int fstat(int fd, struct stat* st) {
  static auto next = real<int (*)(int, struct stat*)>("fstat");
  return sized(next(fd, st), st);
}

extern "C" int fstat64(int fd, struct stat64* st) {
  static auto next = real<int (*)(int, struct stat64*)>("fstat64");
  return sized(next(fd, st), st);
}
