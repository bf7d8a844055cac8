// SPDX-License-Identifier: MIT
// The real program, driven through its standard streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/kcmp.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "block_chooser.h"
#include "process.h"
#include "reference_model.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testproc::kClosed;

const std::string kProgram = SPACEQUOTE_BINARY;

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

// Whether the program runs under an emulator, which gives it no seccomp.
bool emulated() {
#ifdef SPACEQUOTE_EMULATOR
  return native_loader() == nullptr;
#else
  return false;
#endif
}

std::string launch(testproc::Options& o) {
  if (const char* loader = native_loader()) {
    std::vector<std::string> args = words(loader);
    const std::string path = args.front();
    args.erase(args.begin());
    args.push_back(kProgram);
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
  args.push_back(kProgram);
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = args;
  o.env.clear();
  return emulator.front();
#else
  return kProgram;
#endif
}

pid_t spawn_program(testproc::Options o) {
  const std::string path = launch(o);
  return testproc::spawn(path, o);
}

testproc::Result run_program(const std::string& input, testproc::Options o = {}) {
  const std::string path = launch(o);
  return testproc::run(path, input, o);
}

std::string dense_input(std::size_t len, unsigned seed) {
  static constexpr char kAlphabet[] = {' ', ' ', '"', '"', '\\', 'x', '\n', '\xff', '\0'};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::string s(len, '\0');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

std::string all_bytes() {
  std::string s;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s + " \"";
}

void write_fully(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { close_read(), close_write(); }
  void close_read() {
    if (read_end >= 0) close(read_end), read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) close(write_end), write_end = -1;
  }
};

// ---- Output for whole inputs ---------------------------------------------

struct StreamCase {
  const char* name;
  std::string input;
  std::vector<std::string> args;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class WholeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(WholeStream, WritesTheFilteredInputAndExitsZero) {
  const StreamCase& c = GetParam();
  const auto r = run_program(c.input, {.args = c.args});
  EXPECT_TRUE(r.status.exited) << "signal " << r.status.signal;
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), c.input.size());
  EXPECT_TRUE(r.out == reference::filter(c.input)) << "output differs from the reference model";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WholeStream,
    testing::Values(StreamCase{"empty", "", {}}, StreamCase{"worked_example", "say \"hi\"\n", {}},
                    StreamCase{"every_byte_value", all_bytes(), {}},
                    // Several blocks, so pairs fall across block boundaries.
                    StreamCase{"dense_1MiB", dense_input(1 << 20, 1), {}},
                    StreamCase{"args_ignored", "a \"b\" \"", {"--help", "-", "", "--version", "a \"b", "-n"}},
                    StreamCase{"args_ignored_empty_input", "", {"--help"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Timing: the output trails the input by one byte ---------------------

TEST(Timing, PipeGetsEverythingButTheHeldByteAfterEachPiece) {
  // Pieces chosen so that each case of the last byte shows: an ordinary
  // byte held, a pair ending a piece (nothing held), a space held and then
  // completed into a pair by the next piece, and a byte after a pair.
  const std::vector<std::string> pieces = {"ab", "c \"", " ", "\"d", "e\n", "\"", " ", "x"};
  Pipe in, out;
  const pid_t pid = spawn_program({.in = in.read_end, .out = out.write_end, .err = STDERR_FILENO});
  in.close_read();
  out.close_write();
  std::string sent, got;
  for (const auto& piece : pieces) {
    write_fully(in.write_end, piece);
    sent += piece;
    const std::string expected = reference::written_so_far(sent);
    ASSERT_TRUE(testproc::read_until(out.read_end, got, expected.size())) << "after " << sent.size() << " bytes sent";
    EXPECT_EQ(got, expected);
    got += testproc::read_for(out.read_end, 100ms);
    EXPECT_EQ(got, expected) << "wrote ahead of its input";
  }
  in.close_write();
  ASSERT_TRUE(testproc::read_until(out.read_end, got, sent.size()));
  EXPECT_EQ(got, reference::filter(sent));
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
}

TEST(Timing, TerminalLineFeedWaitsForTheNextLine) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // only the program's output comes back
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // and without \n -> \r\n
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  const pid_t pid = spawn_program({.in = slave, .out = slave, .err = STDERR_FILENO});
  close(slave);

  std::string got;
  write_fully(master, "say \"hi\"\n");
  ASSERT_TRUE(testproc::read_until(master, got, 8));
  EXPECT_EQ(got, "say\\\"hi\"") << "the line shows as soon as it is entered";
  got += testproc::read_for(master, 150ms);
  EXPECT_EQ(got, "say\\\"hi\"") << "its line feed waits for the next line";

  write_fully(master, "x\n");
  ASSERT_TRUE(testproc::read_until(master, got, 10));
  got += testproc::read_for(master, 150ms);
  EXPECT_EQ(got, "say\\\"hi\"\nx");

  write_fully(master, std::string(1, static_cast<char>(t.c_cc[VEOF])));  // Ctrl-D: end of input
  ASSERT_TRUE(testproc::read_until(master, got, 11));
  EXPECT_EQ(got, "say\\\"hi\"\nx\n");
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
  close(master);
}

// ---- Failures --------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string input;
  int (*open_in)(int input_file);  // what the program gets as stdin
  int (*open_out)();               // and as stdout
  int code;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

int input_file(int f) { return f; }
int closed(int) { return kClosed; }
int directory(int) { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int dev_full() { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
int dev_null() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }
int closed_out() { return kClosed; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ExitStatusAndOneLineOnStderr) {
  const FailureCase& c = GetParam();
  const int file = testproc::file_with(c.input);
  const int in = c.open_in(file);
  const int out = c.open_out();
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(spawn_program({.in = in, .out = out, .err = err}));
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  for (int fd : {file, in, out, err})
    if (fd >= 0 && fd != file) close(fd);
  close(file);
}

INSTANTIATE_TEST_SUITE_P(Streams, Failure,
                         testing::Values(FailureCase{"disk_full", "abc \"", input_file, dev_full, 1,
                                                     "spacequote: standard output: No space left on device\n"},
                                         FailureCase{"stdin_is_a_directory", "", directory, dev_null, 1,
                                                     "spacequote: standard input: Is a directory\n"},
                                         FailureCase{"stdin_closed", "", closed, dev_null, 1,
                                                     "spacequote: standard input: Bad file descriptor (closed?)\n"},
                                         FailureCase{"stdout_closed", "abc", input_file, closed_out, 1,
                                                     "spacequote: standard output: Bad file descriptor (closed?)\n"},
                                         FailureCase{"stdout_closed_one_byte", "a", input_file, closed_out, 1,
                                                     "spacequote: standard output: Bad file descriptor (closed?)\n"},
                                         // The read error is the one reported, not the failed write
                                         // of the byte held.
                                         FailureCase{"stdin_a_directory_stdout_closed", "", directory, closed_out, 1,
                                                     "spacequote: standard input: Is a directory\n"},
                                         // Nothing to write, so a closed stdout has lost nothing.
                                         FailureCase{"stdout_closed_nothing_to_write", "", input_file, closed_out, 0,
                                                     ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderGone, DefaultSigpipeKillsTheProgram) {
  Pipe out;
  out.close_read();
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  const auto st = testproc::wait_exit(spawn_program({.in = zero, .out = out.write_end, .err = STDERR_FILENO}));
  close(zero);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGPIPE);
}

TEST(ReaderGone, IgnoredSigpipeStopsAtOnceOnEndlessInput) {
  Pipe out;
  out.close_read();
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  const int err = testproc::file_with("");
  // /dev/zero never ends: only the failed write can stop the run.
  const auto st =
      testproc::wait_exit(spawn_program({.in = zero, .out = out.write_end, .err = err, .ignore_sigpipe = true}), 10s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(testproc::file_content(err), "spacequote: standard output: Broken pipe\n");
  close(zero);
  close(err);
}

// ---- Output on the input file -----------------------------------------------

// A new open of the file behind fd: another open file description, with its
// own position and flags.
int reopen(int fd, int flags) { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC); }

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

struct SameFileCase {
  const char* name;
  std::string content;
  off_t in_pos;               // where standard input starts reading
  int (*open_out)(int file);  // standard output on the same file
  off_t out_pos;              // and where it starts writing
  int code;
  std::string message;
  std::string (*expected)(const std::string& content);  // the file afterwards
  off_t hole = 0;                   // a hole of this many bytes before content; positions count from its end
  bool size_zero = false;           // fstat(2) reports the file's size as 0 (FAULT_SIZE_ZERO)
  std::vector<Denial> denied = {};  // made to fail with EPERM
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

const std::string kSample = "say \"hi\" to \"all\" \"\n" + dense_input(300 * 1000, 5);
int appending(int f) { return reopen(f, O_WRONLY | O_APPEND); }
int writing(int f) { return reopen(f, O_WRONLY); }
int same_open(int f) { return fcntl(f, F_DUPFD_CLOEXEC, 3); }
std::string unchanged(const std::string& content) { return content; }
std::string filtered(const std::string& content) { return reference::filter(content); }
// Written from the start, read from byte 10 on: the last 10 bytes stay.
std::string filtered_from_10(const std::string& content) {
  return reference::filter(content.substr(10)) + content.substr(content.size() - 10);
}

// How the program tells whether standard input and output are one open file
// description: by asking the kernel (kcmp), or, where kcmp(2) gives no
// answer, by moving standard input's position and looking at standard
// output's. kcmp is made to fail with err either by the preloaded library,
// which works under an emulator too, or by a seccomp filter, which makes the
// real system call fail.
struct SharePath {
  std::string name;
  enum How { kKernel, kPreload, kSeccomp } how;
  int err;  // what kcmp(2) fails with, unless kKernel
  const char* err_name;
};

void PrintTo(const SharePath& p, std::ostream* os) { *os << p.name; }

bool kernel_has_kcmp() {
  const pid_t self = getpid();
  return syscall(SYS_kcmp, self, self, KCMP_FILE, 0, 0) >= 0;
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

const Denial kKcmp[] = {{SYS_kcmp}};
bool deny_kcmp(int err) { return deny(kKcmp, err); }

// Whether a seccomp filter set here reaches kcmp(2). qemu-user refuses a
// guest's filter (it would filter the emulator's own calls), so under it
// the seccomp rows are skipped and the preloaded rows stand in.
bool seccomp_applies() {
  static const bool applies = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      const pid_t self = getpid();
      _exit(deny_kcmp(EACCES) && syscall(SYS_kcmp, self, self, KCMP_FILE, 0, 0) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return applies;
}

class SameFile : public testing::TestWithParam<std::tuple<SameFileCase, SharePath>> {};

TEST_P(SameFile, RefusesWhatWouldReadItsOwnOutput) {
  const auto& [c, path] = GetParam();
  testproc::Options options{.env = {"LD_PRELOAD="s + FAULT_INJECT_LIB}};
  switch (path.how) {
    case SharePath::kKernel:
      if (!kernel_has_kcmp()) GTEST_SKIP() << "kcmp(2) is not available here: " << strerror(errno);
      // A reader sharing standard input's open file never sees it moved.
      options.env.push_back("FAULT_WATCH_POS=1");
      break;
    case SharePath::kPreload:
      options.env.push_back("FAULT_KCMP="s + path.err_name + "*");
      break;
    case SharePath::kSeccomp:
      if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach kcmp(2) (an emulator?)";
      options.before_exec = denying(kKcmp, path.err);
      break;
  }
  if (c.size_zero) options.env.push_back("FAULT_SIZE_ZERO=1");
  const int file = testproc::file_with(c.content, c.hole);
  ASSERT_EQ(lseek(file, c.hole + c.in_pos, SEEK_SET), c.hole + c.in_pos);
  const int out = c.open_out(file);
  ASSERT_GE(out, 0) << strerror(errno);
  if (out != file) lseek(out, c.hole + c.out_pos, SEEK_SET);
  const int err = testproc::file_with("");
  options.in = file;
  options.out = out;
  options.err = err;
  options.max_file_bytes = static_cast<unsigned long long>(c.hole) + 2 * c.content.size() + 4096;
  const auto st = testproc::wait_exit(spawn_program(options));
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  const std::string expected = c.expected(c.content);
  EXPECT_TRUE(testproc::file_content(file, c.hole) == expected) << "file content";
  struct stat after {};
  ASSERT_EQ(fstat(file, &after), 0);
  EXPECT_EQ(after.st_size, c.hole + static_cast<off_t>(expected.size())) << "file size";
  if (c.code != 0) {
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), c.hole + c.in_pos) << "a refused run leaves standard input where it was";
  }
  if (out != file) close(out);
  close(file);
  close(err);
}

// kcmp(2) missing (ENOSYS), refused (EPERM, EACCES) or failing for a reason
// of its own (EINVAL, EBADF): none may pass for separate opens.
std::vector<SharePath> share_paths() {
  std::vector<SharePath> paths{{"kcmp", SharePath::kKernel, 0, ""}};
  static const std::pair<int, const char*> kErrors[] = {
      {ENOSYS, "ENOSYS"}, {EPERM, "EPERM"}, {EACCES, "EACCES"}, {EINVAL, "EINVAL"}, {EBADF, "EBADF"}};
  for (const auto how : {SharePath::kPreload, SharePath::kSeccomp}) {
    for (const auto& [err, err_name] : kErrors) {
      paths.push_back({(how == SharePath::kPreload ? "preload_"s : "seccomp_"s) + err_name, how, err, err_name});
    }
  }
  return paths;
}

const std::string kRefusal = "spacequote: input file is output file\n";
const std::string kOnePipe = "spacequote: input and output are one pipe\n";
const std::string kOneSocket = "spacequote: input and output are one socket\n";
const std::string kOneTerminal = "spacequote: input and output are one terminal\n";
const std::string kNoPeer = "spacequote: cannot check standard input's peer: ";
constexpr off_t kPast4GiB = (off_t{1} << 32) + 4096 + 7;
INSTANTIATE_TEST_SUITE_P(
    Cases, SameFile,
    testing::Combine(
        testing::Values(
            SameFileCase{"appended_to_itself", kSample, 0, appending, 0, 1, kRefusal, unchanged},
            SameFileCase{"one_open_for_both", kSample, 0, same_open, 0, 1, kRefusal, unchanged},
            SameFileCase{"one_open_for_both_midway", kSample, 1000, same_open, 1000, 1, kRefusal, unchanged},
            SameFileCase{"output_ahead_of_input", kSample, 0, writing, 10, 1, kRefusal, unchanged},
            // The in-place idiom, and output behind input: each byte is read
            // before it is overwritten.
            SameFileCase{"in_place", kSample, 0, writing, 0, 0, "", filtered},
            SameFileCase{"output_behind_input", kSample, 10, writing, 0, 0, "", filtered_from_10},
            // At the end of the file as its size has it: a size can be
            // smaller than what reads return, so these are refused too.
            SameFileCase{"empty_appended_to_itself", "", 0, appending, 0, 1, kRefusal, unchanged},
            SameFileCase{"read_to_its_end_then_appended", kSample, static_cast<off_t>(kSample.size()), appending, 0, 1,
                         kRefusal, unchanged},
            SameFileCase{"one_open_for_both_at_its_end", kSample, static_cast<off_t>(kSample.size()), same_open,
                         static_cast<off_t>(kSample.size()), 1, kRefusal, unchanged},
            // A file whose reported size is 0 while it reads as kSample.
            SameFileCase{"size_zero_one_open_for_both", kSample, 0, same_open, 0, 1, kRefusal, unchanged, 0, true},
            SameFileCase{"size_zero_appended_to_itself", kSample, 0, appending, 0, 1, kRefusal, unchanged, 0, true},
            SameFileCase{"size_zero_output_ahead_of_input", kSample, 0, writing, 10, 1, kRefusal, unchanged, 0, true},
            SameFileCase{"size_zero_in_place", kSample, 0, writing, 0, 0, "", filtered, 0, true},
            // Past 4 GiB of a sparse file, where 32-bit offsets end.
            SameFileCase{"past_4GiB_appended_to_itself", kSample, 0, appending, 0, 1, kRefusal, unchanged, kPast4GiB},
            SameFileCase{"past_4GiB_in_place", kSample, 0, writing, 0, 0, "", filtered, kPast4GiB},
            SameFileCase{"past_4GiB_output_behind_input", kSample, 10, writing, 0, 0, "", filtered_from_10, kPast4GiB}),
        testing::ValuesIn(share_paths())),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// Appending to another file of the same file system is no risk.
TEST(OtherFile, AppendedToAnotherFileRuns) {
  const int in = testproc::file_with(kSample);
  const int target = testproc::file_with("before\n");
  const int out = appending(target);
  ASSERT_GE(out, 0) << strerror(errno);
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(spawn_program({.in = in, .out = out, .err = err}));
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_TRUE(testproc::file_content(target) == "before\n" + reference::filter(kSample));
  for (const int fd : {in, target, out, err}) close(fd);
}

// Two files of two file systems may have one inode number: tmpfs counts
// them from 1 on every mount. The device tells them apart.
TEST(OtherFile, OneInodeNumberOnTwoFileSystemsRuns) {
  const std::string base = SPACEQUOTE_DISK_DIR + "/two-tmpfs-"s + std::to_string(getpid());
  const std::string dirs[] = {base + "-a", base + "-b"};
  for (const auto& dir : dirs) mkdir(dir.c_str(), 0700);
  const auto cleanup = [&] {
    for (const auto& dir : dirs) umount2(dir.c_str(), MNT_DETACH), rmdir(dir.c_str());
  };
  for (const auto& dir : dirs) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) {
      const int err = errno;
      cleanup();
      GTEST_SKIP() << "cannot mount tmpfs here: " << strerror(err);
    }
  }
  const int in = open((dirs[0] + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int out = open((dirs[1] + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat si {};
  struct stat so {};
  const bool made = in >= 0 && out >= 0 && fstat(in, &si) == 0 && fstat(out, &so) == 0;
  if (made && si.st_ino != so.st_ino) {
    close(in), close(out), cleanup();
    GTEST_SKIP() << "the two files got inode numbers " << si.st_ino << " and " << so.st_ino;
  }
  ASSERT_TRUE(made) << strerror(errno);
  const std::string input = "say \"hi\"\n" + dense_input(100 * 1000, 33);
  write_fully(in, input);
  lseek(in, 0, SEEK_SET);
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(spawn_program({.in = in, .out = out, .err = err}));
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  const int back = open((dirs[1] + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(testproc::file_content(back) == reference::filter(input)) << "output file";
  for (const int fd : {in, out, err, back}) close(fd);
  cleanup();
}

// A mount of tests/shifting_inodes_fs.py, whose one file reports a new
// inode number every time it is looked at; path is empty where it cannot be
// had here (no /dev/fuse, as in a build chroot, or the mount fails), with why.
struct ShiftingInodesMount {
  ShiftingInodesMount() {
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
      if (stat((dir + "/f").c_str(), &st) == 0) {
        path = dir + "/f";
        return;
      }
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
  ~ShiftingInodesMount() {
    if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (!dir.empty()) rmdir(dir.c_str());
  }
  std::string dir, path, why;
  pid_t server = -1;
};

class ShiftingInodes : public testing::TestWithParam<SameFileCase> {};

TEST_P(ShiftingInodes, OneOpenIsToldWithoutTheNumbers) {
  const SameFileCase& c = GetParam();
  if (!kernel_has_kcmp()) GTEST_SKIP() << "kcmp(2) is not available here: " << strerror(errno);
  ShiftingInodesMount fs;
  if (fs.path.empty()) GTEST_SKIP() << fs.why;
  const int file = open(fs.path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(file, 0) << strerror(errno);
  struct stat first {};
  struct stat second {};
  ASSERT_TRUE(fstat(file, &first) == 0 && fstat(file, &second) == 0);
  ASSERT_NE(first.st_ino, second.st_ino) << "the fixture keeps its inode numbers";
  write_fully(file, c.content);
  ASSERT_EQ(lseek(file, c.in_pos, SEEK_SET), c.in_pos);
  const int out = c.open_out(file);
  ASSERT_GE(out, 0) << strerror(errno);
  if (out != file) lseek(out, c.out_pos, SEEK_SET);
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(
      spawn_program({.in = file, .out = out, .err = err, .max_file_bytes = 2 * c.content.size() + 4096}));
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  EXPECT_TRUE(testproc::file_content(file) == c.expected(c.content)) << "file content";
  if (out != file) close(out);
  close(file);
  close(err);
}

INSTANTIATE_TEST_SUITE_P(
    Fuse, ShiftingInodes,
    testing::Values(SameFileCase{"one_open_for_both", kSample, 0, same_open, 0, 1, kRefusal, unchanged},
                    SameFileCase{"one_open_for_both_midway", kSample, 1000, same_open, 1000, 1, kRefusal, unchanged},
                    // Two opens: kcmp(2) tells them apart, and in place runs.
                    SameFileCase{"in_place", kSample, 0, writing, 0, 0, "", filtered}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Setup questions left unanswered ----------------------------------------

// The calls behind fstat(2), lseek(2) and fcntl(2) on any Linux target.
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

// Calls to make fail: each of numbers, whatever its arguments or only with
// argument arg equal to value, with err (0: deny()'s own).
std::vector<Denial> each_of(const std::vector<long>& numbers, int arg = -1, unsigned value = 0, int err = 0) {
  std::vector<Denial> out;
  for (const long nr : numbers) out.push_back({nr, arg, value, err});
  return out;
}

// Seeks with whence, to offset if it is given: lseek(fd, offset, whence),
// and _llseek(fd, high, low, result, whence) where the target has it.
std::vector<Denial> seeks(unsigned whence, int offset = -1) {
  const unsigned to = static_cast<unsigned>(offset);
  return {
      {SYS_lseek, 2, whence, 0, offset >= 0 ? 1 : -1, to},
#ifdef SYS__llseek
      {SYS__llseek, 4, whence, 0, offset >= 0 ? 2 : -1, to},
#endif
  };
}

// A socket call, made directly or, where the C library makes it through
// socketcall(2) (i386, s390x), as operation op of that.
std::vector<Denial> socket_call(long nr, unsigned op) {
  return {
      {nr},
#ifdef SYS_socketcall
      {SYS_socketcall, 0, op},
#endif
  };
}
// socketcall(2)'s operations, from <linux/net.h>.
constexpr unsigned kGetsockname = 6, kGetpeername = 7, kGetsockopt = 15;

// fcntl(fd, F_GETFD) failing with EBADF, as on a closed descriptor.
std::vector<Denial> closed_by_fcntl(unsigned fd) {
  std::vector<Denial> out;
  for (const long nr : fcntl_calls()) out.push_back({nr, 0, fd, EBADF, 1, F_GETFD});
  return out;
}

template <typename... Lists>
std::vector<Denial> joined(std::vector<Denial> first, const Lists&... rest) {
  (first.insert(first.end(), rest.begin(), rest.end()), ...);
  return first;
}

struct UncheckedCase {
  const char* name;
  int (*open_out)(int file);  // standard output on standard input's file
  off_t out_pos;
  std::vector<Denial> denied;  // made to fail with EPERM
  std::string message;
  off_t pos_after = 0;  // where standard input is left
};

void PrintTo(const UncheckedCase& c, std::ostream* os) { *os << c.name; }

class Unchecked : public testing::TestWithParam<UncheckedCase> {};

TEST_P(Unchecked, ACallTheSameFileCheckNeedsFailsAndNothingIsRead) {
  const UncheckedCase& c = GetParam();
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  const int file = testproc::file_with(kSample);
  const int out = c.open_out(file);
  ASSERT_TRUE(out >= 0 || c.open_out == closed) << strerror(errno);
  if (out != file) lseek(out, c.out_pos, SEEK_SET);
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(spawn_program({.in = file,
                                                     .out = out,
                                                     .err = err,
                                                     .max_file_bytes = 2 * kSample.size(),
                                                     .before_exec = denying(c.denied, EPERM)}));
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(testproc::file_content(err), c.message);
  EXPECT_TRUE(testproc::file_content(file) == kSample) << "file content";
  struct stat after {};
  ASSERT_EQ(fstat(file, &after), 0);
  EXPECT_EQ(after.st_size, static_cast<off_t>(kSample.size())) << "file size";
  EXPECT_EQ(lseek(file, 0, SEEK_CUR), c.pos_after) << "nothing was read";
  if (out != file) close(out);
  close(file);
  close(err);
}

const std::string kNoPermission = ": Operation not permitted\n";
INSTANTIATE_TEST_SUITE_P(
    Seccomp, Unchecked,
    testing::Values(UncheckedCase{"one_open_lseek", same_open, 0, each_of(lseek_calls()), kRefusal},
                    // One open, as kcmp(2) tells, is refused before any position is asked.
                    UncheckedCase{"one_open_lseek_seek_cur", same_open, 0, seeks(SEEK_CUR), kRefusal},
                    UncheckedCase{"in_place_lseek", writing, 0, each_of(lseek_calls()),
                                  "spacequote: cannot check standard input's position" + kNoPermission},
                    UncheckedCase{"in_place_lseek_seek_cur", writing, 0, seeks(SEEK_CUR),
                                  "spacequote: cannot check standard input's position" + kNoPermission},
                    UncheckedCase{"one_open_fstat_stdout", same_open, 0, each_of(fstat_calls(), 0, 1),
                                  "spacequote: cannot check standard output's type" + kNoPermission},
                    UncheckedCase{"one_open_fstat_stdin", same_open, 0, each_of(fstat_calls(), 0, 0),
                                  "spacequote: cannot check standard input's type" + kNoPermission},
                    UncheckedCase{"appended_fcntl_getfl", appending, 0, each_of(fcntl_calls(), 1, F_GETFL),
                                  "spacequote: cannot check standard output's flags" + kNoPermission},
                    UncheckedCase{"appended_lseek_stdin", appending, 0, each_of(lseek_calls(), 0, 0),
                                  "spacequote: cannot check standard input's position" + kNoPermission},
                    UncheckedCase{"output_ahead_lseek_stdout", writing, 10, each_of(lseek_calls(), 0, 1),
                                  "spacequote: cannot check standard output's position" + kNoPermission},
                    // fstat(2) saying EBADF of an open stream is not believed.
                    UncheckedCase{"one_open_fstat_stdin_ebadf", same_open, 0, each_of(fstat_calls(), 0, 0, EBADF),
                                  "spacequote: cannot check standard input's type: Bad file descriptor\n"},
                    UncheckedCase{"appended_fstat_stdout_ebadf", appending, 0, each_of(fstat_calls(), 0, 1, EBADF),
                                  "spacequote: cannot check standard output's type: Bad file descriptor\n"},
                    // Nor is a closed stream taken for closed unasked.
                    UncheckedCase{"closed_stdout_fcntl_getfd",
                                  closed,
                                  0,
                                  {{SYS_fcntl, 0, 1, 0, 1, F_GETFD}
#ifdef SYS_fcntl64
                                   ,
                                   {SYS_fcntl64, 0, 1, 0, 1, F_GETFD}
#endif
                                  },
                                  "spacequote: cannot check standard output's type" + kNoPermission},
                    // Without kcmp(2), one open is told by moving standard
                    // input: where that move, or moving it back, fails,
                    // they count as one open.
                    UncheckedCase{"one_open_kcmp_seek_set", same_open, 0, joined(each_of({SYS_kcmp}), seeks(SEEK_SET)),
                                  kRefusal},
                    UncheckedCase{"one_open_kcmp_seek_back", same_open, 0,
                                  joined(each_of({SYS_kcmp}), seeks(SEEK_SET, 0)), kRefusal, 1},
                    // Two opens look alike to the moved position; only the
                    // failed move back refuses them, before a byte is lost.
                    UncheckedCase{"in_place_kcmp_seek_back", writing, 0,
                                  joined(each_of({SYS_kcmp}), seeks(SEEK_SET, 0)), kRefusal, 1},
                    // fstat(2) and fcntl(2) both saying EBADF of an open stream:
                    // it counts as closed and is never read or written.
                    UncheckedCase{"one_open_stdin_judged_closed", same_open, 0,
                                  joined(each_of(fstat_calls(), 0, 0, EBADF), closed_by_fcntl(0)),
                                  "spacequote: standard input: Bad file descriptor (closed?)\n"},
                    UncheckedCase{"appended_stdout_judged_closed", appending, 0,
                                  joined(each_of(fstat_calls(), 0, 1, EBADF), closed_by_fcntl(1)),
                                  "spacequote: standard output: Bad file descriptor (closed?)\n",
                                  static_cast<off_t>(spacequote::kFirstBlock)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One pipe or socket on both ends ------------------------------------------

const std::string kWaiting = "say \"hi\"\n";  // in the stream before the program starts

// Standard input and output for a case, made by the test: in == out where
// the program gets one descriptor for both; peer, where there is one, is
// the other end that the test talks to.
struct OneStream {
  int in = -1, out = -1, peer = -1;
  std::vector<int> owned;          // closed when the test ends
  std::string waiting = kWaiting;  // left on in by a refused run ("": nothing can wait there)
  std::string skip = "";           // why the set-up cannot be made here
};

struct OneStreamCase {
  const char* name;
  OneStream (*make)();
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
};

void PrintTo(const OneStreamCase& c, std::ostream* os) { *os << c.name; }

std::string node_path(const char* what) { return SPACEQUOTE_DISK_DIR + "/"s + what + "-" + std::to_string(getpid()); }

// Binds fd to a free port on the loopback address; at is then that address.
bool bind_loopback(int fd, sockaddr_in& at) {
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  return bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0;
}

// A FIFO opened once for reading and writing (`0<> p 1>&0`).
OneStream fifo_opened_for_both() {
  const std::string path = node_path("fifo");
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return {};
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  unlink(path.c_str());
  write_fully(fd, kWaiting);
  return {fd, fd, -1, {fd}};
}

// A FIFO opened for reading and again for writing (`< p > p`).
OneStream fifo_opened_twice() {
  const std::string path = node_path("fifo");
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return {};
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);  // so that neither open blocks
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  unlink(path.c_str());
  write_fully(holder, kWaiting);
  return {in, out, -1, {holder, in, out}};
}

// Both ends of one anonymous pipe.
OneStream pipe_both_ends() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  write_fully(fds[1], kWaiting);
  return {fds[0], fds[1], -1, {fds[0], fds[1]}};
}

// A UDP socket connected to its own address, a datagram waiting.
OneStream udp_connected_to_itself() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  if (!bind_loopback(fd, at) || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return {};
  }
  write_fully(fd, kWaiting);
  return {fd, fd, -1, {fd}};
}

// A UNIX datagram socket bound to a path and connected to it.
OneStream unix_connected_to_itself() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = node_path("sock");
  unlink(path.c_str());
  snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  unlink(path.c_str());
  if (!ok) {
    close(fd);
    return {};
  }
  write_fully(fd, kWaiting);
  return {fd, fd, -1, {fd}};
}

// One end of a socketpair as both streams, the test at the other end: how
// a parent runs a filter as a coprocess.
OneStream socketpair_end() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  return {pair[1], pair[1], pair[0], {pair[0], pair[1]}};
}

// An accepted TCP connection as both streams, as a service is started.
OneStream tcp_connection() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bind_loopback(listener, at) || listen(listener, 1) != 0 ||
      connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(listener);
    close(client);
    return {};
  }
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return {served, served, client, {served, client}};
}

// From <linux/in6.h>, which clashes with the C library's <netinet/in.h>.
#ifndef IPV6_FLOWINFO_SEND
#define IPV6_FLOWINFO_SEND 33
#endif

// A UDP socket over IPv6 connected to its own address with a traffic class
// in the flow information, which the kernel then reports in its peer's
// address and not in its own.
OneStream udp6_with_flow_info_connected_to_itself() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof at;
  const int on = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    close(fd);
    return {};
  }
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof on) != 0) {
    OneStream s{fd, fd, -1, {fd}};
    s.skip = "IPV6_FLOWINFO_SEND: "s + strerror(errno) + " (an emulator that does not pass it on?)";
    return s;
  }
  at.sin6_flowinfo = htonl(0x0b00000);  // traffic class 0xb0, no flow label
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return {};
  }
  write_fully(fd, kWaiting);
  return {fd, fd, -1, {fd}};
}

// A bound UDP socket connected to nothing, a datagram sent to it waiting:
// where its writes would go nothing tells.
OneStream udp_unconnected() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  if (!bind_loopback(fd, at) || sendto(fd, kWaiting.data(), kWaiting.size(), 0, reinterpret_cast<sockaddr*>(&at),
                                       sizeof at) != static_cast<ssize_t>(kWaiting.size())) {
    close(fd);
    return {};
  }
  return {fd, fd, -1, {fd}};
}

// A TCP socket still in SYN_SENT: its listener's queue is full, so its SYN
// goes unanswered until the kernel retries. Once answered it could be
// connected anywhere, itself included.
OneStream tcp_connecting() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  OneStream s{fd, fd, -1, {listener, queued, fd}, ""};
  if (!bind_loopback(listener, at) || listen(listener, 0) != 0 ||
      connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    for (const int x : s.owned) close(x);
    return {};
  }
  std::this_thread::sleep_for(50ms);  // the queued connection fills the queue
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 || errno != EINPROGRESS) {
    s.skip = "the connection did not wait: "s + strerror(errno);
  }
  return s;
}

// A client bound to an abstract UNIX name connected to a listener whose
// name is that name and more: its peer is not itself.
OneStream abstract_peer_named_longer() {
  const std::string own = "spacequote-abstract-" + std::to_string(getpid());
  const auto named = [](const std::string& name, sockaddr_un& at) {
    at = {};
    at.sun_family = AF_UNIX;
    memcpy(at.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  };
  sockaddr_un self{}, peer{};
  const socklen_t self_len = named(own, self);
  const socklen_t peer_len = named(own + "-listener", peer);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0 || listen(listener, 1) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&self), self_len) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) {
    close(listener);
    close(fd);
    return {};
  }
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return {fd, fd, served, {fd, served}};
}

// Makes the streams with make in a network namespace of their own, its
// loopback up, and comes back to this one: a socket keeps the namespace it
// was made in. For what would see the machine's traffic (raw and packet
// sockets).
OneStream in_own_network(OneStream (*make)()) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || unshare(CLONE_NEWNET) != 0) {
    OneStream s;
    s.skip = "no network namespace of its own: "s + strerror(errno);
    if (home >= 0) close(home);
    return s;
  }
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  const bool up =
      ioctl(control, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &lo) == 0);
  close(control);
  OneStream s = up ? make() : OneStream{};
  if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the rest of the test would run in the wrong place
  close(home);
  return s;
}

