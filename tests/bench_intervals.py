# SPDX-License-Identifier: MIT
"""The benchmark's interval arithmetic and its judgement of the machine, on
synthetic rounds whose truth is known (bench/rounds.py, bench/run.py).

    python3 tests/bench_intervals.py SOURCE_DIR

Exit status 1 names each check that failed.
"""
import math
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent) / "bench"))
import rounds  # noqa: E402
import run  # noqa: E402

faults = []


def expect(ok, what):
    if not ok:
        faults.append(what)


def coverage_of_the_median():
    """Samples of 41 rounds from a skewed distribution with median 1: the
    95% interval holds 1 in about 95% of samples, and its half-width
    shrinks as the square root of the rounds."""
    rng = random.Random(1)
    for n, trials in ((41, 160), (161, 60)):
        held, widths = 0, []
        for _ in range(trials):
            values = [math.exp(rng.gauss(0, 0.1)) * (1.3 if rng.random() < 0.1 else 1.0) for _ in range(n)]
            # The slow tenth of rounds moves the median up: correct for it.
            truth = 1.0 * _median_shift()
            _, low, high = rounds.median_interval(values, resamples=1000, seed=rng.randrange(1 << 30))
            held += low <= truth <= high
            widths.append((high - low) / 2)
        share = held / trials
        expect(0.90 <= share <= 0.995, f"median_interval, {n} rounds: held the median in {share:.2f} of samples")
        yield n, sorted(widths)[len(widths) // 2]


_SHIFT = None


def _median_shift():
    """The median of the mixture above, by a large sample."""
    global _SHIFT
    if _SHIFT is None:
        rng = random.Random(2)
        big = sorted(math.exp(rng.gauss(0, 0.1)) * (1.3 if rng.random() < 0.1 else 1.0) for _ in range(200001))
        _SHIFT = big[len(big) // 2]
    return _SHIFT


def held_out_cancels_the_round():
    """Rounds that share a slow moment (every command in a round 0.6 to 1.8
    × slower together), each command with its own 3% noise: the per-round
    ratio cancels the moment, so 100 rounds resolve shipped ÷ best fixed to
    well under 0.03, hold its truth, and pick the truly best fixed size."""
    rng = random.Random(3)
    cost = {"cat": 1.0, "spacequote": 0.90, "fixed 128 KiB": 1.10, "fixed 256 KiB": 1.00, "fixed 512 KiB": 0.95,
            "fixed 1024 KiB": 0.93}
    truth = cost["spacequote"] / cost["fixed 1024 KiB"]
    held = right_pick = 0
    trials = 30
    for _ in range(trials):
        ratios = {t: [] for t in cost}
        for _ in range(100):
            moment = math.exp(rng.gauss(0, 0.3))
            times = {t: c * moment * math.exp(rng.gauss(0, 0.03)) for t, c in cost.items()}
            for t in cost:
                ratios[t].append(times[t] / times["cat"])
        fixed = {t: r for t, r in ratios.items() if t.startswith("fixed")}
        best, (_, low, high) = run.held_out(ratios["spacequote"], fixed)
        right_pick += best == "fixed 1024 KiB"
        held += low <= truth <= high
        expect((high - low) / 2 < 0.02, f"held_out: half-width {(high - low) / 2:.3f} over 100 rounds of 3% noise")
    expect(right_pick >= trials * 0.9, f"held_out picked the best fixed size in {right_pick} of {trials}")
    expect(held >= trials * 0.88, f"held_out's interval held the truth in {held} of {trials}")


def stopping_when_resolved():
    """rounds() stops at the first multiple of check_every at which enough()
    holds, and runs every round otherwise."""
    commands = {"cat": {"argv": ["true"]}, "other": {"argv": ["true"]}}
    seen = []
    stopped = rounds.rounds(commands, 30, "cat", warmup=0, enough=lambda f: seen.append(len(f["cat"].ratios)) or
                            len(f["cat"].ratios) >= 20, check_every=10)
    expect(len(stopped["cat"].ratios) == 20 and seen == [10, 20], f"stopped after {len(stopped['cat'].ratios)} "
           f"rounds, asked at {seen}")
    full = rounds.rounds(commands, 12, "cat", warmup=0, enough=lambda f: False, check_every=5)
    expect(len(full["other"].ratios) == 12, f"ran {len(full['other'].ratios)} of 12 rounds")
    # A row given more time later goes on from its rounds: all of them
    # judged, and the checks at multiples of check_every of the whole.
    state, seen = {}, []
    rounds.rounds(commands, 15, "cat", warmup=0, state=state)
    more = rounds.rounds(commands, 30, "cat", warmup=0, state=state, check_every=10,
                         enough=lambda f: seen.append(len(f["cat"].ratios)) or len(f["cat"].ratios) >= 30)
    expect(len(more["cat"].ratios) == 30 and seen == [20, 30], f"went on to {len(more['cat'].ratios)} rounds, "
           f"asked at {seen}")


def resolving():
    """A row is resolved once its held-out interval is narrow enough, and
    never on fewer than NULL_MIN_ROUNDS rounds, however narrow."""
    rng = random.Random(4)
    rows = [  # rounds, each run's own noise, resolved
        (run.NULL_MIN_ROUNDS - 10, 0.001, False),
        (run.NULL_MIN_ROUNDS, 0.001, True),
        (run.NULL_MIN_ROUNDS, 0.3, False),
    ]
    for n, noise, want in rows:
        cost = {"cat": 1.0, "spacequote": 0.9, "fixed 512 KiB": 0.95, "fixed 1024 KiB": 0.93}
        ratios = {t: [c * math.exp(rng.gauss(0, noise)) for _ in range(n)] for t, c in cost.items()}
        figures = {t: rounds.Figures(1, 1, 1, 1, 1, r) for t, r in ratios.items()}
        expect(run.resolved(figures) is want, f"resolved() on {n} rounds of noise {noise}: {not want}")


def judging_the_machine():
    """Quiet when the load says so, however widely cat's rounds spread
    (shown, not judged), and never without having watched."""
    rows = [  # loads, cat's spread by row, quiet
        ([0.4, 1.1, 1.6], {"text": 0.04, "dense": 0.06}, True),
        ([0.4, 3.5, 1.6], {"text": 0.04}, False),
        ([0.4, 2.1], {"text": 0.04}, False),
        ([0.4, 1.1], {"text": 0.04, "dense": 0.25}, True),
        ([], {"text": 0.04}, False),
        ([0.4], {}, False),
    ]
    for loads, spread, quiet in rows:
        m = run.Machine()
        m.loads, m.cat_spread = loads, spread
        got = m.judge()
        expect(got["quiet"] is quiet, f"Machine.judge({loads}, {spread}) said quiet={got['quiet']}: {got['why']}")
    expect(rounds.spread([1.0]) == float("inf"), "spread of one round is not unknown")
    expect(abs(rounds.spread([1.0] * 9 + [2.0]) - 0.1) < 1e-9, f"spread {rounds.spread([1.0] * 9 + [2.0])}")


def rendering():
    """The saved quiet run rendered into a copy of the tree: without
    --write nothing of the tree changes; with it the README's paragraph is
    written, and in its bullets brackets hold 95% intervals of the rows
    alone (the slow tools' few rounds stand in parentheses)."""
    import contextlib
    import io
    import json
    import re
    import shutil
    import tempfile
    saved = Path(run.ROOT) / "bench" / "results" / "results.json"
    results = json.loads(saved.read_text())
    if not run.quiet(results):
        faults.append(f"{saved}: not a quiet run, which this check renders")
        return
    kept = run.ROOT, run.RESULTS, run.OWN_RESULTS
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for name in ("README.md", "docs/speed.md", "docs/design.md"):
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(Path(kept[0]) / name, root / name)
        before = {n: (root / n).read_text() for n in ("README.md", "docs/speed.md", "docs/design.md")}
        run.ROOT, run.RESULTS, run.OWN_RESULTS = root, root / "bench" / "results", root / "build" / "bench-results"
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                run.render(results, draw_chart=False, write=False)
                for name, text in before.items():
                    expect((root / name).read_text() == text, f"render without --write changed {name}")
                run.render(results, draw_chart=False, write=True)
        finally:
            run.ROOT, run.RESULTS, run.OWN_RESULTS = kept
        readme = (root / "README.md").read_text()
    intervals = {(round(r["interval"][0], 2), round(r["interval"][1], 2)) for r in results["rows"]} | \
        {(round(r["interval"][0]), round(r["interval"][1])) for r in results["rows"]}
    paragraph = readme.split("<!-- bench:start -->")[1].split("<!-- bench:end -->")[0]
    # What brackets hold, said once: the 95% interval.
    for m in re.finditer(r"in brackets", paragraph):
        expect("95% interval" in paragraph[max(0, m.start() - 40):m.start()],
               f"README: brackets said to hold something else: ...{paragraph[max(0, m.start() - 60):m.end()]}")
    for bullet in (line for line in paragraph.splitlines() if line.startswith("- ")):
        for low, high in re.findall(r"\[(\d+(?:\.\d+)?), (\d+(?:\.\d+)?)\]", bullet):
            pair = (float(low), float(high)) if "." in low else (int(low), int(high))
            expect(pair in intervals, f"README bullet: [{low}, {high}] is no row's 95% interval: {bullet[:80]}...")


def main():
    widths = dict(coverage_of_the_median())
    # A quarter of the half-width at four times the rounds, near enough.
    expect(0.35 < widths[161] / widths[41] < 0.65, f"half-widths {widths} do not shrink as 1/sqrt(rounds)")
    held_out_cancels_the_round()
    stopping_when_resolved()
    resolving()
    judging_the_machine()
    rendering()
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"ok: intervals and the machine's judgement; median half-widths by rounds {widths}")


if __name__ == "__main__":
    main()
