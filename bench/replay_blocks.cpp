// SPDX-License-Identifier: MIT
// Replays a field of judgements for the block chooser on recorded traces
// (bench/record.py) and prints, as Markdown, what each costs: its expected
// regret against the best fixed size and body of each trace, as a share of
// cat's time, how often it picks each size, and the bytes it spends off the
// best, over the input as recorded and over a long run of it over and over.
// Disk-file traces are left out of the field, and the report says why.
//
//   replay_blocks [--picks PICKS [--judged-by NAME]] TRACE...   the field
//   replay_blocks --picks PICKS [--judged-by NAME] --check-only TRACE...
//   replay_blocks --look-costs TRACE...
//
// --picks checks a judgement (the shipped one unless named: shipped,
// 16-rounds-of-blocks, 16-rounds-whole-trials, warm-up, warm-up-4-rounds, 0.5.0, 0.4.0) against the program's own picks
// (bench/picks.py);
// --look-costs tables what the traces' looks saw against their passes.
// bench/replay.py runs them all on the traces kept in the tree.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_replay.h"

namespace {

using spacequote::Judgement;
using spacequote::kBlockSizes;
using spacequote::kSizeCount;
namespace replay = spacequote::replay;

constexpr unsigned kSeeds = 48;
constexpr unsigned kLongSeeds = 6;
constexpr std::uint64_t kLongRun = std::uint64_t{16} << 30;
// Resamples of the passes, for intervals and for the noise floor.
constexpr unsigned kResamples = 40;

// Whether the traces come from more than one CPU: then every table names
// each trace's.
bool g_many_cpus = false;

// A trace's first cells: its CPU where there are several, input, output.
std::string cells(const replay::Trace& t);

// The benchmark's name for where a trace's output went.
std::string where(const std::string& output) {
  if (output == "/dev/null" || output == "pipe") return output;
  return output.rfind("/dev/shm/", 0) == 0 ? "tmpfs file" : "disk file";
}

std::string cells(const replay::Trace& t) {
  return (g_many_cpus ? t.cpu + " | " : "") + t.input + " | " + where(t.output);
}

// The head of a table whose rows begin with cells(): its first columns.
std::string head_cells() { return g_many_cpus ? "| CPU | input | output |" : "| input | output |"; }
std::string rule_cells() { return g_many_cpus ? "|---|---|---|" : "|---|---|"; }

// Runs job(i) for every i below n, on every core.
template <typename Job>
void on_every_core(std::size_t n, const Job& job) {
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < n; i += threads) job(i);
    });
  }
  for (auto& w : workers) w.join();
}

std::vector<std::vector<unsigned>> resamples(const replay::Trace& t) {
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<unsigned> pass(0, t.passes() - 1);
  std::vector<std::vector<unsigned>> out(kResamples);
  for (auto& r : out) {
    for (unsigned i = 0; i < t.passes(); ++i) r.push_back(pass(rng));
  }
  return out;
}

// What the noise of the recording alone costs: the fixed size and body
// that is best on a resample of the passes, against the best on all of
// them. A judgement that is told no more than the trace cannot be expected
// to come nearer.
double noise_floor(const replay::Trace& t) {
  const std::size_t n = t.bodies.size();
  std::vector<double> all(kSizeCount * n);
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = replay::fixed_ns(t, c / n, c % n);
  const double best = *std::min_element(all.begin(), all.end());
  double sum = 0;
  for (const auto& passes : resamples(t)) {
    std::size_t pick = 0;
    double least = 0;
    for (std::size_t c = 0; c < all.size(); ++c) {
      const double ns = replay::fixed_ns(t, c / n, c % n, passes);
      if (c == 0 || ns < least) {
        least = ns;
        pick = c;
      }
    }
    sum += all[pick] - best;
  }
  return sum / kResamples / replay::cat_ns(t);
}

// The 95% interval of a judgement's expected regret over resamples of the
// passes.
std::pair<double, double> interval(const replay::Trace& t, const Judgement& j) {
  std::vector<double> r;
  for (const auto& passes : resamples(t)) r.push_back(replay::run(t, j, kSeeds / 4, 0, passes).regret);
  std::sort(r.begin(), r.end());
  return {r[r.size() / 40], r[r.size() - 1 - r.size() / 40]};
}

