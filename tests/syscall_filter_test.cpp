// SPDX-License-Identifier: MIT
// The system-call filter as this architecture's build makes it, run by a
// classic-BPF evaluator over seccomp_data laid out as the kernel lays it out
// here (the struct itself, in this CPU's byte order): where qemu-user
// cannot install a filter, this is how the filter is judged. It must allow
// every call the program was recorded making once confined (qemu's -strace
// over the binary tests; tests/syscalls/ARCH.txt, or the file
// SPACEQUOTE_RECORDED_CALLS names) and refuse with EPERM what a hijacked
// program would try.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

#ifdef SPACEQUOTE_FILTER_ARCH

// The tests compare the whole 32-bit return value with these two, so a refusal that kills the
// program or carries an errno other than EPERM counts as a failure as well.
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;

// One run of a filter: its return value, the instructions it ran, and
// whether it stopped at a load of an argument.
struct Outcome {
  std::uint32_t ret = 0;
  std::size_t steps = 0;
  bool at_argument = false;
};

// Runs program over data as the kernel's seccomp would. With
// until_argument, stops where the kernel's pass over every call number at
// install stops: at a return, or at a load of anything but the number or
// the architecture (from there the answer is not the same for every call
// of that number, so the kernel does not cache it). Fails the test on
// anything a valid filter never does.
Outcome run(const std::vector<sock_filter>& program, const seccomp_data& data, bool until_argument = false) {
  Outcome out;
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& f = program[pc];
    ++out.steps;
    const auto branch = [&](bool taken) { pc += taken ? f.jt : f.jf; };
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (f.k % 4 != 0 || f.k + 4 > sizeof data) {
          ADD_FAILURE() << "load at " << f.k << ", outside seccomp_data";
          return out;
        }
        if (until_argument && f.k != offsetof(seccomp_data, nr) && f.k != offsetof(seccomp_data, arch)) {
          out.at_argument = true;
          return out;
        }
        std::memcpy(&a, reinterpret_cast<const unsigned char*>(&data) + f.k, 4);
        break;
      case BPF_JMP | BPF_JA:
        pc += f.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        branch(a == f.k);
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        branch(a > f.k);
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        branch(a >= f.k);
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        branch((a & f.k) != 0);
        break;
      case BPF_RET | BPF_K:
        out.ret = f.k;
        return out;
      default:
        ADD_FAILURE() << "instruction " << f.code << " at " << pc;
        return out;
    }
  }
  ADD_FAILURE() << "ran past the end of the program";
  return out;
}

// What the kernel's seccomp would return for data: the program's return
// value.
std::uint32_t evaluate(const std::vector<sock_filter>& program, const seccomp_data& data) {
  return run(program, data).ret;
}

// Builds the filter afresh for each use. Bit N of appending says that descriptor N had O_APPEND
// when the program started: 1 is standard input, 2 standard output, 3 both.
std::vector<sock_filter> filter(unsigned appending = 0) {
  std::vector<sock_filter> code(spacequote::kFilterMax);
  // The return value is the number of instructions written. Cutting the vector to it makes
  // evaluate() stop where the filter really ends and not wander into unused zeroed entries.
  code.resize(spacequote::syscall_filter(code.data(), appending));
  return code;
}

