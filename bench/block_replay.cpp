// SPDX-License-Identifier: MIT
#include "block_replay.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>

namespace spacequote::replay {

namespace {

// A size that is not in kBlockSizes gives the table's length; parse() compares the result with
// kSizeCount to refuse such sizes, and later callers use it as an index unchecked.
std::size_t size_index(std::size_t size) {
  return static_cast<std::size_t>(std::find(std::begin(kBlockSizes), std::end(kBlockSizes), size) -
                                  std::begin(kBlockSizes));
}

// Takes its own copy because sorting reorders it. v must not be empty. An even count averages the
// middle two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What any stretch of the input costs at one size and body: the time
// before each block boundary, and a block's time spread evenly over its
// bytes. Past the end it wraps around to the start, as a longer input of
// the same file over and over would.
class Field {
 public:
  Field() = default;
  // Running sums, so that any stretch costs two or three lookups: blocks of 8, 8 and 4 ns give
  // before_ = {0, 8, 16, 20}.
  Field(const std::vector<double>& block_ns, std::size_t size, std::uint64_t bytes) : size_(size), bytes_(bytes) {
    before_.reserve(block_ns.size() + 1);
    before_.push_back(0);
    for (const double ns : block_ns) before_.push_back(before_.back() + ns);
  }

  // Cost up to the stretch's end, plus a whole input for each wrap, less the cost up to its start.
  // With 10 bytes in blocks of 4 costing 8, 8 and 4 ns, cost(8, 4) wraps once: until(2) +
  // until(10) - until(8) = 4 + 20 - 16 = 8.
  double cost(std::uint64_t pos, std::uint64_t n) const {
    const std::uint64_t start = pos % bytes_;
    const std::uint64_t wraps = (start + n) / bytes_;
    return until(start + n - wraps * bytes_) + static_cast<double>(wraps) * until(bytes_) - until(start);
  }

 private:
  double until(std::uint64_t x) const {
    const std::uint64_t k = x / size_;
    // Reached when x is the very end of an input that is a whole number of blocks: there is no
    // next boundary to interpolate towards.
    if (k + 1 >= before_.size()) return before_.back();
    // The last block may be short, and its time is spread over the bytes it really has.
    const std::uint64_t len = std::min<std::uint64_t>(size_, bytes_ - k * size_);
    return before_[k] + (before_[k + 1] - before_[k]) * static_cast<double>(x - k * size_) / static_cast<double>(len);
  }