struct Candidate {
  std::string name;
  Judgement judgement;
};

std::string name_of(const Judgement& j) {
  char text[160];
  const std::string trial = j.trial_bytes != 0 ? std::to_string(j.trial_bytes / 1024) + " KiB trials"
                                               : std::to_string(j.trial_blocks) + "-block trials";
  std::snprintf(text, sizeof text, "%u rounds of %s%s, %u%% quantile of %s, settle %llu", j.rounds, trial.c_str(),
                j.warm_blocks != 0 ? " after a warm-up block" : "", j.quantile_percent,
                j.whole_trials ? "whole trials" : "blocks", static_cast<unsigned long long>(j.settle_factor));
  std::string name = text;
  if (j.margin_percent != 0) {
    name += ", margin " + std::to_string(j.margin_percent) + "% over " + std::to_string(j.default_size / 1024) + " KiB";
  }
  return name;
}

// The judgement of version 0.4.0: four rounds of four-block trials, the 25%
// quantile of each candidate's sixteen blocks, no incumbent.
constexpr Judgement kBefore{.rounds = 4,
                            .trial_blocks = 4,
                            .trial_bytes = 0,
                            .warm_blocks = 0,
                            .quantile_percent = 25,
                            .margin_percent = 0,
                            .default_size = 4 * spacequote::kFirstBlock,
                            .settle_factor = 60,
                            .whole_trials = false};

// The judgement of version 0.5.0: eight rounds of one 1 MiB block a trial,
// no warm-up, the median, and 512 KiB kept unless another is a tenth
// cheaper.
constexpr Judgement k050{.rounds = 8,
                         .trial_blocks = 1,
                         .trial_bytes = std::size_t{1} << 20,
                         .warm_blocks = 0,
                         .quantile_percent = 50,
                         .margin_percent = 10,
                         .default_size = 4 * spacequote::kFirstBlock,
                         .settle_factor = 120,
                         .whole_trials = false};

// The warm-up judgement (8cefca3, still shipped): eight rounds of a
// warm-up block and 1 MiB, the median, and 512 KiB kept unless another is
// a twentieth cheaper.
constexpr Judgement kWarmUp{.rounds = 8,
                            .trial_blocks = 1,
                            .trial_bytes = std::size_t{1} << 20,
                            .warm_blocks = 1,
                            .quantile_percent = 50,
                            .margin_percent = 5,
                            .default_size = 4 * spacequote::kFirstBlock,
                            .settle_factor = 120,
                            .whole_trials = false};

// Sixteen rounds of a warm-up block and 1 MiB, the lower quartile of
// blocks, and 256 KiB kept unless another is 3% cheaper: the least worst
// regret in the replay of three CPUs' traces before trials were judged
// whole, whose picks showed the lower quartile of blocks favouring 128 KiB.
constexpr Judgement kSixteenRoundsOfBlocks{.rounds = 16,
                                           .trial_blocks = 1,
                                           .trial_bytes = std::size_t{1} << 20,
                                           .warm_blocks = 1,
                                           .quantile_percent = 25,
                                           .margin_percent = 3,
                                           .default_size = 2 * spacequote::kFirstBlock,
                                           .settle_factor = 120,
                                           .whole_trials = false};

// The same judged by whole trials, 5% over 256 KiB: the bias gone from the
// program's picks, but the noisy pipe trace of tests/replay_test.cpp no
// longer told apart.
constexpr Judgement kSixteenRoundsWholeTrials{.rounds = 16,
                                              .trial_blocks = 1,
                                              .trial_bytes = std::size_t{1} << 20,
                                              .warm_blocks = 1,
                                              .quantile_percent = 25,
                                              .margin_percent = 5,
                                              .default_size = 2 * spacequote::kFirstBlock,
                                              .settle_factor = 120,
                                              .whole_trials = true};