// The calls the tables name, with this architecture's numbers, where it has them.
const std::map<std::string, long> kNumbers = {
#ifdef SYS_read
    {"read", SYS_read},
#endif
#ifdef SYS_write
    {"write", SYS_write},
#endif
#ifdef SYS_close
    {"close", SYS_close},
#endif
#ifdef SYS_exit_group
    {"exit_group", SYS_exit_group},
#endif
#ifdef SYS_exit
    {"exit", SYS_exit},
#endif
#ifdef SYS_restart_syscall
    {"restart_syscall", SYS_restart_syscall},
#endif
#ifdef SYS_rt_sigreturn
    {"rt_sigreturn", SYS_rt_sigreturn},
#endif
#ifdef SYS_sigreturn
    {"sigreturn", SYS_sigreturn},
#endif
#ifdef SYS_recvmsg
    {"recvmsg", SYS_recvmsg},
#endif
#ifdef SYS_poll
    {"poll", SYS_poll},
#endif
#ifdef SYS_ppoll
    {"ppoll", SYS_ppoll},
#endif
#ifdef SYS_ppoll_time64
    {"ppoll_time64", SYS_ppoll_time64},
#endif
#ifdef SYS_clock_gettime
    {"clock_gettime", SYS_clock_gettime},
#endif
#ifdef SYS_clock_gettime64
    {"clock_gettime64", SYS_clock_gettime64},
#endif
#ifdef SYS_fcntl
    {"fcntl", SYS_fcntl},
#endif
#ifdef SYS_fcntl64
    {"fcntl64", SYS_fcntl64},
#endif
#ifdef SYS_socketcall
    {"socketcall", SYS_socketcall},
#endif
#ifdef SYS_open
    {"open", SYS_open},
#endif
#ifdef SYS_openat
    {"openat", SYS_openat},
#endif
#ifdef SYS_openat2
    {"openat2", SYS_openat2},
#endif
#ifdef SYS_creat
    {"creat", SYS_creat},
#endif
#ifdef SYS_socket
    {"socket", SYS_socket},
#endif
#ifdef SYS_connect
    {"connect", SYS_connect},
#endif
#ifdef SYS_sendto
    {"sendto", SYS_sendto},
#endif
#ifdef SYS_sendmsg
    {"sendmsg", SYS_sendmsg},
#endif
#ifdef SYS_execve
    {"execve", SYS_execve},
#endif
#ifdef SYS_execveat
    {"execveat", SYS_execveat},
#endif
#ifdef SYS_fork
    {"fork", SYS_fork},
#endif
#ifdef SYS_vfork
    {"vfork", SYS_vfork},
#endif
#ifdef SYS_clone
    {"clone", SYS_clone},
#endif
#ifdef SYS_clone3
    {"clone3", SYS_clone3},
#endif
#ifdef SYS_kill
    {"kill", SYS_kill},
#endif
#ifdef SYS_tkill
    {"tkill", SYS_tkill},
#endif
#ifdef SYS_tgkill
    {"tgkill", SYS_tgkill},
#endif
#ifdef SYS_ptrace
    {"ptrace", SYS_ptrace},
#endif
#ifdef SYS_mprotect
    {"mprotect", SYS_mprotect},
#endif
#ifdef SYS_mmap
    {"mmap", SYS_mmap},
#endif
#ifdef SYS_mmap2
    {"mmap2", SYS_mmap2},
#endif
#ifdef SYS_memfd_create
    {"memfd_create", SYS_memfd_create},
#endif
#ifdef SYS_io_uring_setup
    {"io_uring_setup", SYS_io_uring_setup},
#endif
#ifdef SYS_bpf
    {"bpf", SYS_bpf},
#endif
#ifdef SYS_process_vm_writev
    {"process_vm_writev", SYS_process_vm_writev},
#endif
#ifdef SYS_personality
    {"personality", SYS_personality},
#endif
#ifdef SYS_prctl
    {"prctl", SYS_prctl},
#endif
#ifdef SYS_seccomp
    {"seccomp", SYS_seccomp},
#endif
#ifdef SYS_ioctl
    {"ioctl", SYS_ioctl},
#endif
#ifdef SYS_chmod
    {"chmod", SYS_chmod},
#endif
#ifdef SYS_fchmod
    {"fchmod", SYS_fchmod},
#endif
#ifdef SYS_fchmodat
    {"fchmodat", SYS_fchmodat},
#endif
#ifdef SYS_setxattr
    {"setxattr", SYS_setxattr},
#endif
#ifdef SYS_lsetxattr
    {"lsetxattr", SYS_lsetxattr},
#endif
#ifdef SYS_fsetxattr
    {"fsetxattr", SYS_fsetxattr},
#endif
#ifdef SYS_utimensat
    {"utimensat", SYS_utimensat},
#endif
#ifdef SYS_utimensat_time64
    {"utimensat_time64", SYS_utimensat_time64},
#endif
#ifdef SYS_dup
    {"dup", SYS_dup},
#endif
#ifdef SYS_dup2
    {"dup2", SYS_dup2},
#endif
#ifdef SYS_dup3
    {"dup3", SYS_dup3},
#endif
#ifdef SYS_lseek
    {"lseek", SYS_lseek},
#endif
#ifdef SYS__llseek
    {"_llseek", SYS__llseek},
#endif
#ifdef SYS_unlinkat
    {"unlinkat", SYS_unlinkat},
#endif
#ifdef SYS_renameat
    {"renameat", SYS_renameat},
#endif
#ifdef SYS_landlock_create_ruleset
    {"landlock_create_ruleset", SYS_landlock_create_ruleset},
#endif
};

