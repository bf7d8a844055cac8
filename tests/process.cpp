// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts a program with fork and execve, waits for it against a deadline, and carries its data
// through anonymous files or polled descriptors. The run function joins these: it puts the input
// in one file, gives spawn two empty ones for output, and reads those back only after wait_exit
// returns, so no pipe can fill up and block the child. The two polling readers instead collect
// output while a child may still be writing.
extern char** environ;

namespace testproc {

pid_t spawn(const std::string& program, const Options& options) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, so it must be complete by now: a later insertion could
  // reallocate it and leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int streams[3] = {options.in, options.out, options.err};

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;

  // Move the sources out of the way first, in case one of them is 0, 1 or 2.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    // The copies land at 10 or above. With in = 5 and out = 0, a direct dup2(5, 0) would destroy
    // the source of out.
    moved[i] = streams[i] == kClosed ? kClosed : fcntl(streams[i], F_DUPFD, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] == kClosed) {
      close(i);
    } else {
      // dup2 clears close-on-exec on the new descriptor, so the memfds from file_with survive the
      // exec as standard streams.
      dup2(moved[i], i);
    }
  }
  // Also drops the copies made above and any inherited pipe ends, which would otherwise keep a
  // reader from seeing end of file.
  close_range(3, ~0U, 0);
  // An ignored signal stays ignored across exec, as a blocked one stays blocked, so both are set
  // here whatever the parent had.
  signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.max_file_bytes != 0) {
    const rlimit limit{options.max_file_bytes, options.max_file_bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.before_exec) options.before_exec();
  // Returns only on failure; _exit then skips the exit handlers and stdio buffers copied from the
  // parent.
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

Status wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child still running after " << timeout.count() << " ms; killed";
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped. If it ended by itself just before the kill, its
      // own status comes back.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  return {false, -1, WTERMSIG(status)};
}

int file_with(const std::string& content, off_t hole) {
  const int fd = memfd_create("spacequote-test", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (ftruncate(fd, hole) != 0) throw std::runtime_error("ftruncate of memfd failed");
  std::size_t done = 0;
  while (done < content.size()) {
    // pwrite leaves the file offset at 0, where the child starts reading. With a hole of 4096, ten
    // bytes of content make a file of 4106.
    const ssize_t n = pwrite(fd, content.data() + done, content.size() - done, hole + static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error("write to memfd failed");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

std::string file_content(int fd, off_t from) {
  std::string s;
  char buf[65536];
  for (off_t off = from;;) {
    // The child's writes moved the offset it shares with fd, so a plain read would start at the
    // end.
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) throw std::runtime_error("pread failed");
    if (n == 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

bool read_until(int fd, std::string& buf, std::size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (buf.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Never takes more than is missing: with want 10 and 4 bytes held, at most 6 are read and the
    // rest stays in fd.
    const ssize_t n = read(fd, chunk, std::min(sizeof chunk, want - buf.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_for(int fd, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::string buf;
  char chunk[4096];
  // What is there already is read even once the time is up: a loaded
  // machine can keep this thread off the CPU for longer than the whole
  // duration. Past it, no more than a pipe's worth more, so that a writer
  // that never stops cannot keep it here.
  std::size_t late = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && late >= (std::size_t{1} << 20)) return buf;
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever; 0 only checks what is there.
    const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (left.count() <= 0) return buf;
      continue;
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (left.count() <= 0) return buf;
      continue;
    }
    if (n <= 0) return buf;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (left.count() <= 0) late += static_cast<std::size_t>(n);
  }
}

Result run(const std::string& program, const std::string& input, Options options) {
  const int in = file_with(input);
  const int out = file_with("");
  const int err = file_with("");
  options.in = in;
  options.out = out;
  options.err = err;
  Result r;
  r.status = wait_exit(spawn(program, options));
  r.out = file_content(out);
  r.err = file_content(err);
  close(in);
  close(out);
  close(err);
  return r;
}

}  // namespace testproc
