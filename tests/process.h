// SPDX-License-Identifier: MIT
// Runs the program under test as a child process with chosen standard
// streams, signal dispositions and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testproc {

using namespace std::chrono_literals;

// A stream given as kClosed is closed in the child.
inline constexpr int kClosed = -1;

struct Options {
  std::vector<std::string> args;  // after argv[0]
  int in = kClosed;
  int out = kClosed;
  int err = kClosed;
  std::vector<std::string> env;  // NAME=value added to the test's own
  bool ignore_sigpipe = false;   // otherwise SIGPIPE has its default action
  // Nonzero: RLIMIT_FSIZE, so that a run that writes a file without end
  // (one reading its own output) is stopped by SIGXFSZ.
  unsigned long long max_file_bytes = 0;
  // Run in the child just before exec, once its streams are in place: only
  // async-signal-safe calls; a failure should _exit with kSetupFailed.
  std::function<void()> before_exec;
};

// The exit status of a child whose before_exec could not do its work.
inline constexpr int kSetupFailed = 125;

struct Status {
  bool exited = false;  // false: killed by a signal (or timed out)
  int code = -1;        // exit status, when exited
  int signal = 0;       // the signal, when not exited
};

pid_t spawn(const std::string& program, const Options& options);

// Waits for the child; after timeout it is killed, the test fails and the
// status reports SIGKILL.
Status wait_exit(pid_t pid, std::chrono::milliseconds timeout = 30s);

// An anonymous file holding content after a hole of hole bytes (sparse,
// reading as zeros), positioned at its start.
int file_with(const std::string& content, off_t hole = 0);

// All of a file's content, from offset from.
std::string file_content(int fd, off_t from = 0);

// How long a test waits for a run that should end on its own, or for the
// output it should have written: far longer than a passing run takes,
// since an emulated target on a loaded machine can take over ten seconds
// to start. Each such wait ends as soon as what it waits for is in.
inline constexpr std::chrono::seconds kRunEnds{60};

// Reads fd, appending to buf, until buf holds want bytes or timeout passes.
// Returns whether buf reached want bytes.
bool read_until(int fd, std::string& buf, std::size_t want, std::chrono::milliseconds timeout = 10s);

// Reads whatever arrives on fd during the given time.
std::string read_for(int fd, std::chrono::milliseconds duration);

struct Result {
  Status status;
  std::string out;
  std::string err;
};

// Runs program with input as a regular-file stdin and files as stdout and
// stderr.
Result run(const std::string& program, const std::string& input, Options options = {});

}  // namespace testproc