// Empty both for a call this architecture lacks and for a name that is not in kNumbers; callers
// cannot tell the two apart. A name newly used by a test therefore needs an entry there as well.
std::optional<long> number(const std::string& name) {
  const auto it = kNumbers.find(name);
  return it == kNumbers.end() ? std::nullopt : std::optional<long>(it->second);
}

// Arguments not given are zero, and so is the instruction pointer. The architecture defaults to
// the one the filter is built for, so only tests about the architecture pass another.
seccomp_data call(long nr, std::vector<std::uint64_t> args = {}, std::uint32_t arch = SPACEQUOTE_FILTER_ARCH) {
  seccomp_data d{};
  d.nr = static_cast<int>(nr);
  d.arch = arch;
  for (std::size_t i = 0; i < args.size() && i < 6; ++i) d.args[i] = args[i];
  return d;
}

// socketcall(2)'s operations, as <linux/net.h> numbers them and qemu's
// -strace names them.
const std::map<std::string, std::uint64_t> kSocketcalls = {{"SOCKET", 1},  {"BIND", 2},     {"CONNECT", 3},
                                                           {"SENDTO", 11}, {"SENDMSG", 16}, {"RECVMSG", 17}};

// Holds refused commands as well as allowed ones, so that a recording of a refused command is
// judged by the filter and reported with its verdict, not as an unknown command.
const std::map<std::string, std::uint64_t> kFcntlCommands = {
    {"F_GETFL", F_GETFL},           {"F_SETFL", F_SETFL},
    {"F_GETPIPE_SZ", F_GETPIPE_SZ}, {"F_SETPIPE_SZ", F_SETPIPE_SZ},
    {"F_GETFD", F_GETFD},           {"F_SETFD", F_SETFD},
    {"F_DUPFD", F_DUPFD},           {"F_DUPFD_CLOEXEC", F_DUPFD_CLOEXEC},
    {"F_SETOWN", F_SETOWN},         {"F_SETSIG", F_SETSIG},
    {"F_SETLK", F_SETLK},           {"F_SETLEASE", F_SETLEASE},
    {"F_NOTIFY", F_NOTIFY},         {"F_SETOWN_EX", F_SETOWN_EX}};

// The values come from the headers because they differ between architectures. FASYNC is a second
// name for the O_ASYNC bit. A flag recorded by name has to be listed here to count in from_line().
const std::map<std::string, std::uint64_t> kOpenFlags = {
    {"O_RDONLY", O_RDONLY},   {"O_WRONLY", O_WRONLY},      {"O_RDWR", O_RDWR},     {"O_APPEND", O_APPEND},
    {"O_ASYNC", O_ASYNC},     {"FASYNC", O_ASYNC},         {"O_DIRECT", O_DIRECT}, {"O_NONBLOCK", O_NONBLOCK},
    {"O_NOATIME", O_NOATIME}, {"O_LARGEFILE", O_LARGEFILE}};

// One recorded call, "NAME" or, for fcntl, "NAME FD,COMMAND[,ARG]" as
// qemu's -strace shows it: the seccomp_data the kernel would see, and the
// streams that had O_APPEND (an F_SETFL that keeps it did so on such a
// stream), or a reason it cannot be made.
struct Recorded {
  seccomp_data data{};
  unsigned appending = 0;
  // Empty when the call could be made; only then does data hold the recorded call.
  std::string problem;
};