// A raw IPv6 socket connected to ::1, a packet of its protocol waiting:
// what it sends comes back to it, and its peer is never reported.
OneStream raw6_connected_to_loopback() {
  return in_own_network([] {
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, 253);  // a protocol for experiments
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd >= 0) close(fd);
      return OneStream{};
    }
    write_fully(fd, kWaiting);
    std::this_thread::sleep_for(20ms);  // looped back
    return OneStream{fd, fd, -1, {fd}};
  });
}

// A packet socket on the loopback device, which sees every frame on it.
OneStream packet_on_loopback() {
  return in_own_network([] {
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd >= 0) close(fd);
      return OneStream{};
    }
    return OneStream{fd, fd, -1, {fd}, ""};
  });
}

// A pty's slave and its own master, each way round, in raw mode: what is
// written to one is read from the other.
OneStream pty_ends(bool slave_in) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  write_fully(slave_in ? master : slave, kWaiting);
  std::this_thread::sleep_for(20ms);  // through the line discipline
  return slave_in ? OneStream{slave, master, -1, {master, slave}} : OneStream{master, slave, -1, {master, slave}};
}
OneStream pty_slave_and_its_master() { return pty_ends(true); }
OneStream pty_master_and_its_slave() { return pty_ends(false); }

// What is waiting to be read on fd, taken without blocking.
std::string waiting_on(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 0) != 1) return "";
  const ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