  // Nonzero defaults keep the divisions defined, but before_ starts empty, so a default Field has
  // to be assigned over before cost() is called.
  std::size_t size_ = 1;
  std::uint64_t bytes_ = 1;
  std::vector<double> before_;
};

// Each block's median over some passes.
std::vector<double> medians(const std::vector<std::vector<std::uint64_t>>& by_pass,
                            const std::vector<unsigned>& passes) {
  std::vector<double> out(by_pass[0].size());
  std::vector<double> v(passes.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // A pass listed twice in passes counts twice towards the median, which is what makes
    // resampling work.
    for (std::size_t i = 0; i < passes.size(); ++i) v[i] = static_cast<double>(by_pass[passes[i]][k]);
    out[k] = median(v);
  }
  return out;
}

std::vector<double> as_double(const std::vector<std::uint64_t>& ns) { return {ns.begin(), ns.end()}; }

// The place of each block the trace's looks timed, and its cost over what
// `charged` says the same stretch costs at the same size and body.
LookScales scales(const Trace& t, const std::vector<Field>& charged, std::size_t nbodies) {
  LookScales scale;
  for (const auto& look : t.looks) {
    // Sizes by index 0, 1, 1, 0 are therefore placed as kAfterSame, kFirstEver, kAfterSame,
    // kAfterAnother.
    bool seen[kSizeCount] = {true};  // the first block, before the look
    std::size_t before = 0;
    for (const Trace::Timed& b : look) {
      const std::size_t si = size_index(b.size);
      const Place place = !seen[si] ? kFirstEver : before != si ? kAfterAnother : kAfterSame;
      seen[si] = true;
      before = si;
      const double passes_ns = charged[si * nbodies + std::min(b.body, nbodies - 1)].cost(b.offset, b.size);
      // A stretch with no recorded cost gives no ratio, which avoids dividing by zero.
      if (passes_ns > 0) scale[si][place].push_back(static_cast<double>(b.ns) / passes_ns);
    }
  }
  return scale;
}

constexpr unsigned kMaxPasses = 64;

}  // namespace

bool parse(std::istream& in, Trace& t, std::string& error) {
  std::string line;
  if (!std::getline(in, line) || line != "spacequote-blocks 1") {
    error = "not a block trace";
    return false;
  }
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    if (key == "cpu") {
      std::getline(f >> std::ws, t.cpu);
    } else if (key == "input") {
      f >> t.input >> t.bytes;
    } else if (key == "output") {
      f >> t.output;
    } else if (key == "bodies") {
      // Run and look lines name a body by its position here, so this line has to come before them.
      for (std::string b; f >> b;) t.bodies.push_back(b);
    } else if (key == "cat") {
      unsigned pass = 0;
      std::uint64_t ns = 0;
      f >> pass >> ns;
      // Checked before the resize, so a wild pass number cannot ask for a huge vector.
      if (pass >= kMaxPasses) {
        error = "too many passes";
        return false;
      }
      if (t.cat_ns.size() <= pass) t.cat_ns.resize(pass + 1);
      t.cat_ns[pass] = ns;
    } else if (key == "run") {
      unsigned pass = 0;
      std::size_t size = 0, body = 0;
      f >> pass >> size >> body;
      const std::size_t si = size_index(size);
      if (!f || si == kSizeCount || body >= t.bodies.size() || pass >= kMaxPasses) {
        error = "a run of another size, body or pass: " + line.substr(0, 40);
        return false;
      }
      auto& runs = t.runs[si];
      // Runs of a pass come in random order, so the lists grow as needed. Gaps stay empty, and the
      // checks after the loop refuse them.
      if (runs.size() < t.bodies.size()) runs.resize(t.bodies.size());
      if (runs[body].size() <= pass) runs[body].resize(pass + 1);
      auto& ns = runs[body][pass];
      for (std::uint64_t v; f >> v;) ns.push_back(v);
      // Rounded up for a short last block: 10000 bytes at 4096 need 3 times. The input line must
      // come first to set t.bytes, and a repeated run line fails here because its times are
      // appended to the earlier ones.
      if (ns.size() != (t.bytes + size - 1) / size) {
        error = "a run that does not cover the input: " + line.substr(0, 40);
        return false;
      }
    } else if (key == "look") {
      unsigned run = 0;
      std::size_t size = 0, body = 0;
      f >> run >> size >> body;
      auto& look = t.looks.emplace_back();
      for (std::string item; f >> item;) {
        Trace::Timed b{};
        char c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        int judged = 0;
        std::istringstream it(item);
        it >> b.size >> c1 >> b.body >> c2 >> b.offset >> c3 >> b.ns >> c4 >> judged;
        b.judged = judged == 1;
        // Only whole blocks inside the input pass, so a short block at its end is refused.
        if (!it || c1 != ':' || c2 != ':' || c3 != ':' || c4 != ':' || size_index(b.size) == kSizeCount ||
            b.body >= t.bodies.size() || b.offset + b.size > t.bytes) {
          error = "a look's block that is not one: " + item;
          return false;
        }
        look.push_back(b);
      }
      // After good items the stream stops at the end of the line. A leading number that does not
      // parse stops it earlier, or leaves the look empty.
      if (!f.eof() || look.empty()) {
        error = "a look without blocks";
        return false;
      }
    } else if (!key.empty()) {
      error = "unknown line: " + key;
      return false;
    }
  }
  if (t.bytes == 0 || t.bodies.empty() || t.passes() < 2) {
    error = "no input, bodies or two passes";
    return false;
  }
  // The replay indexes every size, body and pass without checking, so each must be present before
  // parse() returns true.
  for (const auto& runs : t.runs) {
    if (runs.size() != t.bodies.size()) {
      error = "a size without every body";
      return false;
    }
    for (const auto& by_pass : runs) {
      if (by_pass.size() != t.passes() ||
          std::any_of(by_pass.begin(), by_pass.end(), [](const auto& ns) { return ns.empty(); })) {
        error = "a size and body without every pass";
        return false;
      }
    }
  }
  return true;
}

