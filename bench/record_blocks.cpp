// SPDX-License-Identifier: MIT
// Records what every block costs, for replaying the block chooser on real
// timings (bench/replay_blocks.cpp).
//
//   record_blocks INPUT OUTPUT PASSES > TRACE
//
// OUTPUT is /dev/null, a file (truncated before each run) or "pipe" (a pipe
// drained by cat into /dev/null, grown as the program grows it). Each pass
// runs, in a new random order, the program's own read, rewrite and write
// path over the whole of INPUT once for every block size and every body the
// program compares on this CPU, and cat once. Every block is timed as the
// program times it: from before its read to after its write.
//
// The trace is text: a header, then one line a run of blocks:
//   spacequote-blocks 1
//   cpu <model name>, family F model M
//   input <name> <bytes>
//   output <name>
//   bodies <name>...
//   cat <pass> <ns>
//   run <pass> <block size> <body> <ns of each block, in file order>...
// A block i of a run lies at i times its size; the last may be short.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

std::string cpu_line() {
  std::string name = "?", family = "?", model = "?";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const char* colon = std::strchr(line, ':');
      if (colon == nullptr) {
        if (line[0] == '\n') break;  // the first CPU is enough
        continue;
      }
      std::string key(line, static_cast<std::size_t>(colon - line)), value(colon + 1);
      key.erase(key.find_last_not_of(" \t") + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of('\n') + 1);
      if (key == "model name") name = value;
      if (key == "cpu family") family = value;
      if (key == "model") model = value;
    }
    std::fclose(f);
  }
  return name + ", family " + family + " model " + model;
}

// Where a run writes: the output opened anew, and for a pipe the cat that
// drains it.
struct Sink {
  int fd = -1;
  pid_t drain = -1;
};

Sink open_sink(const std::string& output, std::size_t pipe_bytes) {
  Sink s;
  if (output != "pipe") {
    s.fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.fd < 0) die(output.c_str());
    return s;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe");
  if (pipe_bytes != 0) {
    spacequote::Streams streams;
    streams.out_pipe = true;
    spacequote::grow_pipes(-1, ends[1], streams, spacequote::pipe_budget(), pipe_bytes);
  }
  s.drain = fork();
  if (s.drain < 0) die("fork");
  if (s.drain == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(ends[0], 0) < 0 || dup2(null, 1) < 0) _exit(127);
    execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[0]);
  s.fd = ends[1];
  return s;
}

void close_sink(const Sink& s) {
  if (close(s.fd) != 0) die("close");
  int status = 0;
  if (s.drain > 0 && (waitpid(s.drain, &status, 0) != s.drain || status != 0)) die("drain");
}

// cat from INPUT to the output, timed from its start to its end, as the
// runs are: the output is opened (and truncated) before the clock starts.
std::uint64_t time_cat(const std::string& input, const std::string& output) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die(input.c_str());
  const Sink sink = open_sink(output, 0);
  const std::uint64_t start = spacequote::monotonic_ns();
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    if (dup2(in, 0) < 0 || dup2(sink.fd, 1) < 0) _exit(127);
    execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || status != 0) die("cat");
  const std::uint64_t ns = spacequote::monotonic_ns() - start;
  close_sink(sink);
  close(in);
  return ns;
}

// One run at one block size and body: the program's loop with every block
// timed and the chooser left out.
std::vector<std::uint64_t> run_blocks(const std::string& input, const std::string& output, std::size_t size,
                                      spacequote::RewriteFn body) {
  // Where the program reads long input: the warm-up run faults its huge
  // page in, so that no later run is charged for that.
  alignas(BlockFilter::kHeadroom) static unsigned char storage[BlockFilter::kHeadroom + spacequote::kLargestBlock];
  static unsigned char* const huge = spacequote::huge_page_region();
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die(input.c_str());
  const Sink sink = open_sink(output, spacequote::kLargestBlock);
  spacequote::Reader reader(in, false);
  BlockFilter filter(huge != nullptr ? huge : storage, body);
  std::vector<std::uint64_t> costs;
  for (;;) {
    const std::uint64_t start = spacequote::monotonic_ns();
    const ssize_t n = reader.read(filter.block(), size);
    if (n < 0) die("read");
    if (n == 0) break;
    if (!spacequote::write_all(sink.fd, filter.accept(static_cast<std::size_t>(n)))) die("write");
    costs.push_back(spacequote::monotonic_ns() - start);
  }
  if (!spacequote::write_all(sink.fd, filter.finish())) die("write");
  close_sink(sink);
  close(in);
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_blocks INPUT OUTPUT PASSES > TRACE\n");
    return 2;
  }
  const std::string input = argv[1], output = argv[2];
  const int passes = std::atoi(argv[3]);
  const auto bodies = spacequote::rival_bodies();
  std::string input_name = input.substr(input.find_last_of('/') + 1);
  input_name = input_name.substr(0, input_name.find_first_of("-."));
  const int probe = open(input.c_str(), O_RDONLY);
  if (probe < 0) die(input.c_str());
  const off_t bytes = lseek(probe, 0, SEEK_END);
  close(probe);

  std::printf("spacequote-blocks 1\ncpu %s\ninput %s %lld\noutput %s\nbodies", cpu_line().c_str(), input_name.c_str(),
              static_cast<long long>(bytes), output.c_str());
  for (const auto fn : bodies) {
    for (const auto& k : spacequote::all_bodies()) {
      if (k.rewrite == fn) std::printf(" %s", k.name);
    }
  }
  std::printf("\n");

  // Every run of a pass: a size and a body, or cat (size 0).
  struct Run {
    std::size_t size;
    std::size_t body;
  };
  std::vector<Run> runs{{0, 0}};
  for (const std::size_t size : spacequote::kBlockSizes) {
    for (std::size_t b = 0; b < bodies.size(); ++b) runs.push_back({size, b});
  }
  std::mt19937 rng(std::random_device{}());
  run_blocks(input, output, spacequote::kFirstBlock, bodies[0]);  // warm-up: the input into the page cache
  for (int pass = 0; pass < passes; ++pass) {
    std::shuffle(runs.begin(), runs.end(), rng);
    for (const Run& r : runs) {
      if (r.size == 0) {
        std::printf("cat %d %llu\n", pass, static_cast<unsigned long long>(time_cat(input, output)));
        continue;
      }
      const auto costs = run_blocks(input, output, r.size, bodies[r.body]);
      std::printf("run %d %zu %zu", pass, r.size, r.body);
      for (const auto ns : costs) std::printf(" %llu", static_cast<unsigned long long>(ns));
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