// The judgements the program's picks were measured with, by the name
// --judged-by takes.
const Judgement* judgement_named(const std::string& name) {
  static constexpr Judgement kWarmUpFourRounds = [] {
    Judgement j = kWarmUp;
    j.rounds = 4;
    return j;
  }();
  if (name == "shipped") return &spacequote::kJudgement;
  if (name == "16-rounds-of-blocks") return &kSixteenRoundsOfBlocks;
  if (name == "16-rounds-whole-trials") return &kSixteenRoundsWholeTrials;
  if (name == "warm-up") return &kWarmUp;
  if (name == "warm-up-4-rounds") return &kWarmUpFourRounds;
  if (name == "0.5.0") return &k050;
  if (name == "0.4.0") return &kBefore;
  return nullptr;
}

std::vector<Candidate> field() {
  std::vector<Judgement> js{kBefore};
  for (const unsigned warm : {0U, 1U}) {
    for (const auto& [rounds, kib] : {std::pair{8U, 512U}, {4U, 1024U}, {8U, 1024U}, {16U, 1024U}, {4U, 2048U}}) {
      for (const unsigned q : {25U, 50U}) {
        for (const unsigned margin : {0U, 3U, 5U, 10U}) {
          for (const std::size_t incumbent :
               {2 * spacequote::kFirstBlock, 4 * spacequote::kFirstBlock, spacequote::kLargestBlock}) {
            if (margin == 0 && incumbent != 4 * spacequote::kFirstBlock) continue;
            // Judged by whole trials only after a warm-up block: without
            // it a trial's first block pays for the change of size.
            for (const bool whole : {false, true}) {
              if (whole && warm == 0) continue;
              js.push_back({rounds, 1, std::size_t{kib} * 1024, warm, q, margin, incumbent, 120, whole});
            }
          }
        }
      }
    }
  }
  std::vector<Candidate> out;
  for (const Judgement& j : js) out.push_back({name_of(j), j});
  return out;
}

bool same(const Judgement& a, const Judgement& b) {
  return a.rounds == b.rounds && a.trial_blocks == b.trial_blocks && a.trial_bytes == b.trial_bytes &&
         a.warm_blocks == b.warm_blocks && a.quantile_percent == b.quantile_percent &&
         a.settle_factor == b.settle_factor && a.margin_percent == b.margin_percent &&
         a.whole_trials == b.whole_trials && (a.margin_percent == 0 || a.default_size == b.default_size);
}

std::string picks_of(const replay::Trace& t, const replay::Result& r) {
  std::string out;
  for (std::size_t si = 0; si < kSizeCount; ++si) {
    double share = 0;
    for (std::size_t b = 0; b < t.bodies.size(); ++b) share += r.picks[si][b];
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%.0f", si == 0 ? "" : "/", share * 100);
    out += cell;
  }
  return out;
}

// The replay checked against the program: for each input and output that
// bench/picks.py measured, the share of the program's own runs that settled
// on each size beside the share of the judgement's replayed looks.
bool check(const std::string& file, const Judgement& judgement, const std::vector<replay::Trace>& traces) {
  std::ifstream in(file);
  std::printf(
      "\nThe replay checked against the program (%s): the share of the program's own runs (bench/picks.py, "
      "mean read size from /proc/PID/io) that settled on 128/256/512/1024 KiB in %%, beside the share of the "
      "looks in the replay of %s (%u seeds), and the largest difference of one size's shares:\n\n"
      "| input | output | runs | program | replay | largest difference |\n|---|---|---:|---|---|---:|\n",
      traces[0].cpu.c_str(), name_of(judgement).c_str(), kSeeds);
  double worst = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, input, output;
    double counts[kSizeCount] = {};
    f >> key >> input >> output;
    for (double& c : counts) f >> c;
    if (key != "picks" || !f) {
      std::fprintf(stderr, "%s: not a line of picks: %s\n", file.c_str(), line.c_str());
      return false;
    }
    const std::string at = output == "tmpfs" ? "tmpfs file" : output;
    const auto t = std::find_if(traces.begin(), traces.end(),
                                [&](const replay::Trace& t) { return t.input == input && where(t.output) == at; });
    if (t == traces.end()) continue;
    double runs = 0;
    for (const double c : counts) runs += c;
    const replay::Result r = replay::run(*t, judgement, kSeeds);
    std::string program, replayed;
    double most = 0;
    for (std::size_t si = 0; si < kSizeCount; ++si) {
      double share = 0;
      for (std::size_t b = 0; b < t->bodies.size(); ++b) share += r.picks[si][b];
      most = std::max(most, std::abs(share - counts[si] / runs));
      char cell[16];
      std::snprintf(cell, sizeof cell, "%s%.0f", si == 0 ? "" : "/", counts[si] / runs * 100);
      program += cell;
    }
    worst = std::max(worst, most);
    std::printf("| %s | %s | %.0f | %s | %s | %.2f |\n", input.c_str(), at.c_str(), runs, program.c_str(),
                picks_of(*t, r).c_str(), most);
  }
  std::printf("\nThe largest difference: %.2f.\n", worst);
  return true;
}