LookScales look_scales(const Trace& t) {
  const std::size_t nbodies = std::min(t.bodies.size(), kMaxBodies);
  std::vector<Field> charged(kSizeCount * nbodies);
  for (std::size_t c = 0; c < charged.size(); ++c) {
    // c packs size and body as size * nbodies + body: with 3 bodies, c = 7 is size index 2 and
    // body 1.
    charged[c] = Field(medians(t.runs[c / nbodies][c % nbodies], all_passes(t)), kBlockSizes[c / nbodies], t.bytes);
  }
  return scales(t, charged, nbodies);
}

double cat_ns(const Trace& t) { return median(std::vector<double>(t.cat_ns.begin(), t.cat_ns.end())); }

std::vector<unsigned> all_passes(const Trace& t) {
  std::vector<unsigned> all(t.passes());
  for (unsigned p = 0; p < t.passes(); ++p) all[p] = p;
  return all;
}

// The parameter size_index hides the function of that name in here; it and body must be in range.
double fixed_ns(const Trace& t, std::size_t size_index, std::size_t body, std::vector<unsigned> passes) {
  if (passes.empty()) passes = all_passes(t);
  const auto m = medians(t.runs[size_index][body], passes);
  double sum = 0;
  for (const double v : m) sum += v;
  return sum;
}