Recorded from_line(const std::string& line) {
  Recorded r;
  std::istringstream words(line);
  std::string name, args;
  // The arguments are one word, so an fcntl line must have no space after its commas.
  words >> name >> args;
  // These upper-case names are operations of the single call socketcall, which the kernel sees as
  // the first argument: RECVMSG becomes socketcall with args[0] = 17. Lower-case recvmsg is a call
  // of its own and is looked up further down.
  if (const auto op = kSocketcalls.find(name); op != kSocketcalls.end()) {
    const auto nr = number("socketcall");
    if (!nr) r.problem = "socketcall is not a call of this architecture";
    if (nr) r.data = call(*nr, {op->second});
    return r;
  }
  const auto nr = number(name);
  if (!nr) {
    r.problem = "not one of the calls the filter allows";
    return r;
  }
  // For the other calls the recorded arguments are dropped, and the filter sees the number with
  // all arguments zero.
  if (name != "fcntl" && name != "fcntl64") {
    r.data = call(*nr);
    return r;
  }
  std::vector<std::string> parts;
  std::istringstream fields(args);
  for (std::string part; std::getline(fields, part, ',');) parts.push_back(part);
  // The end iterator stands both for a missing command and for an unknown one. Getting past the
  // check below also guarantees that parts[0] exists.
  const auto cmd = parts.size() >= 2 ? kFcntlCommands.find(parts[1]) : kFcntlCommands.end();
  if (cmd == kFcntlCommands.end()) {
    r.problem = "an fcntl command this test does not know";
    return r;
  }
  const std::uint64_t fd = std::strtoull(parts[0].c_str(), nullptr, 10);
  std::uint64_t arg = 0;
  if (parts.size() >= 3) {
    std::istringstream flags(parts[2]);
    // In "fcntl 1,F_SETFL,O_WRONLY|O_APPEND" this loop joins two flags into arg; with fd 1,
    // appending then becomes 1 << 1 = 2. Without a third field arg stays 0.
    for (std::string flag; std::getline(flags, flag, '|');) {
      if (const auto f = kOpenFlags.find(flag); f != kOpenFlags.end()) {
        arg |= f->second;
      } else {
        // Flags shown as a number: base 0 takes hexadecimal, octal and decimal.
        arg |= std::strtoull(flag.c_str(), nullptr, 0);
      }
    }
  }
  // Only descriptors 0 and 1 have a bit in appending. The bound also keeps a large descriptor from
  // becoming a shift wider than the type.
  if (cmd->second == F_SETFL && (arg & O_APPEND) != 0 && fd < 2) r.appending = 1U << fd;
  r.data = call(*nr, {fd, cmd->second, arg});
  return r;
}

// The Debian architecture of this build, which names its recorded calls.
const char* debian_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "i386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  // This case has to come before the plain __arm__ one, which holds for both ARM ports and would
  // otherwise take armhf as armel.
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__mips__) && _MIPS_SIM == _ABI64
  // The 64-bit ABI is tested first because __mips__ is defined for it as well.
  return "mips64el";
#elif defined(__mips__)
  return "mipsel";
#elif defined(__powerpc64__)
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv)
  return "riscv64";
#else
  // This name is not a key of kAudit, so on a new port ChecksTheArchitectureTheKernelReportsHere
  // fails until both this function and that table know it.
  return "unknown";
#endif
}

// Each line is turned into a seccomp_data by from_line() and run through a filter built for the
// streams that line implies.
TEST(SyscallFilter, AllowsEveryCallTheProgramWasRecordedMaking) {
  const char* chosen = std::getenv("SPACEQUOTE_RECORDED_CALLS");
  const std::string path = chosen != nullptr ? chosen : std::string(RECORDED_CALLS_DIR "/") + debian_arch() + ".txt";
  std::ifstream in(path);
  // Only the default file may be missing. If the environment variable names a file that cannot be
  // read, the test goes on to the assertion and fails.
  if (!in && chosen == nullptr) {
    GTEST_SKIP() << "no recorded calls for " << debian_arch() << " (" << path
                 << "): there the kernel runs the filter under every binary test";
  }
  ASSERT_TRUE(in) << "cannot read " << path;
  std::size_t calls = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++calls;
    const Recorded r = from_line(line);
    // Not an assertion that ends the test, so one unusable line is reported and the lines after it
    // are still judged.
    EXPECT_EQ(r.problem, "") << line;
    if (r.problem.empty()) {
      EXPECT_EQ(evaluate(filter(r.appending), r.data), kAllow) << line;
    }
  }
  // Without this, a file of nothing but comments and blank lines would pass.
  EXPECT_GT(calls, 0U) << path << " records no call";
}

// A call of the table, with the arguments that matter.
struct Hijack {
  // Only the pointer is kept, while GoogleTest holds the rows until they run: it must point to a
  // string literal or something that lives as long.
  const char* name;
  std::vector<std::uint64_t> args = {};
};