// Whether a trace counts in the field. A block written to a disk file costs
// what writeback is doing when it is written, which no pass at one size
// stands for at another, so the disk is judged end to end (scripts/bench)
// instead; the report shows what its traces say, apart.
bool in_field(const replay::Trace& t) { return where(t.output) != "disk file"; }

// Each trace's fixed sizes with their best body, × cat, and its noise floor;
// the floors, in the order of the traces.
std::vector<double> fixed_table(const std::vector<replay::Trace>& traces) {
  std::printf("%s cat ms |", head_cells().c_str());
  for (const std::size_t s : kBlockSizes) std::printf(" %zu KiB |", s / 1024);
  std::printf(" best | noise floor |\n%s---:|---:|---:|---:|---:|---|---:|\n", rule_cells().c_str());
  std::vector<double> floors(traces.size());
  on_every_core(traces.size(), [&](std::size_t k) { floors[k] = noise_floor(traces[k]); });
  for (std::size_t k = 0; k < traces.size(); ++k) {
    const auto& t = traces[k];
    const double cat = replay::cat_ns(t);
    std::printf("| %s | %.0f |", cells(t).c_str(), cat / 1e6);
    double best = 0;
    std::string best_name;
    for (std::size_t si = 0; si < kSizeCount; ++si) {
      double least = 0;
      for (std::size_t b = 0; b < t.bodies.size(); ++b) {
        const double ns = replay::fixed_ns(t, si, b);
        if (b == 0 || ns < least) least = ns;
        if ((si == 0 && b == 0) || ns < best) {
          best = ns;
          best_name = std::to_string(kBlockSizes[si] / 1024) + " KiB " + t.bodies[b];
        }
      }
      std::printf(" %.3f |", least / cat);
    }
    std::printf(" %s | %.4f |\n", best_name.c_str(), floors[k]);
  }
  return floors;
}

// Each fixed size and body as a judgement that never looks: the least
// worst and the least mean regret of any over the traces, and which.
struct FixedBest {
  double worst = 1e9, mean = 1e9;
  std::string worst_name, mean_name;
};

FixedBest least_fixed(const std::vector<replay::Trace>& traces) {
  FixedBest out;
  // Every body of any trace, by name: on a CPU that does not run it, the
  // fixed body is the last that CPU has, as the program would fall back.
  std::vector<std::string> names;
  for (const auto& t : traces) {
    for (const auto& b : t.bodies) {
      if (std::find(names.begin(), names.end(), b) == names.end()) names.push_back(b);
    }
  }
  for (std::size_t si = 0; si < kSizeCount; ++si) {
    for (const std::string& body : names) {
      double worst = 0, mean = 0;
      for (const auto& t : traces) {
        double best = 1e300;
        for (std::size_t sj = 0; sj < kSizeCount; ++sj) {
          for (std::size_t bj = 0; bj < t.bodies.size(); ++bj) best = std::min(best, replay::fixed_ns(t, sj, bj));
        }
        const std::size_t b =
            static_cast<std::size_t>(std::find(t.bodies.begin(), t.bodies.end() - 1, body) - t.bodies.begin());
        const double r = (replay::fixed_ns(t, si, b) - best) / replay::cat_ns(t);
        worst = std::max(worst, r);
        mean += r / static_cast<double>(traces.size());
      }
      const std::string name = std::to_string(kBlockSizes[si] / 1024) + " KiB " + body;
      if (worst < out.worst) {
        out.worst = worst;
        out.worst_name = name;
      }
      if (mean < out.mean) {
        out.mean = mean;
        out.mean_name = name;
      }
    }
  }
  return out;
}

