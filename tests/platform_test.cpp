// SPDX-License-Identifier: MIT
// The program as a platform sees it: what it links, other CPUs it runs on,
// and the system calls that fail or come up short under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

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
  EXPECT_TRUE(exited_with(r.status, 0));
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
  EXPECT_TRUE(exited_with(r.status, c.code));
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
