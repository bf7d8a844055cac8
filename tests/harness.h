// SPDX-License-Identifier: MIT
// What the program's tests share: how the program is started (directly,
// under an emulator, or by the target's loader), descriptors that close
// themselves, pipes, the calls a seccomp filter of the test's makes fail,
// and how a run's end is checked.
#pragma once

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dense_input.h"
#include "process.h"
#include "reference_model.h"

namespace harness {

using namespace std::chrono_literals;
using namespace std::string_literals;
using reference::dense_input;
using testproc::kClosed;

extern const std::string kProgram;

// ---- Starting the program ---------------------------------------------------

// Whether the program runs under an emulator, which gives it no seccomp.
bool emulated();

pid_t spawn_program(testproc::Options o);

// The program (or another build of it, such as tests/body_trace) with
// input as a regular-file stdin and files as stdout and stderr.
testproc::Result run_program(const std::string& input, testproc::Options o = {}, const std::string& program = kProgram);

// How a run on streams the test made ended, and what it wrote to stderr.
struct Outcome {
  testproc::Status status;
  std::string err;
};

// The program on in and out with a file of its own as stderr, waited for;
// options gives the rest (its in, out and err are replaced).
Outcome run_on(int in, int out, testproc::Options options = {}, std::chrono::milliseconds timeout = 30s);

// Whether a run ended by exiting with code; if not, how it did end.
testing::AssertionResult exited_with(const testproc::Status& status, int code);

// ---- Descriptors ------------------------------------------------------------

// A descriptor closed when it goes, so that a test that stops at a failed
// ASSERT leaks none. It reads as the int it holds (kClosed: none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, kClosed)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, kClosed));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  operator int() const { return fd_; }  // NOLINT(google-explicit-constructor): used as the descriptor it is
  void reset(int fd = kClosed);

 private:
  int fd_ = kClosed;
};

// Several descriptors to own together, as a list.
template <typename... Ints>
std::vector<Fd> owning(Ints... fds) {
  std::vector<Fd> out;
  (out.emplace_back(fds), ...);
  return out;
}

// For a table of streams: the stream closed in the program, whatever file
// the test has.
inline int closed(int) { return kClosed; }

// A new open of the file behind fd: another open file description, with its
// own position and flags.
int reopen(int fd, int flags);

void write_fully(int fd, const std::string& s);

struct Pipe {
  Fd read_end, write_end;
  Pipe();
  void close_read() { read_end.reset(); }
  void close_write() { write_end.reset(); }
};

// Binds fd to a free port on the loopback address; at is then that address.
bool bind_loopback(int fd, sockaddr_in& at);

// ---- Calls made to fail ------------------------------------------------------

// A system call for a seccomp filter to make fail: every call of that
// number, or only those whose argument arg (from 0) is value.
struct Denial {
  long nr;
  int arg = -1;  // -1: whatever the arguments
  unsigned value = 0;
  int err = 0;    // what it fails with, if not the err deny() is given
  int arg2 = -1;  // a second argument that must match as well
  unsigned value2 = 0;
};

// Makes the calls listed fail with err in this process and what it runs.
// Async-signal-safe, for a child between fork and exec.
bool deny(std::span<const Denial> calls, int err);

// A before_exec that denies calls so, or stops the child; calls must
// outlive the child's start.
std::function<void()> denying(std::span<const Denial> calls, int err);

inline const Denial kKcmp[] = {{SYS_kcmp}};
bool kernel_has_kcmp();

// Whether a seccomp filter set here reaches the program. qemu-user refuses
// a guest's filter (it would filter the emulator's own calls), so under it
// the tests that need one are skipped.
bool seccomp_applies();

// The calls behind fstat(2), lseek(2) and fcntl(2) on any Linux target.
std::vector<long> fstat_calls();
std::vector<long> lseek_calls();
std::vector<long> fcntl_calls();

// Calls to make fail: each of numbers, whatever its arguments or only with
// argument arg equal to value, with err (0: deny()'s own).
std::vector<Denial> each_of(const std::vector<long>& numbers, int arg = -1, unsigned value = 0, int err = 0);

