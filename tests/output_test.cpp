// SPDX-License-Identifier: MIT
// The program's output for whole inputs, when it comes, and how a run that
// cannot go on ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

std::string all_bytes() {
  std::string s;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s + " \"";
}

// ---- Output for whole inputs ---------------------------------------------

struct StreamCase {
  const char* name;
  std::string input;
  std::vector<std::string> args;
  // Dense bytes after input, made when the row runs: the table is built in
  // every test process of this executable, and a megabyte made there costs
  // each of them a tenth of a second under qemu.
  std::size_t dense_bytes = 0;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class WholeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(WholeStream, WritesTheFilteredInputAndExitsZero) {
  const StreamCase& c = GetParam();
  const std::string input = c.input + dense_input(c.dense_bytes, 1);
  const auto r = run_program(input, {.args = c.args});
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == reference::filter(input)) << "output differs from the reference model";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WholeStream,
    testing::Values(StreamCase{"empty", "", {}}, StreamCase{"worked_example", "say \"hi\"\n", {}},
                    StreamCase{"every_byte_value", all_bytes(), {}},
                    // Several blocks, so pairs fall across block boundaries.
                    StreamCase{"dense_1MiB", "", {}, 1 << 20},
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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
}

TEST(Timing, TerminalLineFeedWaitsForTheNextLine) {
  int master_fd = -1, slave_fd = -1;
  ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
  const Fd master(master_fd);
  Fd slave(slave_fd);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // only the program's output comes back
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // and without \n -> \r\n
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  const pid_t pid = spawn_program({.in = slave, .out = slave, .err = STDERR_FILENO});
  slave.reset();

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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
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
int directory(int) { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int dev_full() { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
int dev_null() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }
int closed_out() { return kClosed; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ExitStatusAndOneLineOnStderr) {
  const FailureCase& c = GetParam();
  const Fd file(testproc::file_with(c.input));
  const int in = c.open_in(file);
  const Fd opened_in(in != file ? in : kClosed);  // the input file is file's to close
  const Fd out(c.open_out());
  const Outcome r = run_on(in, out);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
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
  const Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  const auto st = testproc::wait_exit(spawn_program({.in = zero, .out = out.write_end, .err = STDERR_FILENO}));
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGPIPE);
}

TEST(ReaderGone, IgnoredSigpipeStopsAtOnceOnEndlessInput) {
  Pipe out;
  out.close_read();
  const Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // /dev/zero never ends: only the failed write can stop the run.
  const Outcome r = run_on(zero, out.write_end, {.ignore_sigpipe = true}, testproc::kRunEnds);
  EXPECT_TRUE(exited_with(r.status, 1));
  EXPECT_EQ(r.err, "spacequote: standard output: Broken pipe\n");
}

}  // namespace