// What the traces left out of the field say: their fixed sizes, and the
// least worst regret on them of any fixed size and body, of any judgement
// of the field, and of the shipped one.
void left_out(const std::vector<replay::Trace>& out) {
  std::printf(
      "\nLeft out of the field: %zu disk-file trace%s. A block written to a disk file costs what writeback "
      "is doing when it is written, which a pass at one size does not tell for another, so the disk is "
      "judged end to end (scripts/bench) instead. What those traces say, × cat:\n\n",
      out.size(), out.size() == 1 ? "" : "s");
  fixed_table(out);
  double least = 1e300, shipped = 0;
  std::string least_name;
  const auto candidates = field();
  std::vector<double> worsts(candidates.size());
  on_every_core(candidates.size(), [&](std::size_t i) {
    for (const auto& t : out) worsts[i] = std::max(worsts[i], replay::run(t, candidates[i].judgement, kSeeds).regret);
  });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const double worst = worsts[i];
    if (worst < least) {
      least = worst;
      least_name = c.name;
    }
    if (same(c.judgement, spacequote::kJudgement)) shipped = worst;
  }
  const FixedBest fixed = least_fixed(out);
  std::printf(
      "\nOn them the least worst regret of a fixed size and body is %.4f (%s); of any judgement of the field "
      "%.4f (%s); of the shipped one %.4f.\n",
      fixed.worst, fixed.worst_name.c_str(), least, least_name.c_str(), shipped);
}