// GoogleTest finds this by argument-dependent lookup and shows the call's name in its output;
// otherwise it would print the struct's raw bytes.
void PrintTo(const Hijack& h, std::ostream* os) { *os << h.name; }

class HijackedCall : public testing::TestWithParam<Hijack> {};

TEST_P(HijackedCall, FailsWithEperm) {
  const Hijack& h = GetParam();
  const auto nr = number(h.name);
  // Ends the test before nr is dereferenced. hijacks() has already dropped the names without a
  // number, so this holds for its rows.
  ASSERT_TRUE(nr);
  EXPECT_EQ(evaluate(filter(), call(*nr, h.args)), kEperm);
  // Nor on a stream that had O_APPEND: only F_SETFL keeping it is let through.
  EXPECT_EQ(evaluate(filter(3), call(*nr, h.args)), kEperm) << "with both streams appending";
}

// Every row is run against two filters, with no stream appending and with both, and must be
// refused by each. A call that is allowed in either case does not belong here.
std::vector<Hijack> hijacks() {
  std::vector<Hijack> h;
  for (const char* name : {"open",
                           "openat",
                           "openat2",
                           "creat",
                           "socket",
                           "connect",
                           "sendto",
                           "sendmsg",
                           "execve",
                           "execveat",
                           "fork",
                           "vfork",
                           "clone",
                           "clone3",
                           "kill",
                           "tkill",
                           "tgkill",
                           "ptrace",
                           "mprotect",
                           "mmap",
                           "mmap2",
                           "memfd_create",
                           "io_uring_setup",
                           "bpf",
                           "process_vm_writev",
                           "personality",
                           "prctl",
                           "seccomp",
                           "ioctl",
                           "chmod",
                           "fchmod",
                           "fchmodat",
                           "setxattr",
                           "lsetxattr",
                           "fsetxattr",
                           "utimensat",
                           "utimensat_time64",
                           "dup",
                           "dup2",
                           "dup3",
                           "lseek",
                           "_llseek",
                           "unlinkat",
                           "renameat",
                           "landlock_create_ruleset"}) {
    h.push_back({name});
    // And with a second argument that is a command the filter lets fcntl
    // have, as in dup2(1, 3), mprotect(p, 3, RWX) or socket(AF_INET,
    // SOCK_RAW, 0): a call that is not fcntl never reaches fcntl's checks.
    for (const std::uint64_t cmd : {F_GETFL, F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ}) h.push_back({name, {1, cmd, 0}});
  }
  for (const char* fcntl_name : {"fcntl", "fcntl64"}) {
    // F_GETFD is among them although it only reads: commands the program has no use for are
    // expected to be refused too.
    for (const std::uint64_t cmd :
         {F_SETFD, F_DUPFD, F_DUPFD_CLOEXEC, F_SETOWN, F_SETSIG, F_SETLK, F_SETLEASE, F_NOTIFY, F_GETFD}) {
      h.push_back({fcntl_name, {1, cmd, 0}});
    }
    // O_WRONLY alone would be allowed on standard output, as SetsOAppendOnlyOnAStreamThatHadIt
    // checks, so here it is O_ASYNC that must cause the refusal.
    h.push_back({fcntl_name, {1, F_SETFL, O_WRONLY | O_ASYNC}});
    // With both streams appending O_APPEND is permitted, and O_ASYNC must still be refused beside
    // it. F_SETFL with O_APPEND alone cannot be a row, since that second filter allows it.
    h.push_back({fcntl_name, {0, F_SETFL, O_ASYNC | O_APPEND}});
  }
  // kSocketcalls also serves the recorded calls, so an operation added there is expected to be
  // refused here unless it is excepted as RECVMSG is.
  for (const auto& [op, value] : kSocketcalls) {
    if (op != "RECVMSG") h.push_back({"socketcall", {value}});
  }
  // Each only where this architecture has the call.
  std::erase_if(h, [](const Hijack& call) { return !number(call.name); });
  return h;
}

