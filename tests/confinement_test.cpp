// SPDX-License-Identifier: MIT
// The program confined: what a hijacked run would try is refused by each
// layer (Landlock, the system-call filter) and by both, and a run without
// either, or under valgrind, is as exact as ever.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sandbox.h"

namespace {

using namespace harness;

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
    const Fd f(open(read_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_GE(f, 0) << strerror(errno);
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
  EXPECT_TRUE(exited_with(r.status, 0));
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
  // Landlock is set up before the filter, which would refuse its calls:
  // in force by the time the filter goes on, unless it was kept out.
  if (kHasFilter) {
    ASSERT_TRUE(got.count("open-before-filter")) << "the filter was never installed: " << r.err;
    EXPECT_EQ(got.at("open-before-filter"), layers == Layers::kFilterAlone ? "ok" : "EACCES");
  }
  EXPECT_NE(access(probe.write_path.c_str(), F_OK), 0) << "the probe created a file";
  EXPECT_LT(accept(probe.listener, nullptr, nullptr), 0) << "the probe connected";
  if (filter || abi >= 6) {
    EXPECT_LT(accept(probe.abstract_listener, nullptr, nullptr), 0) << "the probe connected";
  }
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
  EXPECT_TRUE(exited_with(r.status, 0));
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
  EXPECT_TRUE(exited_with(r.status, 0));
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
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_TRUE(r.out == reference::filter(input));
  EXPECT_EQ(r.err, "fault_inject: clock ok\n");
}

// What a library loaded into the program may do once the program is
// confined: end the program's thread by the exit call while a thread of
// its own runs on, or have a signal handled whose handler returns. Each run
// completes as it would without the library.
struct LibraryCase {
  const char* name;
  const char* env;
  std::string said;  // the library's lines
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class LibraryInTheProcess : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryInTheProcess, RunCompletes) {
  if (!seccomp_applies() || emulated())
    GTEST_SKIP() << "the program gets no system-call filter here (an emulator refuses it)";
  const LibraryCase& c = GetParam();
  const std::string input = "say \"hi\"\n" + dense_input(300 * 1000, 33);
  const auto r = run_program(input, {.env = {"LD_PRELOAD="s + RUNTIME_PROBE_LIB, c.env}});
  EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
  EXPECT_TRUE(r.out == reference::filter(input)) << r.out.size() << " of " << input.size() << " bytes";
  EXPECT_EQ(r.err, c.said);
}

INSTANTIATE_TEST_SUITE_P(Preloaded, LibraryInTheProcess,
                         testing::Values(LibraryCase{"thread_ends", "PROBE_THREAD=1", ""},
                                         LibraryCase{"handler_returns", "PROBE_SIGNAL=1", "signal handled 1\n"},
                                         LibraryCase{"handler_with_info_returns", "PROBE_SIGNAL=info",
                                                     "signal handled 1\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// valgrind's own calls would meet the filter, which the program leaves out
// under it: memcheck runs it to the end, exact and with no error.
TEST(Confined, UnderValgrindTheFilterIsLeftOut) {
#ifndef VALGRIND
  GTEST_SKIP() << "no valgrind for this build (none found, a cross build, or sanitizers)";
#else
  const std::string input = "say \"hi\"\n" + dense_input(300 * 1000, 31);
  const auto r = testproc::run(VALGRIND, input, {.args = {"--quiet", "--error-exitcode=99", kProgram}});
  EXPECT_TRUE(exited_with(r.status, 0));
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
  const Fd out(testproc::file_with(""));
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
  if (kHasFilter && !emulated()) {
    EXPECT_EQ(field["Seccomp"], "2");
  }
  in.close_write();
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(out), "say\\\"hi\"\n");
}

// Nothing it opened to set itself up (the Landlock ruleset, the pipe
// budget's file) stays open: seen from outside while it waits on a slow
// pipe, once it has written what it was given, its descriptors are its
// three streams.
TEST(Confined, OnlyItsThreeStreamsAreOpenWhileItWaits) {
  if (emulated()) GTEST_SKIP() << "under an emulator, /proc shows the emulator's own descriptors";
  Pipe in;
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
  const pid_t pid = spawn_program({.in = in.read_end, .out = out, .err = err});
  in.close_read();
  write_fully(in.write_end, "say \"hi\"\n");
  for (int i = 0; i < 500 && testproc::file_content(out).size() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testproc::file_content(out).size(), 8U) << "the line, but its last byte, written";
  std::vector<std::string> open_fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = "";
      const std::string link = dir + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      open_fds.push_back(std::string(e->d_name) + " " +
                         (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    closedir(d);
  }
  std::sort(open_fds.begin(), open_fds.end());
  std::vector<std::string> numbers;
  for (const std::string& f : open_fds) numbers.push_back(f.substr(0, f.find(' ')));
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << testing::PrintToString(open_fds);
  in.close_write();
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
}

// Where input stands against output is all the check asks of a block

}  // namespace
