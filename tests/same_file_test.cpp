// SPDX-License-Identifier: MIT
// Output on standard input's own file: refused where the program would read
// back what it wrote, let run where each byte is read before it is
// overwritten; the same for block devices, whatever the kernel, a file
// system or a failed call says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "block_chooser.h"
#include "harness.h"

namespace {

using namespace harness;

// ---- Output on the input file -----------------------------------------------

// A file's content, one copy shared by every row that holds it: gtest
// builds and copies each table's rows in every process of binary_tests
// (here 16 rows for each of 11 ways kcmp goes), and a copy of 300 kB for
// each cost every one of those processes a fifth of a second under qemu.
class SharedContent {
 public:
  // Implicit both ways, so that a row gives its content as a string.
  SharedContent(const std::string& s) : text_(std::make_shared<const std::string>(s)) {}
  SharedContent(const char* s) : SharedContent(std::string(s)) {}
  operator const std::string&() const { return *text_; }
  std::size_t size() const { return text_->size(); }

 private:
  std::shared_ptr<const std::string> text_;
};

struct SameFileCase {
  const char* name;
  SharedContent content;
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
// answer or says two opens (which a supervisor can make up), by moving a
// position and looking at the other stream's.
using SharePath = KcmpPath;

class SameFile : public testing::TestWithParam<std::tuple<SameFileCase, SharePath>> {};

TEST_P(SameFile, RefusesWhatWouldReadItsOwnOutput) {
  const auto& [c, path] = GetParam();
  testproc::Options options{.env = {"LD_PRELOAD="s + FAULT_INJECT_LIB}};
  if (const std::string why = arrange(path, options); !why.empty()) GTEST_SKIP() << why;
  // Where kcmp(2) answers, a reader sharing standard input's open file
  // never sees it moved.
  if (path.how == SharePath::kKernel) options.env.push_back("FAULT_WATCH_POS=1");
  if (c.size_zero) options.env.push_back("FAULT_SIZE_ZERO=1");
  const Fd file(testproc::file_with(c.content, c.hole));
  ASSERT_EQ(lseek(file, c.hole + c.in_pos, SEEK_SET), c.hole + c.in_pos);
  const Fd out(c.open_out(file));
  ASSERT_GE(out, 0) << strerror(errno);
  lseek(out, c.hole + c.out_pos, SEEK_SET);
  options.max_file_bytes = static_cast<unsigned long long>(c.hole) + 2 * c.content.size() + 4096;
  const Outcome r = run_on(path, file, out, options);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  const std::string expected = c.expected(c.content);
  EXPECT_TRUE(testproc::file_content(file, c.hole) == expected) << "file content";
  struct stat after {};
  ASSERT_EQ(fstat(file, &after), 0);
  EXPECT_EQ(after.st_size, c.hole + static_cast<off_t>(expected.size())) << "file size";
  if (c.code != 0) {
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), c.hole + c.in_pos) << "a refused run leaves standard input where it was";
  }
}

// kcmp(2) missing (ENOSYS), refused (EPERM, EACCES) or failing for a reason
// of its own (EINVAL, EBADF): none may pass for separate opens; nor may
// "two opens" made up by a supervisor.
std::vector<SharePath> share_paths() {
  std::vector<SharePath> paths{{"kcmp", SharePath::kKernel}};
  static const std::pair<int, const char*> kErrors[] = {
      {ENOSYS, "ENOSYS"}, {EPERM, "EPERM"}, {EACCES, "EACCES"}, {EINVAL, "EINVAL"}, {EBADF, "EBADF"}};
  for (const auto how : {SharePath::kPreload, SharePath::kSeccomp}) {
    for (const auto& [err, err_name] : kErrors) {
      paths.push_back({(how == SharePath::kPreload ? "preload_"s : "seccomp_"s) + err_name, how, err, err_name});
    }
  }
  paths.push_back({"supervisor_two_opens", SharePath::kSupervisor});
  return paths;
}