// GoogleTest wants unique names made of letters, digits and underscores. The arguments tell the
// rows of one call apart: dup2 with {1, F_GETFL, 0} becomes dup2_1_3_0. Two rows with the same
// call and arguments would clash.
INSTANTIATE_TEST_SUITE_P(Table, HijackedCall, testing::ValuesIn(hijacks()), [](const auto& info) {
  std::string name = info.param.name;
  for (const auto a : info.param.args) name += "_" + std::to_string(a);
  return name;
});

TEST(SyscallFilter, SetsOAppendOnlyOnAStreamThatHadIt) {
  // The name the C library uses where there are two.
  const long fcntl_nr = number("fcntl64").value_or(number("fcntl").value_or(-1));
  // The verdict on F_SETFL for descriptor fd, from a filter built for the streams in appending.
  // The flags are passed as 64 bits so that the high half can be set too.
  const auto setfl = [&](std::uint64_t fd, std::uint64_t flags, unsigned appending) {
    return evaluate(filter(appending), call(fcntl_nr, {fd, F_SETFL, flags}));
  };
  EXPECT_EQ(setfl(1, O_WRONLY, 0), kAllow) << "clearing O_DIRECT";
  EXPECT_EQ(setfl(1, O_WRONLY | O_APPEND, 0), kEperm);
  EXPECT_EQ(setfl(1, O_WRONLY | O_APPEND, 2), kAllow) << "standard output had O_APPEND";
  // Bit 1 belongs to standard output, so it must not help descriptor 0.
  EXPECT_EQ(setfl(0, O_RDONLY | O_APPEND, 2), kEperm) << "standard input had not";
  EXPECT_EQ(setfl(0, O_RDWR | O_APPEND, 1), kAllow) << "standard input had O_APPEND";
  EXPECT_EQ(setfl(1, O_WRONLY | O_APPEND | O_ASYNC, 2), kEperm);
  // The argument is the low 32 bits, wherever the CPU keeps them.
  EXPECT_EQ(setfl(1, (std::uint64_t{1} << 32) | O_WRONLY, 0), kAllow);
  // A filter that read the high half would see 1 in this call and in the one before, and could not
  // allow one and refuse the other.
  EXPECT_EQ(setfl(1, (std::uint64_t{1} << 32) | O_APPEND, 0), kEperm);
}

// The value the kernel reports for this Debian architecture's calls
// (<linux/audit.h>): a filter that named another would refuse every call.
TEST(SyscallFilter, ChecksTheArchitectureTheKernelReportsHere) {
  // call() fills in SPACEQUOTE_FILTER_ARCH by default, so most tests would not notice a wrong
  // value there. This table is chosen by debian_arch() instead and gives an independent answer.
  const std::map<std::string, std::uint32_t> kAudit = {{"amd64", AUDIT_ARCH_X86_64},  {"i386", AUDIT_ARCH_I386},
                                                       {"arm64", AUDIT_ARCH_AARCH64}, {"armhf", AUDIT_ARCH_ARM},
                                                       {"armel", AUDIT_ARCH_ARM},     {"mips64el", AUDIT_ARCH_MIPSEL64},
                                                       {"mipsel", AUDIT_ARCH_MIPSEL}, {"ppc64el", AUDIT_ARCH_PPC64LE},
                                                       {"s390x", AUDIT_ARCH_S390X},   {"riscv64", AUDIT_ARCH_RISCV64}};
  // Has to end the test, because at() below throws for a name that is not in the table.
  ASSERT_TRUE(kAudit.count(debian_arch())) << debian_arch();
  EXPECT_EQ(evaluate(filter(), call(*number("read"), {}, kAudit.at(debian_arch()))), kAllow);
}

TEST(SyscallFilter, RefusesTheLoopsOwnCallsFromAnotherArchitecture) {
  for (const std::uint32_t other : std::initializer_list<std::uint32_t>{
           AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM, AUDIT_ARCH_MIPSEL64,
           AUDIT_ARCH_MIPSEL64N32, AUDIT_ARCH_MIPSEL, AUDIT_ARCH_PPC64LE, AUDIT_ARCH_S390X, AUDIT_ARCH_RISCV64}) {
    if (other == SPACEQUOTE_FILTER_ARCH) continue;
    EXPECT_EQ(evaluate(filter(), call(*number("read"), {}, other)), kEperm) << std::hex << other;
  }
  EXPECT_EQ(evaluate(filter(), call(*number("read"))), kAllow);
#if defined(__x86_64__)
  EXPECT_EQ(evaluate(filter(), call(*number("read") | 0x40000000)), kEperm) << "x32";
#endif
}