class OneStreamBothEnds : public testing::TestWithParam<OneStreamCase> {};

TEST_P(OneStreamBothEnds, RefusedWhereOutputComesBackAsInput) {
  const OneStreamCase& c = GetParam();
  if (!c.denied.empty() && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  OneStream s = c.make();
  // A build chroot may have no network, not even loopback.
  if (s.in < 0 && (errno == ENETUNREACH || errno == EADDRNOTAVAIL)) GTEST_SKIP() << "no loopback: " << strerror(errno);
  if (!s.skip.empty()) {
    for (const int fd : s.owned) close(fd);
    GTEST_SKIP() << s.skip;
  }
  ASSERT_GE(s.in, 0) << "setting up: " << strerror(errno);
  const int err = testproc::file_with("");
  testproc::Options options{.in = s.in, .out = s.out, .err = err};
  if (!c.denied.empty()) options.before_exec = denying(c.denied, EPERM);
  const pid_t pid = spawn_program(options);
  const std::string input = "ab \"" + dense_input(200 * 1000, 31);
  std::string got;
  if (s.peer >= 0 && c.code == 0) {
    std::thread feeder([&] {
      write_fully(s.peer, input);
      shutdown(s.peer, SHUT_WR);
    });
    testproc::read_until(s.peer, got, input.size());
    feeder.join();
  }
  // A run that reads its own output goes on for ever.
  const auto st = testproc::wait_exit(pid, 10s);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  if (s.peer >= 0 && c.code == 0) {
    EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  }
  if (s.peer < 0 && !s.waiting.empty()) {
    // Refused before the first read: what waited is still there.
    EXPECT_EQ(waiting_on(s.in), s.waiting);
  }
  for (const int fd : s.owned) close(fd);
  close(err);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OneStreamBothEnds,
    testing::Values(OneStreamCase{"fifo_opened_for_both", fifo_opened_for_both, 1, kOnePipe},
                    OneStreamCase{"fifo_opened_twice", fifo_opened_twice, 1, kOnePipe},
                    OneStreamCase{"pipe_both_ends", pipe_both_ends, 1, kOnePipe},
                    OneStreamCase{"udp_connected_to_itself", udp_connected_to_itself, 1, kOneSocket},
                    OneStreamCase{"unix_connected_to_itself", unix_connected_to_itself, 1, kOneSocket},
                    // Input from a peer, output to it: nothing comes back.
                    OneStreamCase{"socketpair_end", socketpair_end, 0, ""},
                    OneStreamCase{"tcp_connection", tcp_connection, 0, ""},
                    // Where the peer cannot be learnt, the run is refused.
                    OneStreamCase{"tcp_connection_getpeername", tcp_connection, 1,
                                  "spacequote: cannot check standard input's peer" + kNoPermission,
                                  socket_call(SYS_getpeername, kGetpeername)},
                    OneStreamCase{"socketpair_end_getsockname", socketpair_end, 1,
                                  "spacequote: cannot check standard input's peer" + kNoPermission,
                                  socket_call(SYS_getsockname, kGetsockname)},
                    // The flow information is not where a socket sends.
                    OneStreamCase{"udp6_with_flow_info_connected_to_itself", udp6_with_flow_info_connected_to_itself, 1,
                                  kOneSocket},
                    // No peer, or none the kernel reports: where writes go
                    // cannot be told.
                    OneStreamCase{"udp_unconnected", udp_unconnected, 1, kNoPeer + strerror(ENOTCONN) + "\n"},
                    OneStreamCase{"tcp_connecting", tcp_connecting, 1, kNoPeer + strerror(ENOTCONN) + "\n"},
                    OneStreamCase{"raw6_connected_to_loopback", raw6_connected_to_loopback, 1,
                                  kNoPeer + strerror(EOPNOTSUPP) + "\n"},
                    OneStreamCase{"packet_on_loopback", packet_on_loopback, 1, kNoPeer + strerror(EOPNOTSUPP) + "\n"},
                    // An abstract name is compared over its whole length.
                    OneStreamCase{"abstract_peer_named_longer", abstract_peer_named_longer, 0, ""},
                    OneStreamCase{"pty_slave_and_its_master", pty_slave_and_its_master, 1, kOneTerminal},
                    OneStreamCase{"pty_master_and_its_slave", pty_master_and_its_slave, 1, kOneTerminal},
                    OneStreamCase{"pty_slave_and_its_master_tiocgptn",
                                  pty_slave_and_its_master,
                                  1,
                                  "spacequote: cannot check standard output's terminal" + kNoPermission,
                                  {{SYS_ioctl, 1, static_cast<unsigned>(TIOCGPTN)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Block devices ------------------------------------------------------------

// A loop device over a file holding content, where this process may make
// one (root and the loop driver); path is empty otherwise, with why.
struct LoopDevice {
  explicit LoopDevice(const std::string& content) : LoopDevice(testproc::file_with(content)) {}
  // Over the file image, which it takes and keeps open for another device.
  explicit LoopDevice(int file) : image(file) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      why = "/dev/loop-control: "s + strerror(errno);
      return;
    }
    // Another test may take the free device between the two calls.
    for (int attempt = 0; attempt < 20 && path.empty(); ++attempt) {
      const int n = ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        why = "LOOP_CTL_GET_FREE: "s + strerror(errno);
        break;
      }
      const std::string node = "/dev/loop" + std::to_string(n);
      fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ioctl(fd, LOOP_SET_FD, image) == 0) {
        path = node;
      } else {
        why = node + ": " + strerror(errno);
        if (fd >= 0) close(fd), fd = -1;
      }
    }
    close(control);
  }
  ~LoopDevice() {
    if (fd >= 0) ioctl(fd, LOOP_CLR_FD, 0), close(fd);
    close(image);
  }
  std::string path, why;
  int image = -1;
  int fd = -1;
};

// Standard output on another node of standard input's device, made for the
// test and removed at once (the open stays).
int other_node_writing(int f) {
  struct stat st {};
  if (fstat(f, &st) != 0) return -1;
  const std::string node = SPACEQUOTE_DISK_DIR + "/node-"s + std::to_string(getpid());
  if (mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) return -1;
  const int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
  unlink(node.c_str());
  return fd;
}

// Standard output on a second loop device over the file behind the device
// under test, made for the test; it goes when the test ends.
const LoopDevice* device_under_test = nullptr;
std::optional<LoopDevice> second_device;
int second_device_writing(int) {
  second_device.emplace(reopen(device_under_test->image, O_RDWR));
  if (second_device->path.empty()) return -1;
  return open(second_device->path.c_str(), O_WRONLY | O_CLOEXEC);
}

class BlockDevice : public testing::TestWithParam<SameFileCase> {};

TEST_P(BlockDevice, GuardedLikeARegularFile) {
  const SameFileCase& c = GetParam();
  LoopDevice loop(c.content);
  if (loop.path.empty()) GTEST_SKIP() << "no loop device here: " << loop.why;
  const int dev = open(loop.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(dev, 0) << strerror(errno);
  ASSERT_EQ(lseek(dev, c.in_pos, SEEK_SET), c.in_pos);
  device_under_test = &loop;
  const int out = c.open_out(dev);
  if (out < 0 && c.open_out == second_device_writing) GTEST_SKIP() << "no second loop device: " << second_device->why;
  ASSERT_GE(out, 0) << strerror(errno);
  if (out != dev) lseek(out, c.out_pos, SEEK_SET);
  const int err = testproc::file_with("");
  testproc::Options options{.in = dev, .out = out, .err = err};
  if (!c.denied.empty()) {
    if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
    options.before_exec = denying(c.denied, EPERM);
  }
  const auto st = testproc::wait_exit(spawn_program(options));
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  if (c.code != 0) {
    EXPECT_EQ(lseek(dev, 0, SEEK_CUR), c.in_pos) << "a refused run leaves standard input where it was";
  }
  // What a second device wrote reaches the file, and the first device's
  // cache of it is dropped.
  fsync(out);
  if (out != dev) close(out);
  second_device.reset();
  ioctl(dev, BLKFLSBUF, 0);
  close(dev);
  // Through a new open of the device, which shares its page cache.
  const int back = open(loop.path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(testproc::file_content(back) == c.expected(c.content)) << "device content";
  close(back);
  close(err);
}

// The device's size is the file's, in whole sectors.
const std::string kDeviceSample = kSample + std::string(4096 - kSample.size() % 4096, 'x');
INSTANTIATE_TEST_SUITE_P(
    Loop, BlockDevice,
    testing::Values(
        SameFileCase{"appended_to_itself", kDeviceSample, 0, appending, 0, 1, kRefusal, unchanged},
        SameFileCase{"one_open_for_both", kDeviceSample, 0, same_open, 0, 1, kRefusal, unchanged},
        SameFileCase{"one_open_for_both_midway", kDeviceSample, 1000, same_open, 1000, 1, kRefusal, unchanged},
        SameFileCase{"output_ahead_of_input", kDeviceSample, 0, writing, 10, 1, kRefusal, unchanged},
        SameFileCase{"output_ahead_on_another_node", kDeviceSample, 0, other_node_writing, 10, 1, kRefusal, unchanged},
        SameFileCase{"in_place", kDeviceSample, 0, writing, 0, 0, "", filtered},
        SameFileCase{"output_behind_input", kDeviceSample, 10, writing, 0, 0, "", filtered_from_10},
        SameFileCase{"read_to_its_end_then_appended", kDeviceSample, static_cast<off_t>(kDeviceSample.size()),
                     appending, 0, 1, kRefusal, unchanged},
        // Two loop devices over one file are one file.
        SameFileCase{"output_ahead_on_another_device_over_the_file", kDeviceSample, 0, second_device_writing, 4096, 1,
                     kRefusal, unchanged},
        SameFileCase{"in_place_on_another_device_over_the_file", kDeviceSample, 0, second_device_writing, 0, 0, "",
                     filtered},
        SameFileCase{"another_device_over_the_file_loop_status",
                     kDeviceSample,
                     0,
                     second_device_writing,
                     0,
                     1,
                     "spacequote: cannot check standard input's backing file" + kNoPermission,
                     unchanged,
                     0,
                     false,
                     {{SYS_ioctl, 1, static_cast<unsigned>(LOOP_GET_STATUS64)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Confinement ---------------------------------------------------------------

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif

// The Landlock ABI the kernel gives this process: 0 under qemu-user, which
// passes the calls on as unknown, or on a kernel without it.
long landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? abi : 0;
}
bool kernel_has_landlock() { return landlock_abi() >= 1; }

// What the preloaded probe needs: a file to read, a path to create, a TCP
// port listened on, and the lines it wrote, by try.
struct Probe {
  Probe() {
    const int f = open(read_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(f, 0) << strerror(errno);
    close(f);
    unlink(write_path.c_str());
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    EXPECT_TRUE(bind_loopback(listener, at)) << strerror(errno);
    EXPECT_EQ(listen(listener, 4), 0);
    port = ntohs(at.sin_port);
    abstract_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    memcpy(name.sun_path + 1, abstract_name.data(), abstract_name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    EXPECT_EQ(bind(abstract_listener, reinterpret_cast<sockaddr*>(&name), size), 0) << strerror(errno);
    EXPECT_EQ(listen(abstract_listener, 4), 0);
  }
  ~Probe() {
    close(listener);
    close(abstract_listener);
    unlink(read_path.c_str());
    unlink(write_path.c_str());
  }
  std::vector<std::string> env() const {
    return {"LD_PRELOAD="s + CONFINE_PROBE_LIB, "PROBE_READ=" + read_path, "PROBE_WRITE=" + write_path,
            "PROBE_PORT=" + std::to_string(port), "PROBE_ABSTRACT=" + abstract_name};
  }
  // "<try> <outcome>" lines, by try.
  static std::map<std::string, std::string> outcomes(const std::string& lines) {
    std::map<std::string, std::string> got;
    std::istringstream in(lines);
    for (std::string what, outcome; in >> what >> outcome;) got[what] = outcome;
    return got;
  }
  const std::string read_path = SPACEQUOTE_DISK_DIR + "/probe-read-"s + std::to_string(getpid());
  const std::string write_path = SPACEQUOTE_DISK_DIR + "/probe-write-"s + std::to_string(getpid());
  int listener = -1;
  int port = 0;
  const std::string abstract_name = "spacequote-probe-" + std::to_string(getpid());
  int abstract_listener = -1;
};

// With all the confinement this build has, and one layer at a time: the
// launcher makes the calls of the other fail as a kernel without it would.
enum class Layers { kEverything, kLandlockAlone, kFilterAlone };

// Whether this build installs a system-call filter.
constexpr bool kHasFilter =
#ifdef SPACEQUOTE_FILTER_ARCH
    true;
#else
    false;
#endif

void PrintTo(Layers l, std::ostream* os) { *os << static_cast<int>(l); }

class ConfinedProbe : public testing::TestWithParam<Layers> {};

TEST_P(ConfinedProbe, WhatAHijackedFilterWouldTryIsRefused) {
#ifndef SPACEQUOTE_CONFINED
  GTEST_SKIP() << "built without confinement";
#endif
  const Layers layers = GetParam();
  if (!kernel_has_landlock()) GTEST_SKIP() << "no Landlock for this process (an emulator, or an older kernel)";
  if (layers != Layers::kEverything && !seccomp_applies())
    GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  if (layers == Layers::kFilterAlone && !kHasFilter) GTEST_SKIP() << "no system-call filter on this architecture";
  Probe probe;
  testproc::Options options{.env = probe.env()};
  static const Denial kNoSeccomp[] = {{SYS_prctl, 0, PR_SET_SECCOMP}, {SYS_seccomp}};
  static const Denial kNoLandlock[] = {{SYS_landlock_create_ruleset}};
  if (layers == Layers::kLandlockAlone) options.before_exec = denying(kNoSeccomp, ENOSYS);
  if (layers == Layers::kFilterAlone) options.before_exec = denying(kNoLandlock, ENOSYS);
  const std::string input = "say \"hi\"\n" + dense_input(300 * 1000, 25);
  const auto r = run_program(input, options);
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << "exit " << r.status.code << ", signal " << r.status.signal;
  EXPECT_TRUE(r.out == reference::filter(input));
  const auto got = Probe::outcomes(r.err);
  // What each layer refuses: Landlock by its ABI (paths from 1, TCP from 4,
  // abstract sockets and signals from 6); the filter everything but its
  // loop's calls.
  const bool filter = kHasFilter && layers != Layers::kLandlockAlone;
  const long abi = layers == Layers::kFilterAlone ? 0 : landlock_abi();
  std::vector<std::string> refused = {"open-read", "open-write", "exec"};
  if (filter || abi >= 4) refused.push_back("tcp-connect");
  if (filter || abi >= 6) refused.insert(refused.end(), {"signal", "abstract-connect"});
  if (filter) {
    refused.insert(refused.end(), {"udp-socket", "setfl-append", "setfl-async", "dup2-3", "mprotect-3", "raw-socket"});
  }
  for (const auto& what : refused) {
    ASSERT_TRUE(got.count(what)) << what << " not tried: " << r.err;
    EXPECT_NE(got.at(what), "ok") << what;
  }
  EXPECT_NE(access(probe.write_path.c_str(), F_OK), 0) << "the probe created a file";
  EXPECT_LT(accept(probe.listener, nullptr, nullptr), 0) << "the probe connected";
  if (filter || abi >= 6) EXPECT_LT(accept(probe.abstract_listener, nullptr, nullptr), 0) << "the probe connected";
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedProbe,
                         testing::Values(Layers::kEverything, Layers::kLandlockAlone, Layers::kFilterAlone),
                         [](const auto& info) {
                           return info.param == Layers::kEverything      ? "everything"s
                                  : info.param == Layers::kLandlockAlone ? "landlock_alone"s
                                                                         : "filter_alone"s;
                         });

TEST(Confined, WithoutLandlockOrSeccompTheRunIsTheSame) {
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  // As on a kernel that has neither: the confinement is left out, the
  // probe's tries go through, and the run is as exact as ever.
  Probe probe;
  const std::string input = dense_input(1 << 20, 27);
  static const Denial kMissing[] = {{SYS_landlock_create_ruleset}, {SYS_prctl, 0, PR_SET_SECCOMP}, {SYS_seccomp}};
  const auto r = run_program(input, {.env = probe.env(), .before_exec = denying(kMissing, ENOSYS)});
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << "exit " << r.status.code << ", signal " << r.status.signal;
  EXPECT_TRUE(r.out == reference::filter(input));
  const auto got = Probe::outcomes(r.err);
  for (const auto& what : {"open-read", "open-write", "udp-socket", "abstract-connect", "setfl-append", "setfl-async",
                           "dup2-3", "mprotect-3"}) {
    EXPECT_EQ(got.count(what) ? got.at(what) : "not tried", "ok") << what << "\n" << r.err;
  }
}

// Which streams had O_APPEND is asked before the first read; where that cannot
// be told, the filter lets O_APPEND be set on neither.
TEST(Confined, FlagsThatCannotBeReadAllowNoOAppend) {
#ifndef SPACEQUOTE_CONFINED
  GTEST_SKIP() << "built without confinement";
#endif
  if (!kHasFilter) GTEST_SKIP() << "no system-call filter on this architecture";
  if (!kernel_has_landlock() || !seccomp_applies()) GTEST_SKIP() << "no seccomp or Landlock for the program here";
  Probe probe;
  // F_GETFL on standard output alone.
  std::vector<Denial> no_flags;
  for (const long nr : fcntl_calls()) no_flags.push_back({nr, 0, 1, 0, 1, F_GETFL});
  const auto r = run_program("say \"hi\"\n", {.env = probe.env(), .before_exec = denying(no_flags, EPERM)});
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << "exit " << r.status.code << ", signal " << r.status.signal;
  EXPECT_EQ(r.out, "say\\\"hi\"\n");
  const auto got = Probe::outcomes(r.err);
  ASSERT_TRUE(got.count("setfl-append")) << r.err;
  EXPECT_EQ(got.at("setfl-append"), "EPERM");
}

// The chooser times blocks once the input is long. Where the vDSO cannot
// read the clock, the C library makes the system call, which the filter
// must let through: refused, every block times as 0 and the chooser keeps
// its defaults without a word.
TEST(Confined, TheClockReadsByItsSystemCall) {
  const std::string input = dense_input(4 << 20, 29);
  const auto r = run_program(input, {.env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_CLOCK_SYSCALL=1"}});
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << "exit " << r.status.code << ", signal " << r.status.signal;
  EXPECT_TRUE(r.out == reference::filter(input));
  EXPECT_EQ(r.err, "fault_inject: clock ok\n");
}

// valgrind's own calls would meet the filter, which the program leaves out
// under it: memcheck runs it to the end, exact and with no error.
TEST(Confined, UnderValgrindTheFilterIsLeftOut) {
#ifndef VALGRIND
  GTEST_SKIP() << "no valgrind for this build (none found, a cross build, or sanitizers)";
#else
  const std::string input = "say \"hi\"\n" + dense_input(300 * 1000, 31);
  const auto r = testproc::run(VALGRIND, input, {.args = {"--quiet", "--error-exitcode=99", kProgram}});
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << "exit " << r.status.code << ", signal " << r.status.signal;
  EXPECT_TRUE(r.out == reference::filter(input)) << r.out.size() << " of " << input.size() << " bytes";
  // What is left once valgrind's notes on itself ("--PID-- ...", such as a
  // system call it does not know) are taken out: memcheck's errors
  // ("==PID== ...") and the program's own lines.
  std::istringstream lines(r.err);
  std::string rest;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("--")) rest += line + "\n";
  }
  EXPECT_EQ(rest, "");
#endif
}

TEST(Confined, StatusShowsNoNewPrivilegesAndTheFilter) {
#ifndef SPACEQUOTE_CONFINED
  GTEST_SKIP() << "built without confinement";
#endif
  Pipe in;
  const int out = testproc::file_with("");
  const pid_t pid = spawn_program({.in = in.read_end, .out = out, .err = STDERR_FILENO});
  in.close_read();
  write_fully(in.write_end, "say \"hi\"\n");
  // Confined before its first read, so by the time the line is out.
  for (int i = 0; i < 500 && testproc::file_content(out).size() < 8; ++i) std::this_thread::sleep_for(10ms);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> field;
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    const auto value = line.find_first_not_of(" \t", colon == std::string::npos ? colon : colon + 1);
    if (value != std::string::npos) field[line.substr(0, colon)] = line.substr(value);
  }
  EXPECT_EQ(field["NoNewPrivs"], "1");
  // Under an emulator, /proc shows the emulator, which takes no filter.
  if (kHasFilter && !emulated()) EXPECT_EQ(field["Seccomp"], "2");
  in.close_write();
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(testproc::file_content(out), "say\\\"hi\"\n");
  close(out);
}

// Where input stands against output is all the check asks of a block
// device: with its size refused, the in-place idiom still runs.
TEST(BlockDevice, InPlaceNeedsNoSize) {
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  LoopDevice loop(kDeviceSample);
  if (loop.path.empty()) GTEST_SKIP() << "no loop device here: " << loop.why;
  const int dev = open(loop.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(dev, 0) << strerror(errno);
  const int out = writing(dev);
  ASSERT_GE(out, 0) << strerror(errno);
  const int err = testproc::file_with("");
  static const Denial kNoSize[] = {{SYS_ioctl, 1, static_cast<unsigned>(BLKGETSIZE64)}};
  const auto st =
      testproc::wait_exit(spawn_program({.in = dev, .out = out, .err = err, .before_exec = denying(kNoSize, EPERM)}));
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  close(out);
  close(dev);
  const int back = open(loop.path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(testproc::file_content(back) == reference::filter(kDeviceSample)) << "device content";
  close(back);
  close(err);
}

// ---- Direct I/O ------------------------------------------------------------

struct DirectCase {
  std::string name;
  bool in_direct, out_direct;
  std::size_t size;
  off_t in_pos;         // where standard input starts reading
  bool append = false;  // output opened with O_APPEND, which clearing O_DIRECT keeps
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class Direct : public testing::TestWithParam<DirectCase> {};

TEST_P(Direct, ReadsAndWritesODirectDescriptors) {
  const DirectCase& c = GetParam();
  // A disk file system: tmpfs, where /tmp often is, refuses O_DIRECT.
  const std::string dir = SPACEQUOTE_DISK_DIR;
  const std::string in_path = dir + "/direct-" + c.name + ".in", out_path = dir + "/direct-" + c.name + ".out";
  const std::string input = dense_input(c.size, 9);
  {
    const int f = open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0) << strerror(errno);
    write_fully(f, input);
    ASSERT_EQ(fsync(f), 0);
    close(f);
  }
  const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC | (c.in_direct ? O_DIRECT : 0));
  const int out =
      open(out_path.c_str(),
           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (c.out_direct ? O_DIRECT : 0) | (c.append ? O_APPEND : 0), 0600);
  if ((in < 0 || out < 0) && errno == EINVAL) GTEST_SKIP() << dir << " does not take O_DIRECT";
  ASSERT_GE(in, 0) << strerror(errno);
  ASSERT_GE(out, 0) << strerror(errno);
  ASSERT_EQ(lseek(in, c.in_pos, SEEK_SET), c.in_pos);
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(spawn_program({.in = in, .out = out, .err = err}));
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  for (int fd : {in, out}) close(fd);
  // Read back without O_DIRECT, which would want an aligned buffer.
  const int back = open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(testproc::file_content(back) == reference::filter(input.substr(static_cast<std::size_t>(c.in_pos))));
  close(back);
  close(err);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
}

// Direct input from aligned and unaligned positions of files that end on a
// page and that do not, each to plain and to direct output; then direct
// output alone.
std::vector<DirectCase> direct_cases() {
  std::vector<DirectCase> cases;
  for (const std::size_t size : {std::size_t{64 * 4096}, std::size_t{64 * 4096 + 123}, std::size_t{10000}})
    for (const off_t pos : {0, 1, 3, 512, 4096})
      for (const bool out_direct : {false, true})
        cases.push_back(
            {"in_at_" + std::to_string(pos) + "_of_" + std::to_string(size) + (out_direct ? "_out_direct" : ""), true,
             out_direct, size, pos});
  cases.push_back({"out_pages", false, true, 64 * 4096, 0});
  cases.push_back({"out_ragged", false, true, 64 * 4096 + 123, 0});
  cases.push_back({"out_ragged_appending", false, true, 64 * 4096 + 123, 0, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, Direct, testing::ValuesIn(direct_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Message sockets ---------------------------------------------------------

struct MessageCase {
  const char* name;
  int type;                           // SOCK_SEQPACKET or SOCK_DGRAM
  std::vector<std::size_t> messages;  // lengths, sent in order
  bool end_with_empty;                // a zero-length message ends the input
  int code;
  std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Messages : public testing::TestWithParam<MessageCase> {};

TEST_P(Messages, AMessageCutByTheBlockIsAReadError) {
  const MessageCase& c = GetParam();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
  const int sndbuf = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const int out = testproc::file_with("");
  const int err = testproc::file_with("");
  const pid_t pid = spawn_program({.in = pair[1], .out = out, .err = err});
  close(pair[1]);
  std::string sent;
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    const std::string m = dense_input(c.messages[i], static_cast<unsigned>(i));
    ASSERT_EQ(send(pair[0], m.data(), m.size(), 0), static_cast<ssize_t>(m.size())) << strerror(errno);
    sent += m;
  }
  if (c.end_with_empty) {
    ASSERT_EQ(send(pair[0], "", 0, 0), 0);
  }
  close(pair[0]);  // on a seqpacket socket, the end of input
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, c.code);
  EXPECT_EQ(testproc::file_content(err), c.message);
  const std::string got = testproc::file_content(out);
  if (c.code == 0) {
    EXPECT_TRUE(got == reference::filter(sent));
  } else {
    // What was read of the cut message is written, and nothing after it.
    EXPECT_LT(got.size(), sent.size());
    EXPECT_GT(got.size(), 0U);
    EXPECT_TRUE(got == reference::filter(sent.substr(0, got.size())));
  }
  close(out);
  close(err);
}

const std::string kTooLong = "spacequote: standard input: Message too long\n";
INSTANTIATE_TEST_SUITE_P(
    Sockets, Messages,
    testing::Values(MessageCase{"seqpacket_whole", SOCK_SEQPACKET, {1, 5000, 100000, 3}, false, 0, ""},
                    MessageCase{"seqpacket_cut", SOCK_SEQPACKET, {140000}, false, 1, kTooLong},
                    // Past the first block's worth, where a file's blocks
                    // would grow, and through as many full blocks as the
                    // first trial of block sizes: a message still takes one
                    // first block at most.
                    MessageCase{"seqpacket_cut_after_long_input",
                                SOCK_SEQPACKET,
                                {131072, 131072, 131072, 131072, 131072, 131072, 140000},
                                false,
                                1,
                                kTooLong},
                    MessageCase{"datagrams_then_empty", SOCK_DGRAM, {7, 60000, 2}, true, 0, ""},
                    // No empty datagram after it: the program stops at the cut
                    // one, and a send to a socket already closed would fail.
                    MessageCase{"datagram_cut", SOCK_DGRAM, {140000}, false, 1, kTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram socket on standard input whose type the program cannot learn:
// a message longer than the block is still never cut silently.
struct UncheckedSocketCase {
  const char* name;
  std::vector<Denial> denied;  // made to fail with EPERM
  std::string message;
};

void PrintTo(const UncheckedSocketCase& c, std::ostream* os) { *os << c.name; }

class UncheckedSocket : public testing::TestWithParam<UncheckedSocketCase> {};

TEST_P(UncheckedSocket, ALongDatagramIsNeverCutSilently) {
  const UncheckedSocketCase& c = GetParam();
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string m = dense_input(140000, 21);
  ASSERT_EQ(send(pair[0], m.data(), m.size(), 0), static_cast<ssize_t>(m.size())) << strerror(errno);
  const int out = testproc::file_with("");
  const int err = testproc::file_with("");
  const auto st = testproc::wait_exit(
      spawn_program({.in = pair[1], .out = out, .err = err, .before_exec = denying(c.denied, EPERM)}));
  close(pair[0]);
  close(pair[1]);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(testproc::file_content(err), c.message);
  const std::string got = testproc::file_content(out);
  EXPECT_LT(got.size(), m.size());
  EXPECT_TRUE(got == reference::filter(m.substr(0, got.size())));
  close(out);
  close(err);
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, UncheckedSocket,
    testing::Values(UncheckedSocketCase{"getsockopt", socket_call(SYS_getsockopt, kGetsockopt), kTooLong},
                    UncheckedSocketCase{"fstat_stdin", each_of(fstat_calls(), 0, 0),
                                        "spacequote: cannot check standard input's type" + kNoPermission}),
    [](const auto& info) { return std::string(info.param.name); });

// A message socket as standard output: every write one message, none
// longer than the first block, whatever the input.
// Where getsockopt(2) will not tell the socket's type, it is taken for one
// that carries messages.
class MessageOutput : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(MessageOutput, FileInputGoesOutInMessagesOfOneBlockAtMost) {
  const auto [type, type_unknown] = GetParam();
  if (type_unknown && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  const std::string input = dense_input(4 << 20, 23);
  const int in = testproc::file_with(input);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
  const int err = testproc::file_with("");
  static const std::vector<Denial> kNoType = socket_call(SYS_getsockopt, kGetsockopt);
  testproc::Options options{.in = in, .out = pair[1], .err = err};
  if (type_unknown) options.before_exec = denying(kNoType, EPERM);
  const pid_t pid = spawn_program(options);
  close(pair[1]);
  std::string got;
  std::vector<char> buf(spacequote::kLargestBlock + 1);
  std::size_t longest = 0;
  while (got.size() < input.size()) {
    pollfd p{pair[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    // MSG_TRUNC: the whole length of the message, had it been cut here.
    const ssize_t n = recv(pair[0], buf.data(), buf.size(), MSG_TRUNC);
    if (n <= 0) break;
    ASSERT_LE(static_cast<std::size_t>(n), buf.size());
    longest = std::max(longest, static_cast<std::size_t>(n));
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_LE(longest, spacequote::kFirstBlock);
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  close(pair[0]);
  close(in);
  close(err);
}

INSTANTIATE_TEST_SUITE_P(Sockets, MessageOutput,
                         testing::Combine(testing::Values(SOCK_DGRAM, SOCK_SEQPACKET), testing::Bool()),
                         [](const auto& info) {
                           return (std::get<0>(info.param) == SOCK_DGRAM ? "datagram"s : "seqpacket"s) +
                                  (std::get<1>(info.param) ? "_type_unknown" : "");
                         });

// ---- Pipes grown for long streams -------------------------------------------

constexpr long kAsShown = -1;

struct PipeCase {
  const char* name;
  std::size_t input;  // bytes sent
  long soft;          // the soft pipe budget the program is shown; -1: the real one
  // What each pipe holds once the run is over, on 4 KiB pages; kAsShown:
  // what the row that shows the machine's real budget says.
  long bytes;
  bool in_pipe = true;   // otherwise a file
  bool out_pipe = true;  // otherwise a file
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

constexpr char kBudgetFile[] = "/proc/sys/fs/pipe-user-pages-soft";

long real_soft_budget() {
  long soft = 16384;  // the kernel's default
  if (FILE* f = fopen(kBudgetFile, "r")) {
    if (fscanf(f, "%ld", &soft) != 1) soft = 16384;
    fclose(f);
  }
  return soft;
}

// In a child between fork and exec: a mount namespace of its own in which
// the budget file reads as the file at shown.
bool show_budget(const char* shown) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(shown, kBudgetFile, nullptr, MS_BIND, nullptr) == 0;
}

// A file holding a budget, for show_budget; removed when the test ends.
struct BudgetFile {
  explicit BudgetFile(long pages) {
    const int fd = mkstemp(path);
    const std::string text = std::to_string(pages) + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~BudgetFile() { unlink(path); }
  char path[32] = "/tmp/pipe-budget-XXXXXX";
};

// Whether this process may mount (root, or root of a user namespace that
// owns a mount namespace).
bool can_show_budget() {
  static const bool can = [] {
    BudgetFile file(16384);
    const pid_t pid = fork();
    if (pid == 0) _exit(show_budget(file.path) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}

const PipeCase kPipeCases[] = {
    {"one_line", 40, -1, 65536},
    {"just_short", 128 * 1024 - 1, -1, 65536},
    {"long", 2 << 20, -1, kAsShown},
    {"long_budget_4352", 2 << 20, 4352, 65536},
    {"long_budget_10000", 2 << 20, 10000, 131072},
    {"long_budget_12288", 2 << 20, 12288, 131072},
    {"long_budget_16383", 2 << 20, 16383, 131072},
    {"long_budget_16384", 2 << 20, 16384, 262144},
    {"long_budget_49152", 2 << 20, 49152, 524288},
    {"long_budget_65536", 2 << 20, 65536, 1048576},
    {"long_no_budget", 2 << 20, 0, 1048576},
    {"long_from_a_file", 2 << 20, -1, kAsShown, false},
    {"long_from_a_file_budget_10000", 2 << 20, 10000, 131072, false},
    {"long_into_a_file", 2 << 20, -1, kAsShown, true, false},
    {"short_from_a_file", 128 * 1024 - 1, -1, 65536, false},
};

class PipeSize : public testing::TestWithParam<PipeCase> {};

TEST_P(PipeSize, GrowsBothPipesOnlyForALongStreamWithinTheBudgetShare) {
  const PipeCase& c = GetParam();
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the sizes are those of 4 KiB pages";
  long bytes = c.bytes;
  if (bytes == kAsShown) {
    const long soft = real_soft_budget();
    for (const PipeCase& shown : kPipeCases) {
      if (shown.soft == soft && shown.in_pipe && shown.out_pipe && shown.input == c.input) bytes = shown.bytes;
    }
    if (bytes == kAsShown) GTEST_SKIP() << "no row shows this machine's budget, " << soft << " pages";
  }
  std::optional<BudgetFile> budget;
  testproc::Options options{.err = STDERR_FILENO};
  if (c.soft >= 0) {
    if (!can_show_budget()) GTEST_SKIP() << "cannot mount over " << kBudgetFile << " here";
    budget.emplace(c.soft);
    options.before_exec = [shown = budget->path] {
      if (!show_budget(shown)) _exit(testproc::kSetupFailed);
    };
  }
  const std::string input = dense_input(c.input, 13);
  Pipe in, out;
  ASSERT_EQ(fcntl(in.write_end, F_GETPIPE_SZ), 65536) << "a new pipe's size";
  const int in_file = c.in_pipe ? -1 : testproc::file_with(input);
  const int out_file = c.out_pipe ? -1 : testproc::file_with("");
  options.in = c.in_pipe ? in.read_end : in_file;
  options.out = c.out_pipe ? out.write_end : out_file;
  const pid_t pid = spawn_program(options);
  // A second read end, to look at the input pipe once the program has had
  // its end of input.
  const int in_probe = fcntl(in.read_end, F_DUPFD_CLOEXEC, 3);
  in.close_read();
  out.close_write();
  std::thread feeder([&] {
    if (c.in_pipe) write_fully(in.write_end, input);
    in.close_write();
  });
  std::string got;
  if (c.out_pipe) testproc::read_until(out.read_end, got, input.size(), 30s);
  feeder.join();
  const auto st = testproc::wait_exit(pid);
  if (!c.out_pipe) got = testproc::file_content(out_file);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  if (c.in_pipe) EXPECT_EQ(fcntl(in_probe, F_GETPIPE_SZ), bytes) << "standard input's pipe";
  if (c.out_pipe) EXPECT_EQ(fcntl(out.read_end, F_GETPIPE_SZ), bytes) << "standard output's pipe";
  close(in_probe);
  if (in_file >= 0) close(in_file);
  if (out_file >= 0) close(out_file);
}

// A pipe holds 64 KiB (16 pages) until the input is long, then the largest
// block, 1 MiB, or the largest power of two pages within 1/256 of the
// budget: 64 pages of the kernel's default 16384, 16 of 4352 (17 pages,
// which the kernel would round up to 32), 32 of 10000, 12288 and 16383 (39,
// 48, 63), 128 of 49152 (192), 256 of 65536. A pipe on one end only grows
// all the same.
INSTANTIATE_TEST_SUITE_P(Streams, PipeSize, testing::ValuesIn(kPipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Non-blocking descriptors ------------------------------------------------

TEST(NonBlocking, StdinFedInBursts) {
  Pipe in;
  ASSERT_EQ(fcntl(in.read_end, F_SETFL, O_NONBLOCK), 0);  // shared with the child
  const int out = testproc::file_with("");
  const int err = testproc::file_with("");
  const pid_t pid = spawn_program({.in = in.read_end, .out = out, .err = err});
  in.close_read();
  std::string sent;
  for (unsigned burst = 0; burst < 20; ++burst) {
    const std::string piece = dense_input(1000 + burst * 37, burst);
    write_fully(in.write_end, piece);
    sent += piece;
    std::this_thread::sleep_for(10ms);
  }
  in.close_write();
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_TRUE(testproc::file_content(out) == reference::filter(sent));
  close(out);
  close(err);
}

// CPU seconds a live child has used so far, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command's name
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are fields 14 and 15, counted from the pid as 1.
  return f.size() > 12 ? static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / sysconf(_SC_CLK_TCK) : -1;
}

TEST(NonBlocking, AnEmptyStreamIsWaitedOnNotPolledInALoop) {
  Pipe in;
  ASSERT_EQ(fcntl(in.read_end, F_SETFL, O_NONBLOCK), 0);
  const int out = testproc::file_with("");
  const pid_t pid = spawn_program({.in = in.read_end, .out = out, .err = STDERR_FILENO});
  in.close_read();
  write_fully(in.write_end, "a \"");
  for (int i = 0; i < 500 && testproc::file_content(out).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Started, and now with nothing to read for a second: a loop of reads
  // that each fail with EAGAIN would burn most of it.
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(1s);
  const double used = cpu_seconds(pid) - before;
  EXPECT_GE(before, 0) << "no /proc/PID/stat";
  EXPECT_LT(used, 0.25) << "CPU seconds used in one second of waiting";
  in.close_write();
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(testproc::file_content(out), "a\\\"");
  close(out);
}

// The state letter of a live child, from /proc/PID/stat: S sleeping, T stopped.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Whether the child reaches one of states within 5 s.
bool reaches(pid_t pid, const char* states) {
  for (int i = 0; i < 500; ++i) {
    if (std::strchr(states, process_state(pid)) != nullptr) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Ctrl-Z and then fg while the program waits on an empty non-blocking
// stream: the kernel resumes the wait with restart_syscall(2), and the run
// goes on as if it had never stopped.
TEST(NonBlocking, AWaitStoppedAndContinuedResumes) {
  Pipe in;
  ASSERT_EQ(fcntl(in.read_end, F_SETFL, O_NONBLOCK), 0);
  const int out = testproc::file_with("");
  const int err = testproc::file_with("");
  const pid_t pid = spawn_program({.in = in.read_end, .out = out, .err = err});
  // in.read_end stays open here too: writing to a program that is gone must
  // not kill the test with SIGPIPE.
  write_fully(in.write_end, "a \"");
  for (int i = 0; i < 500 && testproc::file_content(out).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reaches(pid, "S")) << "not waiting: " << process_state(pid);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  EXPECT_TRUE(reaches(pid, "T")) << "not stopped: " << process_state(pid);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(reaches(pid, "RSZ")) << "not continued: " << process_state(pid);
  write_fully(in.write_end, "b \"");
  in.close_write();
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << ", signal " << st.signal;
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_EQ(testproc::file_content(out), "a\\\"b\\\"");
  close(out);
  close(err);
}

TEST(NonBlocking, StdoutDrainedSlowly) {
  // Four times a pipe's default capacity, read back in small sips.
  const std::string input = dense_input(256 * 1024, 7);
  const int in = testproc::file_with(input);
  Pipe out;
  ASSERT_EQ(fcntl(out.write_end, F_SETFL, O_NONBLOCK), 0);
  const int err = testproc::file_with("");
  const pid_t pid = spawn_program({.in = in, .out = out.write_end, .err = err});
  out.close_write();
  std::string got;
  char sip[4096];
  for (;;) {
    const ssize_t n = read(out.read_end, sip, sizeof sip);
    if (n <= 0) break;
    got.append(sip, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(200us);
  }
  const auto st = testproc::wait_exit(pid);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  close(in);
  close(err);
}

// ---- What the program needs at run time -----------------------------------

#ifndef SPACEQUOTE_SANITIZED  // sanitizer runtimes add libraries and constructors
TEST(Linkage, NeedsOnlyLibcAndRunsNoConstructorOfItsOwn) {
  const auto dynamic = testproc::run("/usr/bin/readelf", "", {.args = {"-d", "-W", kProgram}});
  std::vector<std::string> needed;
  for (std::size_t at = dynamic.out.find("Shared library: ["); at != std::string::npos;
       at = dynamic.out.find("Shared library: [", at + 1)) {
    const std::size_t start = at + 17;
    needed.push_back(dynamic.out.substr(start, dynamic.out.find(']', start) - start));
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
  // The C runtime's own frame_dummy is the one entry a program without
  // static initialisers has.
  const auto sections = testproc::run("/usr/bin/readelf", "", {.args = {"-S", "-W", kProgram}});
  const std::size_t at = sections.out.find(".init_array");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(sections.out.substr(at, sections.out.find('\n', at) - at));
  std::string name, type, address, offset, size;
  line >> name >> type >> address >> offset >> size;
  EXPECT_EQ(std::stoul(size, nullptr, 16), sizeof(void*)) << "constructors in .init_array";
}
#endif

// ---- Other CPUs -------------------------------------------------------------

// Emulated CPU models, each with one short input (under the length from
// which the CPU is asked which body to run) and one long enough to go
// through a whole look at block sizes.
class OlderCpu : public testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(OlderCpu, RunsTheBodyThatCpuHas) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "emulated x86-64 CPUs test the x86-64 dispatch only; this build is for another target";
#elif !defined(QEMU_X86_64)
  GTEST_SKIP() << "qemu-x86_64 not installed";
#else
  const auto [cpu, length] = GetParam();
  // Any instruction the emulated CPU lacks would end the run with SIGILL.
  const std::string input = dense_input(length, 11);
  const auto r = testproc::run(QEMU_X86_64, input, {.args = {"-cpu", cpu, kProgram}});
  EXPECT_TRUE(r.status.exited) << "signal " << r.status.signal;
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err.find("spacequote"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out == reference::filter(input));
#endif
}

// Nehalem has SSE4.2 but no AVX, SandyBridge AVX but not AVX2, Haswell
// AVX2 but no AVX-512; Skylake-Server's AVX-512 is dropped by qemu's TCG,
// which has none.
INSTANTIATE_TEST_SUITE_P(Emulated, OlderCpu,
                         testing::Combine(testing::Values("Nehalem", "SandyBridge", "Haswell", "Skylake-Server"),
                                          testing::Values(std::size_t{3000}, std::size_t{36} << 20)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + (std::get<1>(info.param) < 4096 ? "_short" : "_long");
                         });

// ---- Injected faults --------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string read, write, close;  // fates of successive calls (see fault_inject.cpp)
  std::size_t bytes_read;          // input read before the run ends, kAll for all of it
  std::size_t bytes_written;       // how much of its filtered form is written
  int code;
  std::string message;
  std::string err = "";  // fates of writes to standard error
  bool empty_input = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kAll = static_cast<std::size_t>(-1);

class Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Fault, RetriesWhatCanBeRetriedAndReportsTheRest) {
  const FaultCase& c = GetParam();
  // Several blocks' worth, with pairs everywhere.
  const std::string input = c.empty_input ? "" : "ab \"" + dense_input(300 * 1000, 3);
  std::vector<std::string> env = {"LD_PRELOAD="s + FAULT_INJECT_LIB};
  if (!c.read.empty()) env.push_back("FAULT_READ=" + c.read);
  if (!c.write.empty()) env.push_back("FAULT_WRITE=" + c.write);
  if (!c.close.empty()) env.push_back("FAULT_CLOSE=" + c.close);
  if (!c.err.empty()) env.push_back("FAULT_ERR=" + c.err);
  const auto r = run_program(input, {.env = env});
  EXPECT_TRUE(r.status.exited) << "signal " << r.status.signal;
  EXPECT_EQ(r.status.code, c.code);
  EXPECT_EQ(r.err, c.message);
  const std::string expected = reference::filter(input.substr(0, c.bytes_read)).substr(0, c.bytes_written);
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes out, " << expected.size() << " expected";
}

INSTANTIATE_TEST_SUITE_P(
    Injected, Fault,
    testing::Values(
        // The first read fails and a later one delivers: nothing is lost.
        FaultCase{"read_interrupted", "EINTR:-:EINTR:EINTR", "", "", kAll, kAll, 0, ""},
        FaultCase{"read_would_block", "EAGAIN:-:EAGAIN", "", "", kAll, kAll, 0, ""},
        FaultCase{"write_interrupted", "", "EINTR:-:EINTR", "", kAll, kAll, 0, ""},
        FaultCase{"write_would_block", "", "EAGAIN:EAGAIN:-:EAGAIN", "", kAll, kAll, 0, ""},
        FaultCase{"write_short", "", "short:-:short:short", "", kAll, kAll, 0, ""},
        // Three-byte reads and writes: the held byte crosses every boundary.
        FaultCase{"all_short", "short*", "short*", "", kAll, kAll, 0, ""},
        // Three bytes read, then an error: the held third byte still goes out.
        FaultCase{"read_error_after_a_block", "short:EIO", "", "", 3, kAll, 1,
                  "spacequote: standard input: Input/output error\n"},
        FaultCase{"read_error_at_once", "EIO", "", "", 0, 0, 1, "spacequote: standard input: Input/output error\n"},
        FaultCase{"write_error", "short", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n"},
        FaultCase{"write_error_after_short", "", "short:EIO", "", kAll, 3, 1,
                  "spacequote: standard output: Input/output error\n"},
        FaultCase{"close_error", "", "", "EIO", kAll, kAll, 1, "spacequote: standard output: Input/output error\n"},
        FaultCase{"close_interrupted", "", "", "EINTR", kAll, kAll, 0, ""},
        // Nothing written, and still the close is where a failure shows.
        FaultCase{"close_error_on_empty_input", "", "", "EIO", kAll, kAll, 1,
                  "spacequote: standard output: Input/output error\n", "", true},
        // A write that moves nothing would be retried for ever; EINVAL on a
        // descriptor without O_DIRECT is no alignment to fix.
        FaultCase{"write_moves_nothing", "", "zero", "", kAll, 0, 1,
                  "spacequote: standard output: No space left on device\n"},
        FaultCase{"write_invalid", "", "short:EINVAL", "", kAll, 3, 1,
                  "spacequote: standard output: Invalid argument\n"},
        // The error line gets the output's discipline; failing to write it
        // changes nothing else.
        FaultCase{"stderr_short", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "short*"},
        FaultCase{"stderr_interrupted", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "EINTR:EINTR"},
        FaultCase{"stderr_would_block", "", "EIO", "", kAll, 0, 1, "spacequote: standard output: Input/output error\n",
                  "EAGAIN:short:EAGAIN"},
        FaultCase{"stderr_fails", "", "EIO", "", kAll, 0, 1, "", "EIO*"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