const std::string kRefusal = "spacequote: input file is output file\n";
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
  const Fd in(testproc::file_with(kSample));
  const Fd target(testproc::file_with("before\n"));
  const Fd out(appending(target));
  ASSERT_GE(out, 0) << strerror(errno);
  const Outcome r = run_on(in, out);
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testproc::file_content(target) == "before\n" + reference::filter(kSample));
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
  Fd in(open((dirs[0] + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  Fd out(open((dirs[1] + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat si {};
  struct stat so {};
  const bool made = in >= 0 && out >= 0 && fstat(in, &si) == 0 && fstat(out, &so) == 0;
  if (made && si.st_ino != so.st_ino) {
    in.reset(), out.reset(), cleanup();
    GTEST_SKIP() << "the two files got inode numbers " << si.st_ino << " and " << so.st_ino;
  }
  ASSERT_TRUE(made) << strerror(errno);
  const std::string input = "say \"hi\"\n" + dense_input(100 * 1000, 33);
  write_fully(in, input);
  lseek(in, 0, SEEK_SET);
  const Outcome r = run_on(in, out);
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err, "");
  {
    const Fd back(open((dirs[1] + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(testproc::file_content(back) == reference::filter(input)) << "output file";
  }
  in.reset(), out.reset(), cleanup();
}

// On a file system that reports a new inode number at every look, one open
// is told by kcmp(2), or where it gives no answer or says two opens, by
// the moved position: never by the numbers.
class ShiftingInodes : public testing::TestWithParam<std::tuple<SameFileCase, KcmpPath>> {};

TEST_P(ShiftingInodes, OneOpenIsToldWithoutTheNumbers) {
  const auto& [c, path] = GetParam();
  testproc::Options options{.max_file_bytes = 2 * c.content.size() + 4096};
  if (!c.denied.empty()) {
    if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
    options.before_exec = denying(c.denied, EPERM);
  }
  if (const std::string why = arrange(path, options); !why.empty()) GTEST_SKIP() << why;
  ShiftingInodesMount fs;
  if (!fs.up()) GTEST_SKIP() << fs.why;
  const Fd file(open((fs.dir + "/f").c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  ASSERT_GE(file, 0) << strerror(errno);
  struct stat first {};
  struct stat second {};
  ASSERT_TRUE(fstat(file, &first) == 0 && fstat(file, &second) == 0);
  ASSERT_NE(first.st_ino, second.st_ino) << "the fixture keeps its inode numbers";
  write_fully(file, c.content);
  ASSERT_EQ(lseek(file, c.in_pos, SEEK_SET), c.in_pos);
  const Fd out(c.open_out(file));
  ASSERT_GE(out, 0) << strerror(errno);
  lseek(out, c.out_pos, SEEK_SET);
  const Outcome r = run_on(path, file, out, options);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  EXPECT_TRUE(testproc::file_content(file) == c.expected(c.content)) << "file content";
}

INSTANTIATE_TEST_SUITE_P(
    Fuse, ShiftingInodes,
    testing::Combine(testing::Values(SameFileCase{"one_open_for_both", kSample, 0, same_open, 0, 1, kRefusal,
                                                  unchanged},
                                     SameFileCase{"one_open_for_both_midway", kSample, 1000, same_open, 1000, 1,
                                                  kRefusal, unchanged},
                                     // Two opens: told apart, and in place runs.
                                     SameFileCase{"in_place", kSample, 0, writing, 0, 0, "", filtered}),
                     testing::ValuesIn(kcmp_kernel_denied_and_made_up())),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// Where kcmp(2) does not tell one open, a position that cannot be read
// leaves it untold: the numbers, which differ, tell nothing.
INSTANTIATE_TEST_SUITE_P(
    FuseLseek, ShiftingInodes,
    testing::Combine(testing::Values(SameFileCase{"one_open_for_both_lseek_stdin", kSample, 0, same_open, 0, 1,
                                                  "spacequote: cannot check standard input's position" + kNoPermission,
                                                  unchanged, 0, false, each_of(lseek_calls(), 0, 0)},
                                     SameFileCase{"one_open_for_both_lseek_stdout", kSample, 0, same_open, 0, 1,
                                                  "spacequote: cannot check standard output's position" + kNoPermission,
                                                  unchanged, 0, false, each_of(lseek_calls(), 0, 1)}),
                     testing::Values(KcmpPath{"seccomp_EPERM", KcmpPath::kSeccomp, EPERM, "EPERM"},
                                     KcmpPath{"supervisor_two_opens", KcmpPath::kSupervisor})),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// ---- Positions that change while they are looked at ----------------------------

// One open on both ends, kcmp(2) answering "two opens" (a supervisor's
// word), and the shared position moved by another process just before
// the program's lseek call number at (from 1): what a process sharing the
// open file, or seeking it through /proc/PID/fd, can do at any moment.
struct MovedCase {
  const char* name;
  off_t in_pos;  // where the shared position starts
  int at;        // moved before this lseek call
  off_t to;      // moved here
  std::string message;
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MovedMeanwhile : public testing::TestWithParam<MovedCase> {};

TEST_P(MovedMeanwhile, OneOpenIsNeverToldByOneReading) {
  const MovedCase& c = GetParam();
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  const Fd file(testproc::file_with(kSample));
  ASSERT_EQ(lseek(file, c.in_pos, SEEK_SET), c.in_pos);
  const Fd out(same_open(file));
  std::vector<long> numbers = lseek_calls();
  numbers.push_back(SYS_kcmp);
  int seeks = 0;
  const auto supervise = [&](const seccomp_data& call) {
    if (call.nr == SYS_kcmp) return Answer{false, 1, 0};
    if (++seeks == c.at) lseek(file, c.to, SEEK_SET);
    return Answer{};
  };
  const Outcome r =
      run_supervised(file, out, numbers, supervise, {.max_file_bytes = 2 * kSample.size() + 4096}, testproc::kRunEnds);
  EXPECT_TRUE(exited_with(r.status, 1));
  EXPECT_EQ(r.err, c.message);
  EXPECT_TRUE(testproc::file_content(file) == kSample) << "file content";
}

const std::string kPositionMoved =
    "spacequote: cannot check standard input's position: " + std::string(strerror(EAGAIN)) + "\n";

INSTANTIATE_TEST_SUITE_P(Supervisor, MovedMeanwhile,
                         testing::Values(
                             // Two positions read apart: the probe runs whatever they read.
                             MovedCase{"moved_before_output_is_read", 0, 2, 7, kRefusal},
                             // Moved back to where input stood before input is read again:
                             // input looks unmoved, and the later readings differ.
                             MovedCase{"moved_back_before_input_is_read_again", 1000, 3, 1000, kPositionMoved},
                             MovedCase{"moved_back_at_the_start_before_input_is_read_again", 0, 3, 0,
                                       "spacequote: cannot check standard output's position: Invalid argument\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Streams that cannot seek ------------------------------------------------

// A FUSE file opened non-seekable on one end (lseek(2) fails with ESPIPE),
// a file or the same FUSE mount on the other: one open is one file of one
// device, so streams of two devices need no position; on one device, or
// one open, a position that cannot be read leaves it untold.
struct NonSeekableCase {
  const char* name;
  bool stream_in;  // the non-seekable file is standard input, else output
  enum Other { kFileElsewhere, kSameMount, kSameOpen } other;
  int code;
  std::string message;
};

void PrintTo(const NonSeekableCase& c, std::ostream* os) { *os << c.name; }

class NonSeekable : public testing::TestWithParam<std::tuple<NonSeekableCase, KcmpPath>> {};

TEST_P(NonSeekable, JudgedWithoutAPositionWhereTheyCannotBeOne) {
  const auto& [c, path] = GetParam();
  testproc::Options options;
  if (const std::string why = arrange(path, options); !why.empty()) GTEST_SKIP() << why;
  ShiftingInodesMount fs;
  if (!fs.up()) GTEST_SKIP() << fs.why;
  const std::string input = "say \"hi\"\n" + dense_input(100 * 1000, 37);
  Fd stream(open((fs.dir + "/n").c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  ASSERT_GE(stream, 0) << strerror(errno);
  ASSERT_LT(lseek(stream, 0, SEEK_CUR), 0) << "the fixture's file takes a seek";
  Fd other;
  if (c.other == NonSeekableCase::kFileElsewhere) other.reset(testproc::file_with(c.stream_in ? "" : input));
  if (c.other == NonSeekableCase::kSameMount) other.reset(open((fs.dir + "/f").c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  if (c.other == NonSeekableCase::kSameOpen) other.reset(same_open(stream));
  ASSERT_GE(other, 0) << strerror(errno);
  if (c.stream_in) {
    write_fully(stream, input);
    stream.reset(open((fs.dir + "/n").c_str(), O_RDWR | O_CLOEXEC));  // from its start
    if (c.other == NonSeekableCase::kSameOpen) other.reset(same_open(stream));
  } else {
    if (c.other == NonSeekableCase::kSameMount) {
      write_fully(other, input);
      other.reset(open((fs.dir + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  const int in = c.stream_in ? static_cast<int>(stream) : static_cast<int>(other);
  const int out = c.stream_in ? static_cast<int>(other) : static_cast<int>(stream);
  const Outcome r = run_on(path, in, out, options);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  if (c.code == 0) {
    std::string written;
    if (c.stream_in) {
      written = testproc::file_content(other);
    } else {
      const Fd back(open((fs.dir + "/n").c_str(), O_RDONLY | O_CLOEXEC));  // read(2) alone: no pread(2)
      testproc::read_until(back, written, reference::filter(input).size() + 1, 2s);
    }
    EXPECT_TRUE(written == reference::filter(input)) << written.size() << " bytes written";
  }
}

const std::string kCannotSeek =
    "spacequote: cannot check standard input's position: " + std::string(strerror(ESPIPE)) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Fuse, NonSeekable,
    testing::Combine(testing::Values(NonSeekableCase{"in_to_a_file", true, NonSeekableCase::kFileElsewhere, 0, ""},
                                     NonSeekableCase{"out_from_a_file", false, NonSeekableCase::kFileElsewhere, 0, ""},
                                     NonSeekableCase{"in_to_the_same_mount", true, NonSeekableCase::kSameMount, 1,
                                                     kCannotSeek},
                                     NonSeekableCase{"out_from_the_same_mount", false, NonSeekableCase::kSameMount, 1,
                                                     "spacequote: cannot check standard output's position: " +
                                                         std::string(strerror(ESPIPE)) + "\n"}),
                     testing::ValuesIn(kcmp_kernel_denied_and_made_up())),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// One open on both ends: kcmp(2) tells it; without it, its position cannot
// be read.
INSTANTIATE_TEST_SUITE_P(
    FuseOneOpen, NonSeekable,
    testing::Values(std::tuple{NonSeekableCase{"one_open", true, NonSeekableCase::kSameOpen, 1, kRefusal},
                               KcmpPath{"kcmp", KcmpPath::kKernel}},
                    std::tuple{NonSeekableCase{"one_open", true, NonSeekableCase::kSameOpen, 1, kCannotSeek},
                               KcmpPath{"seccomp_EPERM", KcmpPath::kSeccomp, EPERM, "EPERM"}},
                    std::tuple{NonSeekableCase{"one_open", true, NonSeekableCase::kSameOpen, 1, kCannotSeek},
                               KcmpPath{"supervisor_two_opens", KcmpPath::kSupervisor}}),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// ---- Setup questions left unanswered ----------------------------------------

struct UncheckedCase {
  const char* name;
  int (*open_out)(int file);  // standard output on standard input's file
  off_t out_pos;
  std::vector<Denial> denied;  // made to fail with EPERM
  std::string message;
  off_t pos_after = 0;  // where standard input is left
  off_t in_pos = 0;     // where it starts
};

void PrintTo(const UncheckedCase& c, std::ostream* os) { *os << c.name; }

class Unchecked : public testing::TestWithParam<UncheckedCase> {};

TEST_P(Unchecked, ACallTheSameFileCheckNeedsFailsAndNothingIsRead) {
  const UncheckedCase& c = GetParam();
  if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  const Fd file(testproc::file_with(kSample));
  const Fd out(c.open_out(file));
  ASSERT_TRUE(out >= 0 || c.open_out == closed) << strerror(errno);
  lseek(out, c.out_pos, SEEK_SET);
  lseek(file, c.in_pos, SEEK_SET);
  const Outcome r = run_on(file, out, {.max_file_bytes = 2 * kSample.size(), .before_exec = denying(c.denied, EPERM)});
  EXPECT_TRUE(exited_with(r.status, 1));
  EXPECT_EQ(r.err, c.message);
  EXPECT_TRUE(testproc::file_content(file) == kSample) << "file content";
  struct stat after {};
  ASSERT_EQ(fstat(file, &after), 0);
  EXPECT_EQ(after.st_size, static_cast<off_t>(kSample.size())) << "file size";
  EXPECT_EQ(lseek(file, 0, SEEK_CUR), c.pos_after) << "nothing was read";
}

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
                    // output a byte and back: where that move fails, or moving two
                    // opens back does, the run is refused. One open is told by then,
                    // and its position stays a byte on. Output is the stream moved:
                    // input stays where it was.
                    UncheckedCase{"one_open_kcmp_move", same_open, 0,
                                  joined(each_of({SYS_kcmp}), seeks_by(SEEK_CUR, 1)),
                                  "spacequote: cannot check standard output's position" + kNoPermission},
                    UncheckedCase{"one_open_kcmp_seek_back", same_open, 0,
                                  joined(each_of({SYS_kcmp}), seeks_by(SEEK_CUR, -1)), kRefusal, 1},
                    UncheckedCase{"in_place_kcmp_seek_back", writing, 0,
                                  joined(each_of({SYS_kcmp}), seeks_by(SEEK_CUR, -1)),
                                  "spacequote: cannot check standard output's position" + kNoPermission},
                    // Two opens, kcmp(2) saying so: output behind input is moved
                    // back, and a failed move on again would leave it a byte behind
                    // where it was asked to write.
                    UncheckedCase{"output_behind_input_seek_on", writing, 5, seeks_by(SEEK_CUR, 1),
                                  "spacequote: cannot check standard output's position" + kNoPermission, 10, 10},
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
// ---- Block devices ------------------------------------------------------------

// A loop device over a file holding content, where this process may make
// one (root and the loop driver); path is empty otherwise, with why.
struct LoopDevice {
  explicit LoopDevice(const std::string& content) : LoopDevice(testproc::file_with(content)) {}
  // Over the file image, which it takes and keeps open for another device;
  // at an offset, a size limit and with flags, where status gives them.
  explicit LoopDevice(int file, const loop_info64* status = nullptr) : image(file) {
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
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
        if (status != nullptr && ioctl(fd, LOOP_SET_STATUS64, status) != 0) {
          why = node + ": LOOP_SET_STATUS64: " + strerror(errno);
          path.clear();
        }
      } else {
        why = node + ": " + strerror(errno);
        if (fd >= 0) close(fd), fd = -1;
      }
    }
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
  Fd dev(open(loop.path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(dev, 0) << strerror(errno);
  ASSERT_EQ(lseek(dev, c.in_pos, SEEK_SET), c.in_pos);
  device_under_test = &loop;
  Fd out(c.open_out(dev));
  if (out < 0 && c.open_out == second_device_writing) GTEST_SKIP() << "no second loop device: " << second_device->why;
  ASSERT_GE(out, 0) << strerror(errno);
  lseek(out, c.out_pos, SEEK_SET);
  testproc::Options options;
  if (!c.denied.empty()) {
    if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
    options.before_exec = denying(c.denied, EPERM);
  }
  const Outcome r = run_on(dev, out, options);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  if (c.code != 0) {
    EXPECT_EQ(lseek(dev, 0, SEEK_CUR), c.in_pos) << "a refused run leaves standard input where it was";
  }
  // What a second device wrote reaches the file, and the first device's
  // cache of it is dropped.
  fsync(out);
  out.reset();
  second_device.reset();
  ioctl(dev, BLKFLSBUF, 0);
  dev.reset();
  // Through a new open of the device, which shares its page cache.
  const Fd back(open(loop.path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(testproc::file_content(back) == c.expected(c.content)) << "device content";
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
        // Two opens at the device's end, which no position passes: told
        // apart all the same, and nothing is left to do.
        SameFileCase{"in_place_at_its_end", kDeviceSample, static_cast<off_t>(kDeviceSample.size()), writing,
                     static_cast<off_t>(kDeviceSample.size()), 0, "", unchanged},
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
                     {{SYS_ioctl, 1, static_cast<unsigned>(LOOP_GET_STATUS64)}}},
        // One open, as kcmp(2) tells, is refused before any position is
        // asked.
        SameFileCase{"one_open_for_both_lseek_denied", kDeviceSample, 0, same_open, 0, 1, kRefusal, unchanged, 0, false,
                     each_of(lseek_calls())},
        // Where input stands against output is all the check asks of a
        // block device: with its size refused, the in-place idiom still runs.
        SameFileCase{"InPlaceNeedsNoSize",
                     kDeviceSample,
                     0,
                     writing,
                     0,
                     0,
                     "",
                     filtered,
                     0,
                     false,
                     {{SYS_ioctl, 1, static_cast<unsigned>(BLKGETSIZE64)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Devices that hold nothing ------------------------------------------------

// A loop device made for the test and bound to nothing, held open
// exclusively so that no other test binds it meanwhile (binding claims the
// device), and removed at the end; fd is closed if it cannot be had.
struct UnboundLoop {
  UnboundLoop() {
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control < 0) {
      why = "/dev/loop-control: "s + strerror(errno);
      return;
    }
    number = ioctl(control, LOOP_CTL_ADD, -1);
    if (number < 0) {
      why = "LOOP_CTL_ADD: "s + strerror(errno);
      return;
    }
    fd = Fd(open(("/dev/loop" + std::to_string(number)).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    loop_info64 info{};
    if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) == 0 || errno != ENXIO) {
      why = "the new loop device was taken meanwhile";
      fd.reset();
    }
  }
  ~UnboundLoop() {
    fd.reset();
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (number >= 0 && control >= 0) ioctl(control, LOOP_CTL_REMOVE, number);
  }
  UnboundLoop(const UnboundLoop&) = delete;
  UnboundLoop& operator=(const UnboundLoop&) = delete;
  int number = -1;
  Fd fd;
  std::string why;
};

// A loop device over an empty file holds no byte: as output, the run goes
// on and its first write fails. One bound to nothing cannot tell what it
// stands on. The unbound one is opened read-only, output too, so that were
// it bound after all, nothing would be written to it.
struct EmptyDeviceCase {
  const char* name;
  bool bound;
  bool as_output;
  std::string message;
  bool other_end_a_device = false;  // the other stream a loop device over the file, not the file
};

void PrintTo(const EmptyDeviceCase& c, std::ostream* os) { *os << c.name; }

class EmptyDevice : public testing::TestWithParam<EmptyDeviceCase> {};

TEST_P(EmptyDevice, NeverTakenForTheFile) {
  const EmptyDeviceCase& c = GetParam();
  std::optional<LoopDevice> loop;
  std::optional<UnboundLoop> unbound;
  int dev = -1;
  if (c.bound) {
    loop.emplace("");
    if (loop->path.empty()) GTEST_SKIP() << "no loop device here: " << loop->why;
    dev = loop->fd;
  } else {
    unbound.emplace();
    if (unbound->fd < 0) GTEST_SKIP() << "no unbound loop device here: " << unbound->why;
    dev = unbound->fd;
  }
  ASSERT_GE(dev, 0) << strerror(errno);
  const Fd file(testproc::file_with(kDeviceSample));
  std::optional<LoopDevice> over_file;
  int other = file;
  if (c.other_end_a_device) {
    over_file.emplace(reopen(file, O_RDWR));
    if (over_file->path.empty()) GTEST_SKIP() << "no second loop device here: " << over_file->why;
    other = over_file->fd;
  }
  const Outcome r = c.as_output ? run_on(other, dev) : run_on(dev, other);
  EXPECT_TRUE(exited_with(r.status, 1));
  EXPECT_EQ(r.err, c.message);
  EXPECT_TRUE(testproc::file_content(file) == kDeviceSample) << "file content";
}

INSTANTIATE_TEST_SUITE_P(
    Loop, EmptyDevice,
    testing::Values(
        EmptyDeviceCase{"zero_bytes_as_output", true, true, "spacequote: standard output: No space left on device\n"},
        EmptyDeviceCase{"zero_bytes_as_output_from_a_device", true, true,
                        "spacequote: standard output: No space left on device\n", true},
        EmptyDeviceCase{"unbound_as_output_from_a_device", false, true,
                        "spacequote: cannot check standard output's backing file: No such device or address\n", true},
        EmptyDeviceCase{"unbound_as_output", false, true,
                        "spacequote: cannot check standard output's backing file: No such device or address\n"},
        EmptyDeviceCase{"unbound_as_input", false, false,
                        "spacequote: cannot check standard input's backing file: No such device or address\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Disks stacked over one file ----------------------------------------------

// How a stream of the table below reaches the image file, or another file
// of the same file system: the file itself, a loop device over it (at an
// offset, with a size limit), partition 1 of a loop device over it, or a
// loop device over such a loop device. Each stream gets devices of its
// own, as two users' set-ups would, but for standard output opened on
// standard input's own node.
struct Stack {
  enum Kind { kImage, kLoop, kPartition, kLoopOverLoop, kInputsNode } kind;
  off_t offset = 0;       // kLoop, kLoopOverLoop: the (inner) loop's offset; kPartition: its start
  off_t size = 0;         // kLoop: the size limit (0: none); kPartition: its size
  bool on_other = false;  // over the other file
};

constexpr off_t kImageSize = 1 << 20;
constexpr off_t kOtherSize = 2 << 20;  // room for all of the image, written anywhere in its first MiB

// The bytes of the image (or of the other file) a stream of stack reaches:
// where they start, and one past where they end.
std::pair<off_t, off_t> reach(const Stack& stack) {
  const off_t file_size = stack.on_other ? kOtherSize : kImageSize;
  switch (stack.kind) {
    case Stack::kImage:
    case Stack::kInputsNode:
      return {0, file_size};
    case Stack::kPartition:
      return {stack.offset, stack.offset + stack.size};
    case Stack::kLoop:
    case Stack::kLoopOverLoop:
      return {stack.offset, stack.size != 0 ? stack.offset + stack.size : file_size};
  }
  return {};
}

// Adds partition 1 over the bytes [start, start + size) of loop device dev,
// as a partition table read at scan time would (BLKPG), so that no parser
// of the kernel's is needed; the node the kernel makes for it, or "" with
// why.
std::string add_partition(const LoopDevice& dev, off_t start, off_t size, std::string& why) {
  blkpg_partition part{};
  part.start = start;
  part.length = size;
  part.pno = 1;
  blkpg_ioctl_arg arg{};
  arg.op = BLKPG_ADD_PARTITION;
  arg.datalen = sizeof part;
  arg.data = &part;
  if (ioctl(dev.fd, BLKPG, &arg) != 0) {
    why = dev.path + ": BLKPG_ADD_PARTITION: " + strerror(errno);
    return "";
  }
  const std::string node = dev.path + "p1";
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return node;
    std::this_thread::sleep_for(10ms);
  }
  why = node + " did not appear";
  return "";
}

// The devices of one row, kept until its end; each stream is opened with
// flags, positioned at pos.
struct StackedStreams {
  std::vector<std::unique_ptr<LoopDevice>> devices;
  std::string why;    // why a device could not be made
  std::string inner;  // the node of the last loop device made under another
  std::string last;   // the node the last stream was opened on

  const LoopDevice* loop(int file, off_t offset = 0, off_t size = 0, __u32 flags = 0) {
    loop_info64 status{};
    status.lo_offset = static_cast<__u64>(offset);
    status.lo_sizelimit = static_cast<__u64>(size);
    status.lo_flags = flags;
    devices.push_back(std::make_unique<LoopDevice>(file, &status));
    if (devices.back()->path.empty()) {
      why = devices.back()->why;
      return nullptr;
    }
    return devices.back().get();
  }

  int open_stream(const Stack& stack, int image, int other, int flags, off_t pos) {
    const int file = stack.on_other ? other : image;
    std::string path;
    switch (stack.kind) {
      case Stack::kImage:
        return open_at(reopen(file, flags), pos);
      case Stack::kInputsNode:
        path = last;
        break;
      case Stack::kLoop:
        if (const auto* dev = loop(reopen(file, O_RDWR), stack.offset, stack.size)) path = dev->path;
        break;
      case Stack::kPartition:
        if (const auto* dev = loop(reopen(file, O_RDWR), 0, 0, LO_FLAGS_PARTSCAN)) {
          path = add_partition(*dev, stack.offset, stack.size, why);
        }
        break;
      case Stack::kLoopOverLoop:
        if (const auto* inner = loop(reopen(file, O_RDWR), stack.offset)) {
          if (const auto* outer = loop(open(inner->path.c_str(), O_RDWR | O_CLOEXEC))) {
            path = outer->path;
            this->inner = inner->path;
          }
        }
        break;
    }
    last = path;
    return path.empty() ? -1 : open_at(open(path.c_str(), flags | O_CLOEXEC), pos);
  }

  static int open_at(int fd, off_t pos) {
    if (fd >= 0 && lseek(fd, pos, SEEK_SET) != pos) close(fd), fd = -1;
    return fd;
  }

  // What the devices wrote, down to the files: the outermost first.
  void flush() {
    for (auto d = devices.rbegin(); d != devices.rend(); ++d) {
      fsync((*d)->fd);
      ioctl((*d)->fd, BLKFLSBUF, 0);
    }
  }
};

// Where the program runs in a mount namespace of its own, made between fork
// and exec: with /sys replaced by an empty tmpfs, or by one holding the
// folders of devices with nothing in them, as a made-up sysfs would; or
// with the node of one device bound over another's.
struct SysfsFolders {
  std::vector<std::string> folders;  // /sys/dev/block/MAJ:MIN, made in order
};
bool own_mounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
std::function<void()> replacing_sysfs(const SysfsFolders& tree) {
  return [&tree] {
    if (!own_mounts() || mount("tmpfs", "/sys", "tmpfs", 0, "size=1m") != 0) _exit(testproc::kSetupFailed);
    for (const auto& folder : tree.folders) {
      if (mkdir(folder.c_str(), 0755) != 0) _exit(testproc::kSetupFailed);
    }
  };
}
std::function<void()> binding_node(const std::string& node, const std::string& over) {
  return [node, over] {
    if (!own_mounts() || mount(node.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(testproc::kSetupFailed);
    }
  };
}
std::function<void()> unmounting_sysfs() {
  return [] {
    if (!own_mounts() || umount2("/sys", MNT_DETACH) != 0) _exit(testproc::kSetupFailed);
  };
}
// A sysfs of the program's own on /sys, as a container mounts one.
std::function<void()> mounting_own_sysfs() {
  return [] {
    if (!own_mounts() || umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      _exit(testproc::kSetupFailed);
    }
  };
}
// The symbolic link link itself mounted over the link over, not what
// either names: the folder it leads to is on /sys's own mount.
std::function<void()> mounting_link(const std::string& link, const std::string& over) {
  return [link, over] {
    if (!own_mounts()) _exit(testproc::kSetupFailed);
    const int tree = open_tree(AT_FDCWD, link.c_str(), OPEN_TREE_CLONE | AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLOEXEC);
    if (tree < 0 || move_mount(tree, "", AT_FDCWD, over.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      _exit(testproc::kSetupFailed);
    }
  };
}

// A tmpfs on /proc whose /proc/self/fdinfo says of every descriptor the
// program opens that it is on mount 1, as procfs would of one mount.
std::function<void()> faking_fdinfo() {
  return [] {
    if (!own_mounts() || mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0 || mkdir("/proc/self", 0755) != 0 ||
        mkdir("/proc/self/fdinfo", 0755) != 0) {
      _exit(testproc::kSetupFailed);
    }
    for (char fd = '3'; fd <= '9'; ++fd) {
      const char name[] = {'/', 'p', 'r', 'o', 'c', '/', 's', 'e', 'l', 'f',
                           '/', 'f', 'd', 'i', 'n', 'f', 'o', '/', fd,  0};
      static constexpr char kInfo[] = "pos:\t0\nflags:\t0100000\nmnt_id:\t1\n";
      const int file = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (file < 0 || write(file, kInfo, sizeof kInfo - 1) != static_cast<ssize_t>(sizeof kInfo - 1)) {
        _exit(testproc::kSetupFailed);
      }
      close(file);
    }
  };
}

// Device rdev as sysfs names it, and its folder as the real /sys has it.
std::string device_name(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }
std::string sysfs_folder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  char* real = realpath(("/sys/dev/block/" + device_name(st.st_rdev)).c_str(), nullptr);
  const std::string folder = real != nullptr ? real : "";
  free(real);
  return folder;
}

// The folders a made-up sysfs needs to pass for the real one on the
// devices of streams in and out: those of their numbers.
SysfsFolders folders_of(int in, int out) {
  SysfsFolders tree{{"/sys/dev", "/sys/dev/block"}};
  for (const int fd : {in, out}) {
    struct stat st {};
    fstat(fd, &st);
    tree.folders.push_back("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)));
  }
  return tree;
}

struct StackedCase {
  const char* name;
  Stack in;
  off_t in_pos;  // on the stream, from the start of what it reaches
  Stack out;
  off_t out_pos;
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail, each with its own err
  // kOwnSysfs: a sysfs mounted anew; then, on standard output's partition:
  // another device's folder bound over its folder, a file saying 0 over its
  // start, or another device's link in /sys/dev/block mounted over its own.
  enum Mounts {
    kRealSysfs,
    kNoSysfs,
    kSysfsUnmounted,
    kMadeUpSysfs,
    kInnerNodeSwapped,
    kOwnSysfs,
    kFolderOverPartition,
    kZeroOverStart,
    kLinkOverPartition,
    kZeroOverStartFakeFdinfo,  // and a made-up /proc/self/fdinfo
  } mounts = kRealSysfs;
  int out_flags = O_WRONLY;
  // openat2(2) missing and statx(2) claiming a mount ID it leaves 0, as
  // qemu-user 7.2 answers a guest, by a supervisor.
  bool mount_ids_zero = false;
};

// The supervisor's answers for mount_ids_zero: the calls it takes, and what
// it says to them.
const std::vector<long> kOpenat2AndStatx = {SYS_openat2, SYS_statx};
Answer mount_id_left_zero(const seccomp_data& call) {
  if (call.nr == SYS_openat2) return Answer{false, 0, ENOSYS};
  if ((call.args[3] & STATX_MNT_ID) == 0) return Answer{};
  struct statx told {};
  told.stx_mask = STATX_BASIC_STATS | STATX_MNT_ID;
  return Answer{false, 0, 0, call.args[4], std::string(reinterpret_cast<const char*>(&told), sizeof told)};
}

void PrintTo(const StackedCase& c, std::ostream* os) { *os << c.name; }

class StackedDisks : public testing::TestWithParam<StackedCase> {};

TEST_P(StackedDisks, JudgedByTheirBytesOnWhatHoldsThem) {
  const StackedCase& c = GetParam();
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop device here: " << strerror(errno);
  if ((!c.denied.empty() || c.mount_ids_zero) && !seccomp_applies()) {
    GTEST_SKIP() << "a seccomp filter set here does not reach the program (an emulator?)";
  }
  const std::string image_bytes = dense_input(kImageSize, 42);
  const std::string other_bytes = dense_input(kOtherSize, 43);
  const Fd image(testproc::file_with(image_bytes));
  const Fd other(testproc::file_with(other_bytes));
  StackedStreams streams;
  Fd in(streams.open_stream(c.in, image, other, O_RDONLY, c.in_pos));
  if (in < 0 && !streams.why.empty()) GTEST_SKIP() << "cannot stack the devices here: " << streams.why;
  ASSERT_GE(in, 0) << strerror(errno);
  Fd out(streams.open_stream(c.out, image, other, c.out_flags, c.out_pos));
  if (out < 0 && !streams.why.empty()) GTEST_SKIP() << "cannot stack the devices here: " << streams.why;
  ASSERT_GE(out, 0) << strerror(errno);
  testproc::Options options;
  SysfsFolders tree;
  if (c.mounts == StackedCase::kMadeUpSysfs) tree = folders_of(in, out);
  if (c.mounts == StackedCase::kNoSysfs || c.mounts == StackedCase::kMadeUpSysfs) {
    options.before_exec = replacing_sysfs(tree);
  }
  if (c.mounts == StackedCase::kSysfsUnmounted) options.before_exec = unmounting_sysfs();
  if (c.mounts == StackedCase::kOwnSysfs) options.before_exec = mounting_own_sysfs();
  const std::string zero = SPACEQUOTE_DISK_DIR + "/zero-"s + std::to_string(getpid());
  if (c.mounts == StackedCase::kInnerNodeSwapped || c.mounts == StackedCase::kFolderOverPartition ||
      c.mounts == StackedCase::kLinkOverPartition) {
    const LoopDevice* stranger = streams.loop(reopen(other, O_RDWR));
    if (stranger == nullptr) GTEST_SKIP() << "cannot stack the devices here: " << streams.why;
    if (c.mounts == StackedCase::kInnerNodeSwapped) options.before_exec = binding_node(stranger->path, streams.inner);
    if (c.mounts == StackedCase::kFolderOverPartition) {
      options.before_exec = binding_node(sysfs_folder(stranger->fd), sysfs_folder(out));
    }
    if (c.mounts == StackedCase::kLinkOverPartition) {
      // A link is mounted by open_tree(2), which qemu-user 7.2 has not.
      if (open_tree(-1, "", 0) < 0 && errno == ENOSYS) GTEST_SKIP() << "no open_tree(2) here (an emulator?)";
      struct stat own {};
      struct stat theirs {};
      ASSERT_TRUE(fstat(out, &own) == 0 && fstat(stranger->fd, &theirs) == 0);
      options.before_exec =
          mounting_link("/sys/dev/block/" + device_name(theirs.st_rdev), "/sys/dev/block/" + device_name(own.st_rdev));
    }
  }
#ifdef SPACEQUOTE_SANITIZED
  if (c.mounts == StackedCase::kZeroOverStartFakeFdinfo) {
    GTEST_SKIP() << "the sanitizer runtime reads the /proc this row replaces (its executable, its threads)";
  }
#endif
  if (c.mounts == StackedCase::kZeroOverStart || c.mounts == StackedCase::kZeroOverStartFakeFdinfo) {
    const Fd file(open(zero.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file, 0) << strerror(errno);
    write_fully(file, "0\n");
    options.before_exec = binding_node(zero, sysfs_folder(out) + "/start");
    if (c.mounts == StackedCase::kZeroOverStartFakeFdinfo) {
      options.before_exec = [bind = options.before_exec, fake = faking_fdinfo()] {
        bind();
        fake();
      };
    }
  }
  if (!c.denied.empty()) {
    // After the mounts, which the filter could refuse.
    options.before_exec = [mounts = options.before_exec, deny = denying(c.denied, EPERM)] {
      if (mounts) mounts();
      deny();
    };
  }
  const Outcome r = c.mount_ids_zero ? run_supervised(in, out, kOpenat2AndStatx, mount_id_left_zero, options)
                                     : run_on(in, out, options);
  unlink(zero.c_str());
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  if (c.code != 0) {
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), c.in_pos) << "a refused run leaves standard input where it was";
  }
  fsync(out);
  out.reset();
  in.reset();
  streams.flush();
  // A run writes the filtered rest of what input reaches from where output
  // stands; a refused one changes nothing.
  const auto [in_begin, in_end] = reach(c.in);
  const off_t in_at = in_begin + c.in_pos;
  const off_t out_at = reach(c.out).first + c.out_pos;
  std::string expected_image = image_bytes;
  std::string expected_other = other_bytes;
  if (c.code == 0) {
    std::string& written = c.out.on_other ? expected_other : expected_image;
    const std::string& read = c.in.on_other ? other_bytes : image_bytes;
    const auto length = static_cast<std::size_t>(in_end - in_at);
    written.replace(static_cast<std::size_t>(out_at), length,
                    reference::filter(read.substr(static_cast<std::size_t>(in_at), length)));
  }
  EXPECT_TRUE(testproc::file_content(image) == expected_image) << "image content";
  EXPECT_TRUE(testproc::file_content(other) == expected_other) << "other file's content";
}

// Partitions at 64 KiB and 320 KiB, 256 KiB each (one at 128 KiB, 512 KiB
// long, on the other file); loop devices at offsets
// of 64 KiB and 32 KiB, one limited to 128 KiB.
constexpr Stack kImageItself{Stack::kImage};
constexpr Stack kWholeLoop{Stack::kLoop};
constexpr Stack kFirstPartition{Stack::kPartition, 64 << 10, 256 << 10};
constexpr Stack kSecondPartition{Stack::kPartition, 320 << 10, 256 << 10};
constexpr Stack kLoopOverLoop{Stack::kLoopOverLoop};
constexpr Stack kLoopAt64K{Stack::kLoop, 64 << 10};
constexpr Stack kLoopAt32K{Stack::kLoop, 32 << 10};
constexpr Stack kLoopAt64KOf128K{Stack::kLoop, 64 << 10, 128 << 10};
constexpr Stack kOnInputsNode{Stack::kInputsNode};
constexpr Stack kOtherFileLoop{Stack::kLoop, 0, 0, true};
constexpr Stack kOtherFilePartition{Stack::kPartition, 128 << 10, 512 << 10, true};
constexpr Stack kOtherFile{Stack::kImage, 0, 0, true};
constexpr Stack kPartitionPast1MiB{Stack::kPartition, (1 << 20) + (128 << 10), 256 << 10, true};
const std::string kOutputCrossesAMount = "spacequote: cannot check standard output's disk: Invalid cross-device link\n";
const std::vector<Denial> kLoopStatusNoDevice = {{SYS_ioctl, 1, static_cast<unsigned>(LOOP_GET_STATUS64), ENXIO}};
// What the program opens of sysfs, by the descriptors it opens them from:
// /sys is 3, its folder of block devices 4, a device's folder from that 5,
// and that folder's attributes (the first read is of 6).
const std::vector<Denial> kSysfsUnreadable = {{SYS_openat2, 0, 4, EACCES}};
const std::vector<Denial> kAttributesUnreadable = {{SYS_openat2, 0, 5, EACCES}};
const std::vector<Denial> kAttributeReadFails = {{SYS_read, 0, 6, EIO}};
// Where openat2(2) is refused (EPERM) or missing (ENOSYS), the mount of each
// open is asked of statx(2), and where that does not tell, of the fdinfo
// folder in procfs, opened by these flags (the C library's dynamic loader
// opens files, never a folder, so).
const std::vector<Denial> kNoOpenat2 = {{SYS_openat2}};
const std::vector<Denial> kNoOpenat2OrStatx = {{SYS_openat2, -1, 0, ENOSYS}, {SYS_statx, -1, 0, ENOSYS}};
const Denial kFdinfoUnread{SYS_openat, 0, static_cast<unsigned>(AT_FDCWD),
                           0,          2, static_cast<unsigned>(O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_LARGEFILE)};
// No mount told at all, or all but /sys's: statx(2) refused for the
// descriptor of /sys/dev/block (4) alone.
const std::vector<Denial> kMountUntold = {{SYS_openat2}, {SYS_statx}, kFdinfoUnread};
const std::vector<Denial> kOneMountUntold = {{SYS_openat2}, {SYS_statx, 0, 4}, kFdinfoUnread};
const std::vector<Denial> kSysfsUnasked = each_of({
#ifdef SYS_fstatfs64
    SYS_fstatfs64,
#endif
    SYS_fstatfs});

INSTANTIATE_TEST_SUITE_P(
    Loop, StackedDisks,
    testing::Values(
        // Partitions of two loop devices over one file.
        StackedCase{"partitions_output_ahead", kFirstPartition, 0, kFirstPartition, 4096, 1, kRefusal},
        StackedCase{"partitions_output_behind", kFirstPartition, 4096, kFirstPartition, 0, 0, ""},
        StackedCase{"partitions_in_place", kFirstPartition, 0, kFirstPartition, 0, 0, ""},
        StackedCase{"partition_to_the_next_partition", kFirstPartition, 0, kSecondPartition, 0, 0, ""},
        StackedCase{"partition_to_the_one_before", kSecondPartition, 0, kFirstPartition, 0, 0, ""},
        StackedCase{"disk_to_its_partition_ahead", kWholeLoop, 0, kFirstPartition, 0, 1, kRefusal},
        StackedCase{"partition_to_its_disk_behind", kFirstPartition, 0, kWholeLoop, 4096, 0, ""},
        StackedCase{"partition_to_the_file_in_place", kFirstPartition, 0, kImageItself, 64 << 10, 0, ""},
        StackedCase{"partition_to_the_file_ahead", kFirstPartition, 0, kImageItself, (64 << 10) + 4096, 1, kRefusal},
        // A loop device over a loop device, the other over the file.
        StackedCase{"loop_over_loop_output_ahead", kWholeLoop, 0, kLoopOverLoop, 4096, 1, kRefusal},
        StackedCase{"loop_over_loop_input_ahead", kLoopOverLoop, 4096, kWholeLoop, 0, 0, ""},
        StackedCase{"loop_over_loop_at_an_offset_ahead", kLoopAt64K, 0, Stack{Stack::kLoopOverLoop, 32 << 10},
                    (32 << 10) + 4096, 1, kRefusal},
        // Loop devices at offsets, against the file and each other.
        StackedCase{"offset_loop_to_the_file_in_place", kLoopAt64K, 0, kImageItself, 64 << 10, 0, ""},
        StackedCase{"file_to_an_offset_loop", kImageItself, 0, kLoopAt64K, 0, 1, kRefusal},
        StackedCase{"offset_loops_in_place", kLoopAt64K, 0, kLoopAt32K, 32 << 10, 0, ""},
        StackedCase{"offset_loops_output_ahead", kLoopAt32K, 0, kLoopAt64K, 0, 1, kRefusal},
        // A size limit ends what input reaches.
        StackedCase{"limited_loop_to_the_file_past_its_end", kLoopAt64KOf128K, 0, kImageItself, 192 << 10, 0, ""},
        StackedCase{"limited_loop_to_the_file_ahead", kLoopAt64KOf128K, 0, kImageItself, (64 << 10) + 4096, 1,
                    kRefusal},
        StackedCase{"limited_loop_to_the_file_ahead_past_its_size", kLoopAt64KOf128K, 0, kImageItself, 160 << 10, 1,
                    kRefusal},
        // Appending lands past what the loop device reached when it was
        // set up, but the file's end is no bound the check trusts.
        StackedCase{"loop_appended_to_its_file",
                    kLoopAt64KOf128K,
                    0,
                    kImageItself,
                    0,
                    1,
                    kRefusal,
                    {},
                    StackedCase::kRealSysfs,
                    O_WRONLY | O_APPEND},
        // A partition reaches from its start to its start and size, on
        // the file too: past 1 MiB, past the end of its size counted from
        // the file's start.
        StackedCase{"partition_to_the_file_ahead_in_its_last_part", kFirstPartition, 0, kImageItself,
                    (256 << 10) + 4096, 1, kRefusal},
        StackedCase{"partition_past_1MiB_to_the_file_ahead", kPartitionPast1MiB, 0, kOtherFile,
                    (1 << 20) + (128 << 10) + 4096, 1, kRefusal},
        StackedCase{"partition_past_1MiB_to_the_file_in_place", kPartitionPast1MiB, 0, kOtherFile,
                    (1 << 20) + (128 << 10), 0, ""},
        // Two files of one file system are two files.
        StackedCase{"loops_over_two_files", kWholeLoop, 0, kOtherFileLoop, 4096, 0, ""},
        StackedCase{"loop_to_another_file", kWholeLoop, 0, kOtherFileLoop, 0, 0, ""},
        StackedCase{"partitions_over_two_files", kFirstPartition, 0, kOtherFilePartition, 0, 0, ""},
        // What cannot be told refuses.
        StackedCase{"loop_status_no_device", kLoopAt64K, 0, kImageItself, 64 << 10, 1,
                    "spacequote: cannot check standard input's backing file: No such device or address\n",
                    kLoopStatusNoDevice},
        StackedCase{"offset_loops_status_no_device", kLoopAt32K, 0, kLoopAt64K, 0, 1,
                    "spacequote: cannot check standard input's backing file: No such device or address\n",
                    kLoopStatusNoDevice},
        StackedCase{"output_loop_status_no_device", kImageItself, 0, kLoopOverLoop, 4096, 1,
                    "spacequote: cannot check standard output's backing file: No such device or address\n",
                    kLoopStatusNoDevice},
        StackedCase{"sysfs_unreadable", kFirstPartition, 0, kFirstPartition, 4096, 1,
                    "spacequote: cannot check standard input's disk: Permission denied\n", kSysfsUnreadable},
        StackedCase{"sysfs_attributes_unreadable", kFirstPartition, 0, kFirstPartition, 4096, 1,
                    "spacequote: cannot check standard input's disk: Permission denied\n", kAttributesUnreadable},
        StackedCase{"sysfs_attribute_read_fails", kFirstPartition, 0, kFirstPartition, 4096, 1,
                    "spacequote: cannot check standard input's disk: Input/output error\n", kAttributeReadFails},
        StackedCase{"sysfs_unasked", kFirstPartition, 0, kFirstPartition, 4096, 1,
                    "spacequote: cannot check standard input's disk" + kNoPermission, kSysfsUnasked},
        StackedCase{"no_sysfs",
                    kFirstPartition,
                    0,
                    kFirstPartition,
                    4096,
                    1,
                    "spacequote: cannot check standard input's disk: No such file or directory\n",
                    {},
                    StackedCase::kNoSysfs},
        // A loop device or a partition against a file, which either can
        // stand on, needs sysfs.
        StackedCase{"loop_to_the_file_with_sysfs_unmounted",
                    kLoopAt64K,
                    0,
                    kImageItself,
                    64 << 10,
                    1,
                    "spacequote: cannot check standard input's disk: No such file or directory\n",
                    {},
                    StackedCase::kSysfsUnmounted},
        StackedCase{"file_to_a_partition_with_sysfs_unmounted",
                    kImageItself,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    "spacequote: cannot check standard output's disk: No such file or directory\n",
                    {},
                    StackedCase::kSysfsUnmounted},
        // A sysfs of the program's own, as a container mounts, is sysfs;
        // openat(2) and the mounts compared, or read from procfs, where
        // openat2(2) is refused or missing, tell the same.
        StackedCase{"own_sysfs_disk_to_its_partition_ahead",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kRefusal,
                    {},
                    StackedCase::kOwnSysfs},
        StackedCase{"own_sysfs_partition_to_its_disk_behind",
                    kFirstPartition,
                    0,
                    kWholeLoop,
                    4096,
                    0,
                    "",
                    {},
                    StackedCase::kOwnSysfs},
        StackedCase{"own_sysfs_without_openat2_partition_to_its_disk_behind", kFirstPartition, 0, kWholeLoop, 4096, 0,
                    "", kNoOpenat2, StackedCase::kOwnSysfs},
        StackedCase{"without_openat2_disk_to_its_partition_ahead", kWholeLoop, 0, kFirstPartition, 0, 1, kRefusal,
                    kNoOpenat2},
        StackedCase{"without_openat2_partition_to_its_disk_behind", kFirstPartition, 0, kWholeLoop, 4096, 0, "",
                    kNoOpenat2},
        StackedCase{"without_openat2_or_statx_disk_to_its_partition_ahead", kWholeLoop, 0, kFirstPartition, 0, 1,
                    kRefusal, kNoOpenat2OrStatx},
        StackedCase{"without_openat2_or_statx_partition_to_its_disk_behind", kFirstPartition, 0, kWholeLoop, 4096, 0,
                    "", kNoOpenat2OrStatx},
        StackedCase{"mount_untold", kFirstPartition, 0, kWholeLoop, 4096, 1,
                    "spacequote: cannot check standard input's disk" + kNoPermission, kMountUntold},
        // /sys's mount told, and then not that of its folder of devices.
        StackedCase{"mount_of_one_open_untold", kFirstPartition, 0, kWholeLoop, 4096, 1,
                    "spacequote: cannot check standard input's disk" + kNoPermission, kOneMountUntold},
        // Bound over sysfs in a mount namespace of the caller's: output at
        // the partition's start, 64 KiB ahead of input on the disk, would
        // pass for in place, or for another disk.
        StackedCase{"partition_folder_bound_over",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kOutputCrossesAMount,
                    {},
                    StackedCase::kFolderOverPartition},
        StackedCase{"partition_folder_bound_over_without_openat2", kWholeLoop, 0, kFirstPartition, 0, 1,
                    kOutputCrossesAMount, kNoOpenat2, StackedCase::kFolderOverPartition},
        StackedCase{"zero_bound_over_start",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kOutputCrossesAMount,
                    {},
                    StackedCase::kZeroOverStart},
        StackedCase{"zero_bound_over_start_without_openat2", kWholeLoop, 0, kFirstPartition, 0, 1, kOutputCrossesAMount,
                    kNoOpenat2, StackedCase::kZeroOverStart},
        StackedCase{"zero_bound_over_start_without_openat2_or_statx", kWholeLoop, 0, kFirstPartition, 0, 1,
                    kOutputCrossesAMount, kNoOpenat2OrStatx, StackedCase::kZeroOverStart},
        // A mount ID of 0 is no mount's: fdinfo's is asked.
        StackedCase{"zero_bound_over_start_mount_ids_zero",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kOutputCrossesAMount,
                    {},
                    StackedCase::kZeroOverStart,
                    O_WRONLY,
                    true},
        StackedCase{"partition_folder_bound_over_mount_ids_zero",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kOutputCrossesAMount,
                    {},
                    StackedCase::kFolderOverPartition,
                    O_WRONLY,
                    true},
        // And where nothing else tells, nothing passes.
        StackedCase{"mount_ids_zero_fdinfo_unread",
                    kFirstPartition,
                    0,
                    kWholeLoop,
                    4096,
                    1,
                    "spacequote: cannot check standard input's disk" + kNoPermission,
                    {kFdinfoUnread},
                    StackedCase::kRealSysfs,
                    O_WRONLY,
                    true},
        // An fdinfo that is not procfs's tells nothing.
        StackedCase{"zero_bound_over_start_fdinfo_made_up", kWholeLoop, 0, kFirstPartition, 0, 1,
                    "spacequote: cannot check standard input's disk: Wrong medium type\n", kNoOpenat2OrStatx,
                    StackedCase::kZeroOverStartFakeFdinfo},
        // Another device's link mounted over the partition's leads to a
        // folder on sysfs's own mount: its number tells it is not the
        // partition's.
        StackedCase{"link_mounted_over_partitions",
                    kWholeLoop,
                    0,
                    kFirstPartition,
                    0,
                    1,
                    kOutputCrossesAMount,
                    {},
                    StackedCase::kLinkOverPartition},
        StackedCase{"link_mounted_over_partitions_without_openat2", kWholeLoop, 0, kFirstPartition, 0, 1,
                    "spacequote: cannot check standard output's disk: No such device or address\n", kNoOpenat2,
                    StackedCase::kLinkOverPartition},
        // The node of the loop device under another is another device.
        StackedCase{"inner_loop_node_of_another_device",
                    kImageItself,
                    0,
                    kLoopOverLoop,
                    4096,
                    1,
                    "spacequote: cannot check standard output's backing file: No such device or address\n",
                    {},
                    StackedCase::kInnerNodeSwapped},
        // Two opens of one device need no sysfs to be told one device.
        StackedCase{
            "one_device_in_place_without_sysfs", kWholeLoop, 0, kOnInputsNode, 0, 0, "", {}, StackedCase::kNoSysfs},
        StackedCase{"one_device_ahead_without_sysfs",
                    kWholeLoop,
                    0,
                    kOnInputsNode,
                    4096,
                    1,
                    kRefusal,
                    {},
                    StackedCase::kNoSysfs},
        StackedCase{"made_up_sysfs",
                    kFirstPartition,
                    0,
                    kFirstPartition,
                    4096,
                    1,
                    "spacequote: cannot check standard input's disk: Wrong medium type\n",
                    {},
                    StackedCase::kMadeUpSysfs}),
    [](const auto& info) { return std::string(info.param.name); });

// A disk that is no loop device, nor of the extended major, stands on no
// file: against one it needs no sysfs. Any such disk here serves, opened
// read-only as output so that nothing is written to it: the run passes the
// check and its first write fails.
TEST(OtherDisk, AgainstAFileNeedsNoSysfs) {
  Fd disk;
  std::string name;
  if (DIR* dev = opendir("/dev")) {
    while (const dirent* entry = readdir(dev)) {
      struct stat st {};
      const std::string node = "/dev/"s + entry->d_name;
      if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) == 7 || major(st.st_rdev) == 259) {
        continue;
      }
      disk = Fd(open(node.c_str(), O_RDONLY | O_CLOEXEC));
      if (disk >= 0) {
        name = node;
        break;
      }
    }
    closedir(dev);
  }
  if (disk < 0) GTEST_SKIP() << "no disk here but loop devices and the extended major";
  const Fd file(testproc::file_with(kSample));
  const Outcome r = run_on(file, disk, {.before_exec = unmounting_sysfs()});
  EXPECT_TRUE(exited_with(r.status, 1)) << name;
  EXPECT_EQ(r.err, "spacequote: standard output: Bad file descriptor\n") << name;
}

}  // namespace