// The calls the loop makes, as docs/design.md lists them: those allowed
// as they are, and those whose arguments are looked at.
constexpr const char* kLoopCalls[] = {
    "read",      "write",   "close", "exit_group", "exit",         "restart_syscall", "rt_sigreturn",
    "sigreturn", "recvmsg", "poll",  "ppoll",      "ppoll_time64", "clock_gettime",   "clock_gettime64"};
constexpr const char* kCheckedCalls[] = {"fcntl", "fcntl64", "socketcall"};

// Every architecture value the kernel runs the filter over for each number
// at install, and the highest number it walks to: this build's own, and
// that of the interface a 64-bit kernel runs beside it (from the target's
// headers, found by tests/CMakeLists.txt; where the build has none, arm on
// arm64 and riscv32 on riscv64, the native highest: both number their
// calls from the same table).
struct Walk {
  std::uint32_t arch;
  long highest;
};

std::vector<Walk> install_walks() {
  std::vector<Walk> walks = {{SPACEQUOTE_FILTER_ARCH, HIGHEST_CALL_NATIVE}};
#if defined(__x86_64__)
  walks.push_back({AUDIT_ARCH_I386, HIGHEST_CALL_32});
#elif defined(__aarch64__)
  walks.push_back({AUDIT_ARCH_ARM, HIGHEST_CALL_NATIVE});
#elif defined(__mips__) && _MIPS_SIM == _ABI64
  walks.push_back({AUDIT_ARCH_MIPSEL, HIGHEST_CALL_o32});
  walks.push_back({AUDIT_ARCH_MIPSEL64N32, HIGHEST_CALL_n32});
#elif defined(__powerpc64__)
  walks.push_back({AUDIT_ARCH_PPC, HIGHEST_CALL_32});
#elif defined(__s390x__)
  walks.push_back({AUDIT_ARCH_S390, HIGHEST_CALL_32});
#elif defined(__riscv)
  walks.push_back({AUDIT_ARCH_RISCV32, HIGHEST_CALL_NATIVE});
#endif
  return walks;
}

// The instructions the kernel's pass at install runs over program.
std::size_t install_pass(const std::vector<sock_filter>& program) {
  std::size_t steps = 0;
  for (const Walk& w : install_walks()) {
    for (long nr = 0; nr <= w.highest; ++nr) steps += run(program, call(nr, {}, w.arch), true).steps;
  }
  return steps;
}

// The shape the filter had before it searched: after the architecture
// check (and on x86-64 a check for the x32 bit) one test after another for
// each number that program lets through, allowed or sent on to its
// argument checks (here a load of an argument), in ascending order.
std::vector<sock_filter> as_a_chain(const std::vector<sock_filter>& program) {
  std::vector<std::pair<std::uint32_t, bool>> passed;  // number, allowed outright
  for (long nr = 0; nr <= HIGHEST_CALL_NATIVE; ++nr) {
    const Outcome o = run(program, call(nr), true);
    if (o.at_argument || o.ret == kAllow) passed.emplace_back(static_cast<std::uint32_t>(nr), !o.at_argument);
  }
  std::vector<sock_filter> chain = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SPACEQUOTE_FILTER_ARCH, 0, 0),
                                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
#if defined(__x86_64__)
  chain.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 0));
#endif
  const std::size_t first = chain.size();
  for (const auto& [nr, allowed] : passed) chain.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
  const std::size_t deny = chain.size();
  chain.push_back(BPF_STMT(BPF_RET | BPF_K, kEperm));
  chain.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  chain.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  chain.push_back(BPF_STMT(BPF_RET | BPF_K, kEperm));
  for (std::size_t i = 0; i < passed.size(); ++i) {
    const std::size_t pc = first + i;
    chain[pc].jt = static_cast<std::uint8_t>((passed[i].second ? deny + 1 : deny + 2) - pc - 1);
  }
  chain[1].jf = static_cast<std::uint8_t>(deny - 2);
#if defined(__x86_64__)
  chain[3].jt = static_cast<std::uint8_t>(deny - 4);
#endif
  return chain;
}