// What a look's blocks cost against the passes, for each trace with looks:
// the median over its looks' blocks of each block's cost over the passes'
// median cost of the same stretch at the same size and body, by size and
// by where the block stands in its process.
void look_costs(const std::vector<replay::Trace>& traces) {
  std::printf(
      "What a look sees that single-size passes do not (%s): each block the looks timed, over the passes' median "
      "cost of the same stretch at the same size and body, the median of those ratios: the first block ever timed "
      "at the size in the process / the first straight after another size / one after the same size (the first "
      "block, read before the look, counts for 128 KiB):\n\n| input | output | looks |",
      traces[0].cpu.c_str());
  for (const std::size_t s : kBlockSizes) std::printf(" %zu KiB |", s / 1024);
  std::printf("\n|---|---|---:|---:|---:|---:|---:|\n");
  for (const auto& t : traces) {
    if (t.looks.empty()) continue;
    const replay::LookScales scales = replay::look_scales(t);
    std::printf("| %s | %s | %zu |", t.input.c_str(), where(t.output).c_str(), t.looks.size());
    for (const auto& by_place : scales) {
      std::string cell;
      for (const auto& ratios : by_place) {
        std::vector<double> v = ratios;
        std::sort(v.begin(), v.end());
        char text[16] = "–";
        if (!v.empty()) {
          const std::size_t n = v.size();
          std::snprintf(text, sizeof text, "%.2f", n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
        }
        cell += (cell.empty() ? " " : " / ") + std::string(text);
      }
      std::printf("%s |", cell.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<replay::Trace> traces, outside;
  std::string picks_file;
  const Judgement* judged_by = &spacequote::kJudgement;
  bool check_only = false, look_costs_only = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string arg = argv[first];
    if (arg == "--picks" && first + 1 < argc) {
      picks_file = argv[++first];
    } else if (arg == "--judged-by" && first + 1 < argc && judgement_named(argv[first + 1]) != nullptr) {
      judged_by = judgement_named(argv[++first]);
    } else if (arg == "--check-only") {
      check_only = true;
    } else if (arg == "--look-costs") {
      look_costs_only = true;
    } else {
      first = argc;
      break;
    }
  }
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i]);
    replay::Trace t;
    std::string error;
    if (!replay::parse(in, t, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      return 2;
    }
    // Traces of single-size passes only, beside traces of the same input
    // and output with looks, are told apart in every table.
    if (!check_only && std::string(argv[i]).find("/passes-only/") != std::string::npos) t.input += " (passes only)";
    (check_only || look_costs_only || in_field(t) ? traces : outside).push_back(std::move(t));
  }
  if (traces.empty() && !outside.empty()) {
    std::fprintf(stderr, "replay_blocks: every trace is of a disk file, and none counts in the field\n");
    return 2;
  }
  if (traces.empty() || (check_only && picks_file.empty())) {
    std::fprintf(stderr,
                 "usage: replay_blocks [--picks PICKS [--judged-by "
                 "shipped|16-rounds-of-blocks|16-rounds-whole-trials|warm-up|warm-up-4-rounds|0.5.0|0.4.0] "
                 "[--check-only]] "
                 "TRACE...\n       replay_blocks --look-costs TRACE...\n");
    return 2;
  }
  if (look_costs_only) {
    look_costs(traces);
    return 0;
  }
  // Only the program's picks beside the replay's.
  if (check_only) return check(picks_file, *judged_by, traces) ? 0 : 2;

  std::vector<const replay::Trace*> by_cpu;
  for (const auto& t : traces) {
    if (std::none_of(by_cpu.begin(), by_cpu.end(), [&](const replay::Trace* u) { return u->cpu == t.cpu; })) {
      by_cpu.push_back(&t);
    }
  }
  g_many_cpus = by_cpu.size() > 1;
  std::printf("Traces recorded on ");
  for (const replay::Trace* t : by_cpu) {
    const auto n = std::count_if(traces.begin(), traces.end(), [&](const replay::Trace& u) { return u.cpu == t->cpu; });
    std::printf("%s%s (%td in the field, %u passes each, bodies", t == by_cpu[0] ? "" : "; ", t->cpu.c_str(), n,
                t->passes());
    for (const auto& b : t->bodies) std::printf(" %s", b.c_str());
    std::printf(")");
  }
  std::printf(
      "; %zu in the field.\n\nWhat each fixed size costs, with its best body, × cat (the median of each block "
      "over all passes, summed, over cat's median), and the noise floor: what the fixed size and body that is "
      "best on a resample of the passes costs over the best on all of them, × cat, the mean of %u "
      "resamples (what the recording's own noise leaves of any regret):\n\n",
      traces.size(), kResamples);
  const std::vector<double> floors = fixed_table(traces);
  if (!outside.empty()) left_out(outside);
  if (!picks_file.empty() && !check(picks_file, *judged_by, traces)) return 2;

  const FixedBest fixed = least_fixed(traces);
  const double fixed_worst = fixed.worst, fixed_mean = fixed.mean;
  std::printf(
      "\nThe fixed size and body with the least worst regret over these traces: %s, %.4f; with the least "
      "mean: %s, %.4f.\n",
      fixed.worst_name.c_str(), fixed_worst, fixed.mean_name.c_str(), fixed_mean);

  struct Row {
    Candidate c;
    double worst = 0, mean = 0, worst_off = 0, long_worst = 0, long_off = 0;
    // Traces whose regret, as recorded or over the long run, is over their
    // noise floor + 0.02.
    unsigned over_floor = 0;
    double most_over = 0;
    std::vector<replay::Result> per_trace, per_trace_long;
    double both() const { return std::max(worst, long_worst); }
  };
  const auto candidates = field();
  std::vector<Row> rows(candidates.size());
  // Candidates replayed side by side: each alone is deterministic.
  on_every_core(candidates.size(), [&](std::size_t i) {
    Row& row = rows[i];
    row.c = candidates[i];
    for (const auto& t : traces) {
      const replay::Result r = replay::run(t, row.c.judgement, kSeeds);
      const replay::Result l = replay::run(t, row.c.judgement, kLongSeeds, kLongRun);
      const double floor = floors[row.per_trace.size()];
      const double regret = std::max(r.regret, l.regret);
      if (regret > floor + 0.02) ++row.over_floor;
      row.most_over = std::max(row.most_over, regret - floor - 0.02);
      row.worst = std::max(row.worst, r.regret);
      row.mean += r.regret / static_cast<double>(traces.size());
      row.worst_off = std::max(row.worst_off, r.off_best);
      row.long_worst = std::max(row.long_worst, l.regret);
      row.long_off = std::max(row.long_off, l.off_best);
      row.per_trace.push_back(r);
      row.per_trace_long.push_back(l);
    }
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.both() < b.both(); });

  std::printf(
      "\nEvery judgement replayed (%u seeds over the input as recorded; %u over %llu GiB of it over and "
      "over), by worst-case expected regret, the greater of the two: what its blocks cost over the best fixed "
      "size and body, as a share of cat's time, the worst and the mean over the traces, and the share of "
      "bytes its looks spent off the size and body they settled on; a trace is over its floor when either "
      "regret is:\n\n",
      kSeeds, kLongSeeds, static_cast<unsigned long long>(kLongRun >> 30));
  std::printf(
      "| judgement | worst regret | mean regret | traces over floor + 0.02 (most over) | worst off-best bytes | "
      "long run: worst regret | long run: worst off-best bytes |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    const bool shipped = same(r.c.judgement, spacequote::kJudgement);
    std::printf("| %s%s | %.4f | %.4f | %u (%.4f) | %.3f | %.4f | %.3f |\n", r.c.name.c_str(),
                shipped ? " (shipped)" : "", r.worst, r.mean, r.over_floor, std::max(0.0, r.most_over), r.worst_off,
                r.long_worst, r.long_off);
  }
  for (const Row& r : rows) {
    if (!same(r.c.judgement, spacequote::kJudgement)) continue;
    std::printf(
        "\nThe shipped judgement against the targets: every trace at most its noise floor + 0.02, as recorded "
        "and over the long run: %s (%u of %zu traces over, by at most %.4f); mean regret at most 0.03: %s "
        "(%.4f); worst and mean below every fixed size and body's (%.4f, %.4f): %s.\n",
        r.over_floor == 0 ? "met" : "not met", r.over_floor, traces.size(), std::max(0.0, r.most_over),
        r.mean <= 0.03 ? "met" : "not met", r.mean, fixed_worst, fixed_mean,
        r.worst < fixed_worst && r.mean < fixed_mean ? "met" : "not met");
    for (std::size_t k = 0; k < traces.size(); ++k) {
      const double regret = std::max(r.per_trace[k].regret, r.per_trace_long[k].regret);
      if (regret > floors[k] + 0.02) {
        std::printf("- %s, %s to %s: regret %.4f (as recorded %.4f, long run %.4f), noise floor %.4f: over by %.4f\n",
                    traces[k].cpu.c_str(), traces[k].input.c_str(), where(traces[k].output).c_str(), regret,
                    r.per_trace[k].regret, r.per_trace_long[k].regret, floors[k], regret - floors[k] - 0.02);
      }
    }
  }

  const Judgement before = kWarmUp;
  // The shipped judgement, the one before it, and the three least worst
  // that differ in more than how long they settle.
  std::vector<Judgement> shown;
  for (const Row& r : rows) {
    const bool shipped = same(r.c.judgement, spacequote::kJudgement);
    const bool listed = std::any_of(shown.begin(), shown.end(), [&](Judgement j) {
      j.settle_factor = r.c.judgement.settle_factor;
      return same(j, r.c.judgement);
    });
    if (!shipped && !same(r.c.judgement, before) && (listed || shown.size() >= 3)) continue;
    shown.push_back(r.c.judgement);
    std::printf(
        "\n%s%s, each trace: expected regret with its 95%% interval over %u resamples of the passes, "
        "the looks' picks of 128/256/512/1024 KiB in %%, and the regret over the long run:\n\n",
        r.c.name.c_str(), shipped ? " (shipped)" : "", kResamples);
    std::printf(
        "%s best fixed | regret | 95%% interval | picks | off-best bytes | long run | noise floor |\n"
        "%s---|---:|---:|---|---:|---:|---:|\n",
        head_cells().c_str(), rule_cells().c_str());
    std::vector<std::pair<double, double>> intervals(traces.size());
    on_every_core(traces.size(), [&](std::size_t k) { intervals[k] = interval(traces[k], r.c.judgement); });
    for (std::size_t k = 0; k < traces.size(); ++k) {
      const auto& t = traces[k];
      const auto& res = r.per_trace[k];
      const auto [low, high] = intervals[k];
      std::printf("| %s | %zu KiB %s | %.4f | %.4f–%.4f | %s | %.3f | %.4f | %.4f |\n", cells(t).c_str(),
                  res.best_size / 1024, t.bodies[res.best_body].c_str(), res.regret, low, high,
                  picks_of(t, res).c_str(), res.off_best, r.per_trace_long[k].regret, floors[k]);
    }
  }
  return 0;
}
