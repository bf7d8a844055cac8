// SPDX-License-Identifier: MIT
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {

const std::string kProgram = SPACEQUOTE_BINARY;

namespace {

// How the program under test is started: directly; or in a cross build
// under the target's emulator, which takes the program's environment as -E
// options (an LD_PRELOAD in its own environment would be loaded into the
// emulator, not the program), and which logs the program's system calls to
// a file a run in SPACEQUOTE_STRACE_DIR when that is set; or, where this
// kernel runs the target's programs itself (i386 on x86-64), by the
// target's dynamic loader that SPACEQUOTE_LOADER names with its options, on
// the real kernel, where seccomp and Landlock apply.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

const char* native_loader() { return std::getenv("SPACEQUOTE_LOADER"); }

std::string launch(testproc::Options& o, const std::string& program = kProgram) {
  if (const char* loader = native_loader()) {
    std::vector<std::string> args = words(loader);
    const std::string path = args.front();
    args.erase(args.begin());
    args.push_back(program);
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = args;
    return path;
  }
#ifdef SPACEQUOTE_EMULATOR
  std::vector<std::string> emulator = words(SPACEQUOTE_EMULATOR);
  std::vector<std::string> args(emulator.begin() + 1, emulator.end());
  for (const auto& e : o.env) args.insert(args.end(), {"-E", e});
  if (const char* dir = std::getenv("SPACEQUOTE_STRACE_DIR"))
    args.insert(args.end(), {"-strace", "-D", dir + "/%d.log"s});
  args.push_back(program);
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = args;
  o.env.clear();
  return emulator.front();
#else
  return program;
#endif
}

}  // namespace

bool emulated() {
#ifdef SPACEQUOTE_EMULATOR
  return native_loader() == nullptr;
#else
  return false;
#endif
}

pid_t spawn_program(testproc::Options o) {
  const std::string path = launch(o);
  return testproc::spawn(path, o);
}

testproc::Result run_program(const std::string& input, testproc::Options o, const std::string& program) {
  const std::string path = launch(o, program);
  return testproc::run(path, input, o);
}

Outcome run_on(int in, int out, testproc::Options options, std::chrono::milliseconds timeout) {
  const Fd err(testproc::file_with(""));
  options.in = in;
  options.out = out;
  options.err = err;
  Outcome run;
  run.status = testproc::wait_exit(spawn_program(std::move(options)), timeout);
  run.err = testproc::file_content(err);
  return run;
}

testing::AssertionResult exited_with(const testproc::Status& status, int code) {
  if (status.exited && status.code == code) return testing::AssertionSuccess();
  if (status.exited) return testing::AssertionFailure() << "exit " << status.code << ", not " << code;
  return testing::AssertionFailure() << "signal " << status.signal << " (" << strsignal(status.signal) << "), not exit "
                                     << code;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int reopen(int fd, int flags) { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC); }

void write_fully(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

Pipe::Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

bool bind_loopback(int fd, sockaddr_in& at) {
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  return bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0;
}

// Makes the calls listed fail with err in this process and what it runs.
// Async-signal-safe, for a child between fork and exec. The filter looks at
// the system call number and the low half of an argument alone: the
// program is of the test's own architecture, so the numbers mean the same,
// and every value looked for fits 32 bits.
bool deny(std::span<const Denial> calls, int err) {
  constexpr std::size_t kMax = 64;
  sock_filter code[kMax];
  std::size_t n = 0;
  const auto emit = [&](sock_filter f) {
    if (n < kMax) code[n++] = f;
  };
  // The low half of a 64-bit argument on a little-endian target.
  const auto arg_equals = [&](int arg, unsigned value, __u8 skip) {
    emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * arg)));
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
  };
  for (const Denial& d : calls) {
    const unsigned fail = SECCOMP_RET_ERRNO | (static_cast<unsigned>(d.err != 0 ? d.err : err) & SECCOMP_RET_DATA);
    const int args = (d.arg >= 0 ? 1 : 0) + (d.arg2 >= 0 ? 1 : 0);
    emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(d.nr), 0, static_cast<__u8>(1 + 2 * args)));
    if (d.arg >= 0) arg_equals(d.arg, d.value, static_cast<__u8>(d.arg2 >= 0 ? 3 : 1));
    if (d.arg2 >= 0) arg_equals(d.arg2, d.value2, 1);
    emit(BPF_STMT(BPF_RET | BPF_K, fail));
  }
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (n == kMax) return false;  // the list did not fit
  const sock_fprog program{static_cast<unsigned short>(n), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A before_exec that denies calls so, or stops the child; calls must
// outlive the child's start.
std::function<void()> denying(std::span<const Denial> calls, int err) {
  return [calls, err] {
    if (!deny(calls, err)) _exit(testproc::kSetupFailed);
  };
}

bool kernel_has_kcmp() {
  const pid_t self = getpid();
  return syscall(SYS_kcmp, self, self, KCMP_FILE, 0, 0) >= 0;
}

// Asked of kcmp(2), which the program calls too.
bool seccomp_applies() {
  static const bool applies = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      const pid_t self = getpid();
      _exit(deny(kKcmp, EACCES) && syscall(SYS_kcmp, self, self, KCMP_FILE, 0, 0) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return applies;
}

std::vector<long> fstat_calls() {
  return {
#ifdef SYS_fstat
      SYS_fstat,
#endif
#ifdef SYS_fstat64
      SYS_fstat64,
#endif
#ifdef SYS_newfstatat
      SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
      SYS_fstatat64,
#endif
#ifdef SYS_statx
      SYS_statx,
#endif
  };
}
std::vector<long> lseek_calls() {
  return {
      SYS_lseek,
#ifdef SYS__llseek
      SYS__llseek,
#endif
  };
}
std::vector<long> fcntl_calls() {
  return {
      SYS_fcntl,
#ifdef SYS_fcntl64
      SYS_fcntl64,
#endif
  };
}

std::vector<Denial> each_of(const std::vector<long>& numbers, int arg, unsigned value, int err) {
  std::vector<Denial> out;
  for (const long nr : numbers) out.push_back({nr, arg, value, err});
  return out;
}

std::vector<Denial> seeks(unsigned whence, int offset) {
  const unsigned to = static_cast<unsigned>(offset);
  return {
      {SYS_lseek, 2, whence, 0, offset >= 0 ? 1 : -1, to},
#ifdef SYS__llseek
      {SYS__llseek, 4, whence, 0, offset >= 0 ? 2 : -1, to},
#endif
  };
}

std::vector<Denial> seeks_by(unsigned whence, int offset) {
  const unsigned low = static_cast<unsigned>(offset);
  return {
      {SYS_lseek, 2, whence, 0, 1, low},
#ifdef SYS__llseek
      {SYS__llseek, 4, whence, 0, 2, low},
#endif
  };
}

// op is unused where the target has no socketcall(2).
std::vector<Denial> socket_call(long nr, [[maybe_unused]] unsigned op) {
  return {
      {nr},
#ifdef SYS_socketcall
      {SYS_socketcall, 0, op},
#endif
  };
}

std::vector<Denial> closed_by_fcntl(unsigned fd) {
  std::vector<Denial> out;
  for (const long nr : fcntl_calls()) out.push_back({nr, 0, fd, EBADF, 1, F_GETFD});
  return out;
}

// ---- Calls answered for the kernel ---------------------------------------------

namespace {

// Where the child leaves its listener for the supervisor to take.
constexpr int kListenerFd = 100;

// In the child, between fork and exec: calls of numbers go to a listener,
// which is left at kListenerFd, and the child stops until the supervisor
// has taken it (the listener closes at exec).
bool notify_calls(const std::vector<long>& numbers) {
  constexpr std::size_t kMax = 8;
  sock_filter code[kMax + 3];
  std::size_t n = 0;
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (std::size_t i = 0; i < numbers.size() && i < kMax; ++i) {
    // to the notification at the end, past the rest and the allow
    const auto skip = static_cast<__u8>(std::min(numbers.size(), kMax) - i);
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(numbers[i]), skip, 0);
  }
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  const sock_fprog program{static_cast<unsigned short>(n), code};
  if (numbers.size() > kMax || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0 || dup3(static_cast<int>(listener), kListenerFd, O_CLOEXEC) != kListenerFd) return false;
  close(static_cast<int>(listener));
  return raise(SIGSTOP) == 0;
}

// Puts every notification on listener to supervise until stop is set or
// the child is gone.
void supervise_calls(int listener, const Supervisor& supervise, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if ((p.revents & POLLIN) == 0) return;  // POLLHUP: no process left to ask
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    const Answer answer = supervise(request.data);
    seccomp_notif_resp response{};
    response.id = request.id;
    if (answer.go_on) {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.val = answer.value;
      response.error = -answer.err;
      if (!answer.out_bytes.empty()) {
        const Fd memory(open(("/proc/" + std::to_string(request.pid) + "/mem").c_str(), O_WRONLY | O_CLOEXEC));
        const auto at = static_cast<off_t>(answer.out_address);
        if (pwrite(memory, answer.out_bytes.data(), answer.out_bytes.size(), at) !=
            static_cast<ssize_t>(answer.out_bytes.size())) {
          response.error = -EIO;  // the caller sees a failure, never an answer it was not given
        }
      }
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

}  // namespace

Outcome run_supervised(int in, int out, const std::vector<long>& numbers, Supervisor supervise,
                       testproc::Options options, std::chrono::milliseconds timeout) {
  const Fd err(testproc::file_with(""));
  options.in = in;
  options.out = out;
  options.err = err;
  options.before_exec = [first = options.before_exec, &numbers] {
    if (first) first();
    if (!notify_calls(numbers)) _exit(testproc::kSetupFailed);
  };
  const pid_t pid = spawn_program(std::move(options));
  Outcome run;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
    ADD_FAILURE() << "the program did not stop for its supervisor";
    run.status = {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
    return run;
  }
  const Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const Fd listener(static_cast<int>(syscall(SYS_pidfd_getfd, static_cast<int>(process), kListenerFd, 0)));
  EXPECT_GE(listener, 0) << "taking the listener: " << strerror(errno);
  std::atomic<bool> stop = false;
  std::thread supervisor(supervise_calls, static_cast<int>(listener), std::cref(supervise), std::cref(stop));
  kill(pid, SIGCONT);
  run.status = testproc::wait_exit(pid, timeout);
  stop = true;
  supervisor.join();
  run.err = testproc::file_content(err);
  return run;
}

Outcome run_answering(int in, int out, long nr, long value, testproc::Options options,
                      std::chrono::milliseconds timeout) {
  return run_supervised(
      in, out, {nr},
      [value](const seccomp_data&) {
        return Answer{false, value, 0};
      },
      std::move(options), timeout);
}

std::vector<KcmpPath> kcmp_kernel_denied_and_made_up() {
  return {{"kcmp", KcmpPath::kKernel},
          {"seccomp_EPERM", KcmpPath::kSeccomp, EPERM, "EPERM"},
          {"seccomp_ENOSYS", KcmpPath::kSeccomp, ENOSYS, "ENOSYS"},
          {"supervisor_two_opens", KcmpPath::kSupervisor}};
}

std::string arrange(const KcmpPath& path, testproc::Options& options) {
  switch (path.how) {
    case KcmpPath::kKernel:
      if (!kernel_has_kcmp()) return "kcmp(2) is not available here: "s + strerror(errno);
      break;
    case KcmpPath::kPreload:
      options.env.push_back("LD_PRELOAD="s + FAULT_INJECT_LIB);
      options.env.push_back("FAULT_KCMP="s + path.err_name + "*");
      break;
    case KcmpPath::kSeccomp: {
      if (!seccomp_applies()) return "a seccomp filter set here does not reach kcmp(2) (an emulator?)";
      options.before_exec = [first = options.before_exec, err = path.err] {
        if (first) first();
        if (!deny(kKcmp, err)) _exit(testproc::kSetupFailed);
      };
      break;
    }
    case KcmpPath::kSupervisor:
      if (!seccomp_applies()) return "a seccomp filter set here does not reach kcmp(2) (an emulator?)";
      break;
  }
  return "";
}

Outcome run_on(const KcmpPath& path, int in, int out, testproc::Options options, std::chrono::milliseconds timeout) {
  if (path.how == KcmpPath::kSupervisor) return run_answering(in, out, SYS_kcmp, 1, std::move(options), timeout);
  return run_on(in, out, std::move(options), timeout);
}

// ---- A file system that makes its numbers up -----------------------------------

ShiftingInodesMount::ShiftingInodesMount() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "/dev/fuse: "s + strerror(errno);
    return;
  }
  dir = SPACEQUOTE_DISK_DIR + "/shifting-"s + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  server = fork();
  if (server == 0) {
    execl(SHIFTING_INODES_FS, SHIFTING_INODES_FS, dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (stat((dir + "/f").c_str(), &st) == 0) return;
    int status = 0;
    if (waitpid(server, &status, WNOHANG) == server) {
      server = -1;
      why = "the FUSE file system did not mount (status " + std::to_string(status) + ")";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  why = "the FUSE file system did not come up";
}

ShiftingInodesMount::~ShiftingInodesMount() {
  if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  if (!dir.empty()) rmdir(dir.c_str());
}

}  // namespace harness
