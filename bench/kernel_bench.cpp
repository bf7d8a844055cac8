// The rewrite bodies alone, on one block in cache, against memcpy of the
// same block in the same run. Each iteration first restores the block from
// a clean copy (pairs are rewritten away otherwise), so every body figure
// includes one memcpy; the memcpy row is that cost alone.
#include <benchmark/benchmark.h>

#include <cstring>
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

void copy_and_rewrite(benchmark::State& state, const spacequote::Kernel* kernel, const std::string& kind) {
  if (!kernel->supported()) {
    state.SkipWithError("not supported on this CPU");
    return;
  }
  const auto src = make_input(kind);
  std::vector<unsigned char> dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    kernel->rewrite(dst.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

int register_all() {
  for (const char* kind : {"text", "pairs", "random"}) {
    benchmark::RegisterBenchmark((std::string("memcpy/") + kind).c_str(), copy_only, std::string(kind));
    for (const auto& k : spacequote::kernels()) {
      benchmark::RegisterBenchmark((std::string("memcpy+") + k.name + "/" + kind).c_str(), copy_and_rewrite, &k,
                                   std::string(kind));
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
