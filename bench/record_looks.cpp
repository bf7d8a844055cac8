// SPDX-License-Identifier: MIT
// Records what the program's first look really sees: the program's own
// loop, with the real chooser and its judgement, each run in a fresh
// process (a cold buffer and page tables, long input moved to a huge page
// as main.cpp moves it, the look at the start of the file, sizes
// interleaved trial by trial as the look orders them), every timed
// block's cost and the size and body the look settled on. A run ends
// with its first look. Single-size passes (bench/record_blocks.cpp) see
// none of this; the replay is told these costs where they differ.
//
//   record_looks INPUT OUTPUT RUNS >> TRACE
//
// OUTPUT is /dev/null or a file (truncated before each run). Every block
// of the look is timed, the ones that warm a trial up too (the chooser is
// not told those). Lines:
//   look <run> <settled size> <settled body> then, for every block of the
//   look in order, <size>:<body>:<offset>:<ns>:<1 if the chooser judged it>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_chooser.h"
#include "block_filter.h"
#include "fd_io.h"
#include "rewrite.h"

namespace {

using spacequote::BlockFilter;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

struct Timed {
  std::size_t size, body;
  std::uint64_t offset, ns;
  bool judged;
};

// One run, in this process: as main.cpp's loop, but unconfined, and ending
// when the first look does.
int one(const char* input, const char* output, int run) {
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLargestBlock];
  unsigned char* const huge = spacequote::huge_page_region();
  const int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) die(input);
  const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(output);
  spacequote::Reader reader(in, false);
  BlockFilter filter(storage, spacequote::rewrite_pairs);
  spacequote::BlockChooser chooser;
  std::vector<Timed> seen;
  seen.reserve(1024);
  std::uint64_t offset = 0;
  bool looked = false;
  for (;;) {
    const bool timed = chooser.timing();
    const bool looking = chooser.looking();
    const std::uint64_t start = looking ? spacequote::monotonic_ns() : 0;
    filter.align_to_pages(false);
    const ssize_t n = reader.read(filter.block(), chooser.block_size());
    if (n < 0) die("read");
    if (n == 0) break;
    spacequote::use_rival(chooser.body());
    if (!spacequote::write_all(out, filter.accept(static_cast<std::size_t>(n)))) die("write");
    const std::uint64_t ns = looking ? spacequote::monotonic_ns() - start : 0;
    if (looking) seen.push_back({chooser.block_size(), chooser.body(), offset, ns, timed});
    offset += static_cast<std::uint64_t>(n);
    if (chooser.record(static_cast<std::size_t>(n), timed ? ns : 0)) {
      filter.move_to(huge != nullptr ? huge : storage);
      chooser.compare_bodies(spacequote::rival_bodies().size());
    }
    looked = looked || chooser.looking();
    if (looked && !chooser.looking()) break;
  }
  std::printf("look %d %zu %zu", run, chooser.block_size(), chooser.body());
  for (const Timed& t : seen) {
    std::printf(" %zu:%zu:%llu:%llu:%d", t.size, t.body, static_cast<unsigned long long>(t.offset),
                static_cast<unsigned long long>(t.ns), t.judged ? 1 : 0);
  }
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return one(argv[2], argv[3], std::atoi(argv[4]));
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_looks INPUT OUTPUT RUNS >> TRACE\n");
    return 2;
  }
  const int runs = std::atoi(argv[3]);
  for (int r = 0; r < runs; ++r) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
      const std::string run = std::to_string(r);
      execl("/proc/self/exe", argv[0], "--one", argv[1], argv[2], run.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || status != 0) die("run");
  }
  return 0;
}
