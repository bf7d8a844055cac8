// SPDX-License-Identifier: MIT
// Kinds of stream the program reads and writes: O_DIRECT files, message
// sockets, pipes it grows for a long stream, and non-blocking descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "block_chooser.h"
#include "harness.h"

namespace {

using namespace harness;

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
    const Fd f(open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(f, 0) << strerror(errno);
    write_fully(f, input);
    ASSERT_EQ(fsync(f), 0);
  }
  Fd in(open(in_path.c_str(), O_RDONLY | O_CLOEXEC | (c.in_direct ? O_DIRECT : 0)));
  Fd out(open(out_path.c_str(),
              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (c.out_direct ? O_DIRECT : 0) | (c.append ? O_APPEND : 0),
              0600));
  if ((in < 0 || out < 0) && errno == EINVAL) GTEST_SKIP() << dir << " does not take O_DIRECT";
  ASSERT_GE(in, 0) << strerror(errno);
  ASSERT_GE(out, 0) << strerror(errno);
  ASSERT_EQ(lseek(in, c.in_pos, SEEK_SET), c.in_pos);
  const Outcome r = run_on(in, out);
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err, "");
  in.reset(), out.reset();
  // Read back without O_DIRECT, which would want an aligned buffer.
  const Fd back(open(out_path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(testproc::file_content(back) == reference::filter(input.substr(static_cast<std::size_t>(c.in_pos))));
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

// ---- Where reads and writes lie in memory ----------------------------------

enum class Source { kFile, kPipe, kDirectFile };

struct PlaceCase {
  const char* name;
  Source in;
  bool out_pipe;  // otherwise a file
  // What must hold of every write, every read, and input's O_DIRECT.
  bool writes_clear, reads_aligned, stays_direct;
  off_t in_pos = 0;              // where a file input starts
  bool in_flags_denied = false;  // fcntl(0, F_GETFL) made to fail
  bool mapped_off_huge = false;  // the region mapped a page past a huge page
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// One read(2), write(2) or madvise(2) for huge pages as the preloaded
// library logged it (FAULT_LOG_IO), in the order made.
struct Transfer {
  std::string what;  // "read", "write" or "madvise"
  std::uintptr_t address;
  std::size_t count;
  bool read() const { return what == "read"; }
};

std::vector<Transfer> logged_transfers(const std::string& err) {
  std::vector<Transfer> got;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    char what[8];
    void* address = nullptr;
    std::size_t count = 0;
    if (sscanf(line.c_str(), "fault_inject: %7s %p %zu", what, &address, &count) == 3) {
      got.push_back({what, reinterpret_cast<std::uintptr_t>(address), count});
    }
  }
  return got;
}

// A huge page on the machines the tests run on (x86-64, and arm64 and
// riscv64 with 4 KiB pages).
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

class Placement : public testing::TestWithParam<PlaceCase> {};

// The kernel copies a write into a pipe from the start of the pipe's page;
// a source in the last 64 bytes of a page puts each load 4 KiB less a few
// bytes past the store just made, which CPUs that compare the low 12 bits
// of addresses take for a dependency (4K aliasing). So no write starts
// there, but where direct input needs its reads page-aligned.
TEST_P(Placement, WritesStartClearOfAPagesEndReadsAlignedWhereDirect) {
  const PlaceCase& c = GetParam();
  if (c.in_flags_denied && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  // Long enough for every block size of the look, with pairs that end
  // blocks, so that some writes start at the block and most at its held byte.
  const std::string input = dense_input(6 << 20, 41);
  const std::string expected = reference::filter(input.substr(static_cast<std::size_t>(c.in_pos)));
  const std::string in_path = SPACEQUOTE_DISK_DIR + "/placement-"s + c.name + ".in";
  Fd in_file;
  if (c.in != Source::kPipe) {
    {
      const Fd f(open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(f, 0) << strerror(errno);
      write_fully(f, input);
      ASSERT_EQ(fsync(f), 0);
    }
    in_file = Fd(open(in_path.c_str(), O_RDONLY | O_CLOEXEC | (c.in == Source::kDirectFile ? O_DIRECT : 0)));
    unlink(in_path.c_str());
    if (in_file < 0 && errno == EINVAL) GTEST_SKIP() << SPACEQUOTE_DISK_DIR << " does not take O_DIRECT";
    ASSERT_GE(in_file, 0) << strerror(errno);
    ASSERT_EQ(lseek(in_file, c.in_pos, SEEK_SET), c.in_pos);
  }
  Pipe in, out;
  const Fd out_file(c.out_pipe ? kClosed : testproc::file_with(""));
  const Fd err(testproc::file_with(""));
  std::vector<Denial> in_flags;
  for (const long nr : fcntl_calls()) in_flags.push_back({nr, 0, 0, 0, 1, F_GETFL});
  testproc::Options options{.in = c.in == Source::kPipe ? static_cast<int>(in.read_end) : static_cast<int>(in_file),
                            .out = c.out_pipe ? static_cast<int>(out.write_end) : static_cast<int>(out_file),
                            .err = err,
                            .env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_LOG_IO=1"}};
  if (c.in_flags_denied) options.before_exec = denying(in_flags, EPERM);
  if (c.mapped_off_huge) options.env.push_back("FAULT_MAP_ANON=off");
  const pid_t pid = spawn_program(options);
  in.close_read();
  out.close_write();
  std::thread feeder([&] {
    if (c.in == Source::kPipe) write_fully(in.write_end, input);
    in.close_write();
  });
  std::string got;
  if (c.out_pipe) testproc::read_until(out.read_end, got, expected.size(), 30s);
  feeder.join();
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  if (!c.out_pipe) got = testproc::file_content(out_file);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  std::size_t reads = 0, writes = 0;
  std::vector<Transfer> off_page, aliasing, advised;
  // Long input moves to a region advised for a huge page, once: the reads
  // and writes of the first block lie before it, and every one after the
  // first inside it lies inside it too.
  std::size_t first_inside = 0, outside_after = 0;
  std::uintptr_t huge = 0;  // the whole huge page the advice covers
  const auto inside = [&](const Transfer& t) {
    return huge != 0 && t.address >= huge && t.address + t.count <= huge + kHuge;
  };
  for (const Transfer& t : logged_transfers(testproc::file_content(err))) {
    if (t.what == "madvise") {
      advised.push_back(t);
      huge = (t.address + kHuge - 1) / kHuge * kHuge;
      continue;
    }
    (t.read() ? reads : writes) += 1;
    if (t.read() && t.address % 4096 != 0) off_page.push_back(t);
    if (!t.read() && t.address % 4096 >= 4096 - 64) aliasing.push_back(t);
    if (first_inside == 0 && inside(t)) first_inside = reads + writes;
    if (first_inside != 0 && !inside(t)) ++outside_after;
  }
  EXPECT_GT(reads, 8U);
  EXPECT_GT(writes, 8U);
  ASSERT_EQ(advised.size(), 1U) << "advice for a huge page";
  EXPECT_LE(huge + kHuge, advised[0].address + advised[0].count) << "a whole huge page advised";
  EXPECT_GT(first_inside, 1U) << "the first read inside the huge page's region";
  EXPECT_EQ(outside_after, 0U) << "reads and writes outside that region once long input is in it";
  if (c.writes_clear) {
    EXPECT_EQ(aliasing.size(), 0U) << "writes from a page's last 64 bytes, of " << writes << "; the first "
                                   << aliasing[0].count << " bytes at " << aliasing[0].address % 4096;
  }
  if (c.reads_aligned) {
    EXPECT_EQ(off_page.size(), 0U) << "reads off a page boundary, of " << reads << "; the first at "
                                   << off_page[0].address % 4096;
  }
  if (c.in != Source::kPipe) {
    EXPECT_EQ((fcntl(in_file, F_GETFL) & O_DIRECT) != 0, c.stays_direct) << "standard input's O_DIRECT";
  }
}

// Input that is never long stays where it started: the region advised
// for a huge page is never touched, so a short run faults no huge page in.
TEST(HugePage, ShortInputNeverTouchesIt) {
  const std::string input = dense_input(100 << 10, 43);
  const Fd in(testproc::file_with(input));
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
  const pid_t pid =
      spawn_program({.in = in, .out = out, .err = err, .env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_LOG_IO=1"}});
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_TRUE(testproc::file_content(out) == reference::filter(input));
  const std::vector<Transfer> logged = logged_transfers(testproc::file_content(err));
  const auto advised =
      std::find_if(logged.begin(), logged.end(), [](const Transfer& t) { return t.what == "madvise"; });
  ASSERT_NE(advised, logged.end());
  std::size_t transfers = 0;
  for (const Transfer& t : logged) {
    if (t.what == "madvise") continue;
    ++transfers;
    EXPECT_TRUE(t.address + t.count <= advised->address || t.address >= advised->address + advised->count)
        << t.what << " of " << t.count << " bytes in the region";
  }
  EXPECT_GT(transfers, 1U);
}

// Where no region can be mapped for it, long input stays where it started,
// as all input did before there was one.
TEST(HugePage, WithoutOneLongInputStaysWhereItStarted) {
  const std::string input = dense_input(6 << 20, 47);
  const Fd in(testproc::file_with(input));
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
  const pid_t pid = spawn_program({.in = in,
                                   .out = out,
                                   .err = err,
                                   .env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_LOG_IO=1", "FAULT_MAP_ANON=1"}});
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_TRUE(testproc::file_content(out) == reference::filter(input));
  const std::vector<Transfer> logged = logged_transfers(testproc::file_content(err));
  ASSERT_GT(logged.size(), 8U);
  const std::uintptr_t first = logged[0].address;
  for (const Transfer& t : logged) {
    EXPECT_NE(t.what, "madvise");
    // Every block within the first's storage: headroom and the largest block.
    EXPECT_LE(t.address + t.count, first + (std::uintptr_t{1} << 20) + 4096) << t.what << " of " << t.count << " bytes";
    EXPECT_GE(t.address + 1, first) << t.what << " of " << t.count << " bytes";
  }
}

// From a file and a pipe into a pipe and a file. Direct input keeps its
// reads aligned, and its writes start at a page's last byte, also where its
// flags cannot be read; once a direct read is refused (at an unaligned
// position) and O_DIRECT cleared, blocks move off the page boundary.
const PlaceCase kPlaceCases[] = {
    {"file_to_pipe", Source::kFile, true, true, false, false},
    {"file_to_file", Source::kFile, false, true, false, false},
    {"pipe_to_pipe", Source::kPipe, true, true, false, false},
    {"pipe_to_file", Source::kPipe, false, true, false, false},
    {"direct_to_pipe", Source::kDirectFile, true, false, true, true},
    {"direct_flags_unread_to_pipe", Source::kDirectFile, true, false, true, true, 0, true},
    {"direct_refused_at_byte_1_to_pipe", Source::kDirectFile, true, true, false, false, 1},
    {"file_to_file_mapped_off_a_huge_page", Source::kFile, false, true, false, false, 0, false, true},
};

INSTANTIATE_TEST_SUITE_P(Streams, Placement, testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Message sockets ---------------------------------------------------------

struct MessageCase {
  const char* name;
  int type;                           // SOCK_SEQPACKET or SOCK_DGRAM
  std::vector<std::size_t> messages;  // lengths, sent in order
  bool end_with_empty;                // a zero-length message ends the input
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Messages : public testing::TestWithParam<MessageCase> {};

TEST_P(Messages, AMessageCutByTheBlockIsAReadError) {
  const MessageCase& c = GetParam();
  if (!c.denied.empty() && !seccomp_applies()) {
    GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]);
  // The program's end stays open here until the run is over, so that a run
  // refused before its first read cannot make the sends fail.
  const Fd theirs(pair[1]);
  const int sndbuf = 1 << 20;
  setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // A send that would wait for ever on a program that is gone fails.
  const timeval patience{10, 0};
  setsockopt(ours, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
  testproc::Options options{.in = theirs, .out = out, .err = err};
  if (!c.denied.empty()) options.before_exec = denying(c.denied, EPERM);
  const pid_t pid = spawn_program(options);
  std::string sent;
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    const std::string m = dense_input(c.messages[i], static_cast<unsigned>(i));
    ASSERT_EQ(send(ours, m.data(), m.size(), 0), static_cast<ssize_t>(m.size())) << strerror(errno);
    sent += m;
  }
  if (c.end_with_empty) {
    ASSERT_EQ(send(ours, "", 0, 0), 0);
  }
  ours.reset();  // on a seqpacket socket, the end of input
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), c.code));
  EXPECT_EQ(testproc::file_content(err), c.message);
  const std::string got = testproc::file_content(out);
  if (c.code == 0) {
    EXPECT_TRUE(got == reference::filter(sent));
  } else {
    // What was read of the cut message is written, and nothing after it (a
    // run a denied call stops may have read nothing).
    EXPECT_LT(got.size(), sent.size());
    if (c.denied.empty()) {
      EXPECT_GT(got.size(), 0U);
    }
    EXPECT_TRUE(got == reference::filter(sent.substr(0, got.size())));
  }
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
                    // one.
                    MessageCase{"datagram_cut", SOCK_DGRAM, {140000}, false, 1, kTooLong},
                    // A datagram socket whose type the program cannot learn: a
                    // message longer than the block is still never cut
                    // silently.
                    MessageCase{"UncheckedSocket_getsockopt",
                                SOCK_DGRAM,
                                {140000},
                                false,
                                1,
                                kTooLong,
                                socket_call(SYS_getsockopt, kGetsockopt)},
                    MessageCase{"UncheckedSocket_fstat_stdin",
                                SOCK_DGRAM,
                                {140000},
                                false,
                                1,
                                "spacequote: cannot check standard input's type" + kNoPermission,
                                each_of(fstat_calls(), 0, 0)}),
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
  const Fd in(testproc::file_with(input));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
  const Fd ours(pair[0]);
  Fd theirs(pair[1]);
  const Fd err(testproc::file_with(""));
  static const std::vector<Denial> kNoType = socket_call(SYS_getsockopt, kGetsockopt);
  testproc::Options options{.in = in, .out = theirs, .err = err};
  if (type_unknown) options.before_exec = denying(kNoType, EPERM);
  const pid_t pid = spawn_program(options);
  theirs.reset();
  std::string got;
  std::vector<char> buf(spacequote::kLargestBlock + 1);
  std::size_t longest = 0;
  while (got.size() < input.size()) {
    pollfd p{ours, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    // MSG_TRUNC: the whole length of the message, had it been cut here.
    const ssize_t n = recv(ours, buf.data(), buf.size(), MSG_TRUNC);
    if (n <= 0) break;
    ASSERT_LE(static_cast<std::size_t>(n), buf.size());
    longest = std::max(longest, static_cast<std::size_t>(n));
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_LE(longest, spacequote::kFirstBlock);
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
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
  // The fates of the program's reads of the budget file (FAULT_BUDGET of
  // fault_inject.cpp): "" as the kernel answers.
  const char* budget_read = "";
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
    // The budget read three bytes at a time is the budget (the kernel's own
    // file would end there, the file shown in its place reads on); a file
    // that ends after three bytes says 100 pages, whatever the buffer holds
    // past them; one that cannot be read leaves the kernel's default.
    {"long_budget_10000_read_in_pieces", 2 << 20, 10000, 131072, true, true, "short*"},
    {"long_budget_10000_read_interrupted", 2 << 20, 10000, 131072, true, true, "EINTR:short:EINTR"},
    {"long_budget_read_ends_short", 2 << 20, 10000, 65536, true, true, "short:zero"},
    {"long_budget_read_fails", 2 << 20, 10000, 262144, true, true, "EIO"},
    {"long_budget_read_fails_late", 2 << 20, 10000, 262144, true, true, "short:EIO"},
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
  if (*c.budget_read != '\0') options.env = {"LD_PRELOAD="s + FAULT_INJECT_LIB, "FAULT_BUDGET="s + c.budget_read};
  const std::string input = dense_input(c.input, 13);
  Pipe in, out;
  ASSERT_EQ(fcntl(in.write_end, F_GETPIPE_SZ), 65536) << "a new pipe's size";
  const Fd in_file(c.in_pipe ? kClosed : testproc::file_with(input));
  const Fd out_file(c.out_pipe ? kClosed : testproc::file_with(""));
  options.in = c.in_pipe ? in.read_end : in_file;
  options.out = c.out_pipe ? out.write_end : out_file;
  const pid_t pid = spawn_program(options);
  // A second read end, to look at the input pipe once the program has had
  // its end of input.
  const Fd in_probe(fcntl(in.read_end, F_DUPFD_CLOEXEC, 3));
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
  EXPECT_TRUE(exited_with(st, 0));
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  if (c.in_pipe) {
    EXPECT_EQ(fcntl(in_probe, F_GETPIPE_SZ), bytes) << "standard input's pipe";
  }
  if (c.out_pipe) {
    EXPECT_EQ(fcntl(out.read_end, F_GETPIPE_SZ), bytes) << "standard output's pipe";
  }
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
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_TRUE(testproc::file_content(out) == reference::filter(sent));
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
  const Fd out(testproc::file_with(""));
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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(out), "a\\\"");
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
  const Fd out(testproc::file_with(""));
  const Fd err(testproc::file_with(""));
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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_EQ(testproc::file_content(out), "a\\\"b\\\"");
}

TEST(NonBlocking, StdoutDrainedSlowly) {
  // Four times a pipe's default capacity, read back in small sips.
  const std::string input = dense_input(256 * 1024, 7);
  const Fd in(testproc::file_with(input));
  Pipe out;
  ASSERT_EQ(fcntl(out.write_end, F_SETFL, O_NONBLOCK), 0);
  const Fd err(testproc::file_with(""));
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
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid), 0));
  EXPECT_EQ(testproc::file_content(err), "");
  EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
}

}  // namespace