// The costs are tabulated once, then each seed replays a fresh chooser over the whole length.
// Results are means over the seeds, so seeds must be at least 1.
Result run(const Trace& t, const Judgement& judgement, unsigned seeds, std::uint64_t bytes,
           std::vector<unsigned> passes) {
  const std::uint64_t total = bytes == 0 ? t.bytes : bytes;
  const std::size_t nbodies = std::min(t.bodies.size(), kMaxBodies);
  if (passes.empty()) passes = all_passes(t);
  // What the chooser is charged, and what it is told: each block's median
  // over the passes, and each pass's own costs.
  std::vector<Field> charged(kSizeCount * nbodies);
  std::vector<std::vector<Field>> drawn(kSizeCount * nbodies);
  Result result;
  std::size_t best = 0;
  for (std::size_t si = 0; si < kSizeCount; ++si) {
    for (std::size_t b = 0; b < nbodies; ++b) {
      const std::size_t c = si * nbodies + b;
      const auto& by_pass = t.runs[si][b];
      charged[c] = Field(medians(by_pass, passes), kBlockSizes[si], t.bytes);
      // Indexed by position in passes, not by pass number, so a repeated pass is drawn more often.
      for (const unsigned p : passes) drawn[c].emplace_back(as_double(by_pass[p]), kBlockSizes[si], t.bytes);
      // best starts at 0, which the first iteration fills before comparing. On a tie the earlier
      // size and body stays.
      if (charged[c].cost(0, total) < charged[best].cost(0, total)) best = c;
    }
  }
  // What each recorded first look told its chooser, by size and body, in
  // the order told.
  // Twice as many lists as sizes and bodies: after the same one, or
  // straight after another.
  std::vector<std::vector<std::vector<double>>> recorded;
  for (const auto& look : t.looks) {
    auto& told = recorded.emplace_back(2 * kSizeCount * nbodies);
    std::size_t before = SIZE_MAX;
    for (const Trace::Timed& b : look) {
      const std::size_t c = size_index(b.size) * nbodies + std::min(b.body, nbodies - 1);
      // List 2c holds blocks after the same size and body, 2c + 1 those after another. A look's
      // first block goes to the odd list, since before matches nothing yet.
      told[2 * c + (c != before ? 1 : 0)].push_back(static_cast<double>(b.ns));
      before = c;
    }
  }
  const LookScales scale = scales(t, charged, nbodies);
  result.best_size = kBlockSizes[best / nbodies];
  result.best_body = best % nbodies;
  const double fixed = charged[best].cost(0, total);
  // cat's time is scaled to the replayed length, so regret stays comparable when bytes differs
  // from the trace's own length.
  const double cat = cat_ns(t) * static_cast<double>(total) / static_cast<double>(t.bytes);

  std::uint64_t looks = 0;
  double regret_sum = 0, off_sum = 0;
  double picks[kSizeCount][kMaxBodies] = {};
  for (unsigned seed = 0; seed < seeds; ++seed) {
    // Seeding by number makes each replay repeatable.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> pick_pass(0, passes.size() - 1);
    BlockChooser chooser(0, judgement);
    double cost = 0;
    // Bytes of the look under way at each size and body, and of the
    // looks so far at any but their winner.
    std::vector<std::uint64_t> look(kSizeCount * nbodies);
    std::uint64_t off = 0;
    // All false, unlike in scales(): this loop replays the first block itself and marks its size
    // as seen.
    bool seen[kSizeCount] = {};
    std::size_t before = kSizeCount;
    // The first look is told what one recorded look's blocks cost, as far
    // as that look timed as many at each size and body.
    const std::vector<std::vector<double>>* told = recorded.empty() ? nullptr : &recorded[seed % recorded.size()];
    std::vector<std::size_t> next(2 * kSizeCount * nbodies);
    std::size_t last = SIZE_MAX;  // the size and body of the block before
    for (std::uint64_t pos = 0; pos < total;) {
      // The chooser's state is read before record(), which can change the choice or end the look.
      const std::size_t size = chooser.block_size();
      const std::size_t si = size_index(size);
      const std::size_t c = si * nbodies + chooser.body();
      const bool timed = chooser.timing();
      const bool looking = chooser.looking();
      const std::uint64_t got = std::min<std::uint64_t>(size, total - pos);
      // Charged whether timed or not, and from the medians rather than from what the chooser is
      // told, so a lucky draw cannot make a pick look cheap.
      cost += charged[c].cost(pos, got);
      double ns = 0;
      const std::size_t k = 2 * c + (c != last ? 1 : 0);
      last = c;
      if (timed && told != nullptr && next[k] < (*told)[k].size()) {
        // Recorded look blocks are whole, so a short last block is told its share by length.
        ns = (*told)[k][next[k]++] * static_cast<double>(got) / static_cast<double>(size);
      } else if (timed) {
        // A new pass is drawn for every timed block. With no recorded blocks for its size and
        // place, the cost goes unscaled.
        ns = drawn[c][pick_pass(rng)].cost(pos, got);
        const Place place = !seen[si] ? kFirstEver : before != si ? kAfterAnother : kAfterSame;
        if (!scale[si][place].empty()) {
          ns *= scale[si][place][std::uniform_int_distribution<std::size_t>(0, scale[si][place].size() - 1)(rng)];
        }
      }
      seen[si] = true;
      before = si;
      if (chooser.record(static_cast<std::size_t>(got), static_cast<std::uint64_t>(ns + 0.5))) {
        chooser.compare_bodies(nbodies);
      }
      // Uses the state from before record(), so the block that ends a look still counts as part of
      // it.
      if (looking) look[c] += got;
      if (looking && !chooser.looking()) {
        // The look is over: settled, or cut short by the end of the input.
        // Later looks are not a fresh process's first.
        told = nullptr;
        const std::size_t winner = size_index(chooser.block_size()) * nbodies + chooser.body();
        // A short block can only be the input's last, so a look it ends did not settle.
        const bool settled = got == size;
        for (std::size_t i = 0; i < look.size(); ++i) {
          // With 300 bytes at the winner and 500 elsewhere, a settled look adds 500 and one cut
          // short adds 800.
          if (!settled || i != winner) off += look[i];
        }
        std::fill(look.begin(), look.end(), 0);
        if (settled) {
          ++looks;
          picks[winner / nbodies][winner % nbodies] += 1;
        }
      }
      pos += got;
    }
    // A look still under way when the input runs out has no winner, so all its bytes count as off.
    for (const std::uint64_t bytes_left : look) off += bytes_left;
    // A cost of 110 against a best fixed 100, with cat at 50, is a regret of 0.2.
    regret_sum += (cost - fixed) / cat;
    off_sum += static_cast<double>(off) / static_cast<double>(total);
  }
  result.regret = regret_sum / seeds;
  result.off_best = off_sum / seeds;
  for (std::size_t si = 0; si < kSizeCount; ++si) {
    for (std::size_t b = 0; b < nbodies; ++b) {
      // Divided by settled looks over all seeds, not by seeds, so the shares add up to 1 unless no
      // look settled.
      result.picks[si][b] = looks == 0 ? 0 : picks[si][b] / static_cast<double>(looks);
    }
  }
  return result;
}

}  // namespace spacequote::replay
