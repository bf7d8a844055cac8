// SPDX-License-Identifier: MIT
// Output on standard input's own file: refused where the program would read
// back what it wrote, let run where each byte is read before it is
// overwritten; the same for block devices, whatever the kernel, a file
// system or a failed call says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  const Fd file(testproc::file_with(c.content, c.hole));
  ASSERT_EQ(lseek(file, c.hole + c.in_pos, SEEK_SET), c.hole + c.in_pos);
  const Fd out(c.open_out(file));
  ASSERT_GE(out, 0) << strerror(errno);
  lseek(out, c.hole + c.out_pos, SEEK_SET);
  options.max_file_bytes = static_cast<unsigned long long>(c.hole) + 2 * c.content.size() + 4096;
  const Outcome r = run_on(file, out, options);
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
  const Fd file(open(fs.path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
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
  const Outcome r = run_on(file, out, {.max_file_bytes = 2 * c.content.size() + 4096});
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  EXPECT_TRUE(testproc::file_content(file) == c.expected(c.content)) << "file content";
}

INSTANTIATE_TEST_SUITE_P(
    Fuse, ShiftingInodes,
    testing::Values(SameFileCase{"one_open_for_both", kSample, 0, same_open, 0, 1, kRefusal, unchanged},
                    SameFileCase{"one_open_for_both_midway", kSample, 1000, same_open, 1000, 1, kRefusal, unchanged},
                    // Two opens: kcmp(2) tells them apart, and in place runs.
                    SameFileCase{"in_place", kSample, 0, writing, 0, 0, "", filtered}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Setup questions left unanswered ----------------------------------------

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
  const Fd file(testproc::file_with(kSample));
  const Fd out(c.open_out(file));
  ASSERT_TRUE(out >= 0 || c.open_out == closed) << strerror(errno);
  lseek(out, c.out_pos, SEEK_SET);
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
// ---- Block devices ------------------------------------------------------------

// A loop device over a file holding content, where this process may make
// one (root and the loop driver); path is empty otherwise, with why.
struct LoopDevice {
  explicit LoopDevice(const std::string& content) : LoopDevice(testproc::file_with(content)) {}
  // Over the file image, which it takes and keeps open for another device.
  explicit LoopDevice(int file) : image(file) {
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

}  // namespace
