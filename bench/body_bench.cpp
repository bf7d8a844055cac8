// SPDX-License-Identifier: MIT
// The rewrite bodies alone, on one block in cache, against memcpy of the
// same block in the same run. Each iteration first restores the block from
// a clean copy (pairs are rewritten away otherwise), so every body figure
// includes one memcpy; the memcpy row is that cost alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rewrite.h"

namespace {

constexpr std::size_t kBlock = 128 * 1024;

std::vector<unsigned char> make_input(const std::string& kind) {
  std::vector<unsigned char> v(kBlock);
  std::mt19937 rng(42);
  if (kind == "text") {
    // Source-like lines; about one in twenty has a space before a quote,
    // roughly the density of C headers.
    static const char* const kLines[] = {"  for (int i = 0; i < n; ++i) {\n",
                                         "    total += values[i] * weight;\n",
                                         "  }\n",
                                         "  printf(\"%d\\n\", total);\n",
                                         "#define NAME \"value\"\n",
                                         "/* comment about the code below */\n"};
    std::size_t i = 0;
    for (unsigned line = 0; i < kBlock; ++line) {
      const char* text = kLines[line % 20 == 0 ? 4 : line % 6 == 4 ? 5 : line % 6];
      for (const char* c = text; *c != 0 && i < kBlock; ++c) v[i++] = static_cast<unsigned char>(*c);
    }
  } else if (kind == "dense") {
    // Shell arguments and JSON: a space before a quote every 20 to 40 bytes.
    static const char* const kWords[] = {"--name",     "\"build server\"",   "-t",
                                         "\"x86 64\"", "{\"id\": 17,",       "\"tags\": [\"a\", \"b c\"]}",
                                         "run",        "\"$HOME/out dir\"\n"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    for (std::size_t i = 0; i < kBlock;) {
      for (const char* c = kWords[pick(rng)]; *c != 0 && i < kBlock; ++c) v[i++] = static_cast<unsigned char>(*c);
      if (i < kBlock) v[i++] = ' ';
    }
  } else if (kind == "pairs") {
    for (std::size_t i = 0; i < kBlock; ++i) v[i] = i % 2 == 0 ? ' ' : '"';
  } else {
    for (auto& b : v) b = static_cast<unsigned char>(rng());
  }
  return v;
}

void copy_only(benchmark::State& state, const std::string& kind) {
  const auto src = make_input(kind);
  std::vector<unsigned char> dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The floor: a pass that loads every byte of the block once and changes
// nothing, 64 bytes a step into four accumulators.
void copy_and_load(benchmark::State& state, const std::string& kind) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto src = make_input(kind);
  std::vector<unsigned char> dst(kBlock);
  auto at = [&](std::size_t i) {
    Bytes v;
    std::memcpy(&v, dst.data() + i, sizeof v);
    return v;
  };
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    Bytes a = {}, b = {}, c = {}, d = {};
    for (std::size_t i = 0; i < kBlock; i += 64) {
      a |= at(i), b |= at(i + 16), c |= at(i + 32), d |= at(i + 48);
    }
    Bytes all = a | b | c | d;
    benchmark::DoNotOptimize(all);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void copy_and_rewrite(benchmark::State& state, const spacequote::Body* body, const std::string& kind) {
  if (!body->supported()) {
    state.SkipWithError("not supported on this CPU");
    return;
  }
  const auto src = make_input(kind);
  std::vector<unsigned char> dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    body->rewrite(dst.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

int register_all() {
  for (const char* kind : {"text", "dense", "pairs", "random"}) {
    benchmark::RegisterBenchmark((std::string("memcpy/") + kind).c_str(), copy_only, std::string(kind));
    benchmark::RegisterBenchmark((std::string("memcpy+load/") + kind).c_str(), copy_and_load, std::string(kind));
    for (const auto& k : spacequote::all_bodies()) {
      benchmark::RegisterBenchmark((std::string("memcpy+") + k.name + "/" + kind).c_str(), copy_and_rewrite, &k,
                                   std::string(kind));
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