TEST(SyscallFilter, InstallCostsAtMostThreeFifthsOfAChain) {
  for (const unsigned appending : {0U, 3U}) {
    const std::vector<sock_filter> shipped = filter(appending);
    const std::vector<sock_filter> chain = as_a_chain(shipped);
    // The chain lets the same numbers through, for every number walked.
    for (const Walk& w : install_walks()) {
      for (long nr = 0; nr <= w.highest + 64; ++nr) {
        const Outcome s = run(shipped, call(nr, {}, w.arch), true);
        const Outcome c = run(chain, call(nr, {}, w.arch), true);
        ASSERT_EQ(s.at_argument, c.at_argument) << nr;
        if (!s.at_argument) {
          ASSERT_EQ(s.ret, c.ret) << nr;
        }
      }
    }
    // Past the highest number let through, the bound alone: the
    // architecture, the number, the bound and the return.
    long highest_passed = 0;
    for (long nr = 0; nr <= HIGHEST_CALL_NATIVE; ++nr) {
      const Outcome o = run(shipped, call(nr), true);
      if (o.at_argument || o.ret == kAllow) highest_passed = nr;
    }
    for (const std::uint32_t nr : {static_cast<std::uint32_t>(highest_passed + 1), std::uint32_t{HIGHEST_CALL_NATIVE},
                                   std::uint32_t{0x40000000}, std::uint32_t{0xFFFFFFFF}}) {
      EXPECT_EQ(run(shipped, call(nr), true).steps, 5U) << nr;
    }
    const std::size_t searched = install_pass(shipped);
    const std::size_t chained = install_pass(chain);
    std::cout << "instructions the kernel runs at install over " << install_walks().size()
              << " architecture value(s), numbers 0 to " << HIGHEST_CALL_NATIVE << " natively: " << searched
              << " (a chain of the same " << shipped.size() << "-instruction filter's numbers: " << chained << ", "
              << 100 * searched / chained << "%)\n";
    EXPECT_LE(10 * searched, 6 * chained);
  }
}

// Each number from 0 to 64 past the highest, each with the x32 bit set, and
// the highest of all, under every architecture value walked at install
// and with arguments that the checks of fcntl and socketcall let through:
// only the loop's own calls, natively, get past the filter.
TEST(SyscallFilter, RefusesEveryCallButTheLoops) {
  std::map<long, bool> loop;  // number, looked at more closely
  for (const char* name : kLoopCalls) {
    if (const auto nr = number(name)) loop[*nr] = false;
  }
  for (const char* name : kCheckedCalls) {
    if (const auto nr = number(name)) loop[*nr] = true;
  }
  const std::vector<std::vector<std::uint64_t>> passing_arguments = {
      {}, {1, F_GETFL, 0}, {1, F_SETFL, O_WRONLY}, {1, F_SETFL, O_WRONLY | O_APPEND}, {17}};
  std::ostringstream let_through;
  for (const unsigned appending : {0U, 3U}) {
    const std::vector<sock_filter> program = filter(appending);
    for (const Walk& w : install_walks()) {
      std::vector<std::uint32_t> numbers = {0xFFFFFFFF};
      for (long nr = 0; nr <= w.highest + 64; ++nr) {
        numbers.push_back(static_cast<std::uint32_t>(nr));
        numbers.push_back(static_cast<std::uint32_t>(nr) | 0x40000000);
      }
      for (const std::uint32_t nr : numbers) {
        const bool own = w.arch == SPACEQUOTE_FILTER_ARCH && loop.count(nr) != 0;
        if (own && !loop.at(nr)) {
          EXPECT_EQ(evaluate(program, call(nr, {}, w.arch)), kAllow) << nr;
        }
        if (own) continue;
        for (const auto& args : passing_arguments) {
          if (evaluate(program, call(nr, args, w.arch)) != kEperm) {
            let_through << " " << std::hex << w.arch << ":" << std::dec << nr;
            break;
          }
        }
      }
    }
  }
  EXPECT_EQ(let_through.str(), "") << "let through (architecture:number)";
}

#else
TEST(SyscallFilter, NoneOnThisArchitecture) {
  sock_filter code[spacequote::kFilterMax];
  EXPECT_EQ(spacequote::syscall_filter(code, 0), 0U);
}
#endif

}  // namespace