// Seeks with whence, to offset if it is given: lseek(fd, offset, whence),
// and _llseek(fd, high, low, result, whence) where the target has it.
std::vector<Denial> seeks(unsigned whence, int offset = -1);
// Seeks with whence by offset, negative ones too (the low half of the
// offset compared): the moved-position probe's relative moves.
std::vector<Denial> seeks_by(unsigned whence, int offset);

// A socket call, made directly or, where the C library makes it through
// socketcall(2) (i386, s390x), as operation op of that.
std::vector<Denial> socket_call(long nr, unsigned op);
// socketcall(2)'s operations, from <linux/net.h>.
constexpr unsigned kGetsockname = 6, kGetpeername = 7, kGetsockopt = 15;

// fcntl(fd, F_GETFD) failing with EBADF, as on a closed descriptor.
std::vector<Denial> closed_by_fcntl(unsigned fd);

template <typename... Lists>
std::vector<Denial> joined(std::vector<Denial> first, const Lists&... rest) {
  (first.insert(first.end(), rest.begin(), rest.end()), ...);
  return first;
}

// ---- Calls answered for the kernel ---------------------------------------------

// What a supervisor does with a call: lets it go on as made, or answers it
// without its being made, with value or failing with err.
struct Answer {
  bool go_on = true;
  long value = 0;
  int err = 0;
  // Written into the caller's memory at out_address first, where a call
  // answered returns something through a pointer (an ioctl's argument).
  std::uint64_t out_address = 0;
  std::string out_bytes;
};
using Supervisor = std::function<Answer(const seccomp_data& call)>;

// Runs the program as run_on does, every call of numbers it makes put to
// supervise by a seccomp user-notification supervisor in this process: how
// a container runtime emulates a call, and so what it can make up.
// options.before_exec runs first. Needs seccomp_applies().
Outcome run_supervised(int in, int out, const std::vector<long>& numbers, Supervisor supervise,
                       testproc::Options options = {}, std::chrono::milliseconds timeout = 30s);

// run_supervised with every call nr answered with value.
Outcome run_answering(int in, int out, long nr, long value, testproc::Options options = {},
                      std::chrono::milliseconds timeout = 30s);

// How kcmp(2) answers the program: as the kernel does; failing with err,
// by the preloaded library (which works under an emulator too) or by a
// seccomp filter (the real call fails); or "two opens" (1), made up by a
// supervisor (run_answering).
struct KcmpPath {
  std::string name;
  enum How { kKernel, kPreload, kSeccomp, kSupervisor } how;
  int err = 0;  // what kcmp(2) fails with, for kPreload and kSeccomp
  const char* err_name = "";
};

inline void PrintTo(const KcmpPath& p, std::ostream* os) { *os << p.name; }

// kcmp(2) as the kernel has it, failing with EPERM or ENOSYS by a seccomp
// filter, and answering "two opens".
std::vector<KcmpPath> kcmp_kernel_denied_and_made_up();

// Sets options up for path (appending to before_exec and env): "" or why
// the path cannot be taken here, for a test to skip with.
std::string arrange(const KcmpPath& path, testproc::Options& options);

// run_on, or run_answering for kSupervisor.
Outcome run_on(const KcmpPath& path, int in, int out, testproc::Options options = {},
               std::chrono::milliseconds timeout = 30s);

// ---- A file system that makes its numbers up -----------------------------------

// A mount of tests/shifting_inodes_fs.py on dir, whose file "f" and FIFOs
// "p" and "q" report a new inode number every time they are looked at; why
// says why it is not there, where it cannot be had here (no /dev/fuse, as
// in a build chroot, or the mount fails).
struct ShiftingInodesMount {
  ShiftingInodesMount();
  ~ShiftingInodesMount();
  ShiftingInodesMount(const ShiftingInodesMount&) = delete;
  ShiftingInodesMount& operator=(const ShiftingInodesMount&) = delete;
  bool up() const { return why.empty(); }
  std::string dir, why;
  pid_t server = -1;
};

// ---- What the program says ----------------------------------------------------

inline const std::string kNoPermission = ": Operation not permitted\n";

}  // namespace harness
