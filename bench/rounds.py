# SPDX-License-Identifier: MIT
"""Times commands in shuffled interleaved rounds.

Every round runs every command once, in a new random order, so that a slow
moment of a shared machine falls on one round of all commands rather than
on all runs of one. Each command's time in a round is divided by the
reference command's time in the same round; the figure reported is the
median of those per-round ratios.

As a script, compares programs used as filters on one input file:
    python3 bench/rounds.py [--rounds N] [--out DEST] INPUT NAME=PROGRAM...
DEST is /dev/null (default), a path to a file (truncated before each run),
"pipe" for `cat INPUT | PROGRAM | cat`, or "pipe out" for `PROGRAM < INPUT | cat`.
The first NAME is the reference.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time


# What the last run_once cost in CPU time (user + system, of the command and
# everything it waited for), beside the wall time it returns.
last_cpu = 0.0


def run_once(argv=None, shell=None, stdin=None, stdout=None):
    """Wall time of one run, in seconds; a failed run stops the benchmark."""
    global last_cpu
    fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
    fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        child = subprocess.Popen(argv if argv else shell, shell=shell is not None, stdin=fin, stdout=fout)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    finally:
        for f in (fin, fout):
            if f is not subprocess.DEVNULL:
                f.close()
    if child.returncode != 0:
        sys.exit(f"benchmark command failed with status {child.returncode}: {argv or shell}")
    last_cpu = usage.ru_utime + usage.ru_stime
    return elapsed


def rounds(commands, count, reference, warmup=1, log=None, enough=None, check_every=10, deadline=None,
           before_round=None, state=None):
    """commands: {name: dict of run_once arguments}. Runs at most `count`
    rounds; with `enough`, stops after any multiple of `check_every` rounds
    at which enough({name: Figures so far}) is true, or once past
    `deadline` (time.monotonic()). before_round() is called before each
    round (to watch the machine). state: a dict that keeps the rounds run,
    so that a later call with it goes on from them (without warming up
    again) and judges them all. Returns {name: Figures}."""
    names = list(commands)
    state = {} if state is None else state
    if "times" not in state:
        for _ in range(warmup):
            for name in names:
                run_once(**commands[name])
        state["times"] = {name: [] for name in names}
        state["cpu"] = {name: [] for name in names}
    times, cpu = state["times"], state["cpu"]
    done = len(times[reference])
    for r in range(done, done + count):
        if before_round:
            before_round()
        random.shuffle(names)
        for name in names:
            times[name].append(run_once(**commands[name]))
            cpu[name].append(last_cpu)
        if log:
            log(f"round {r + 1}/{done + count}: " + ", ".join(f"{n} {times[n][-1] * 1e3:.1f} ms" for n in commands))
        if (r + 1) % check_every == 0 and r + 1 < done + count:
            if deadline is not None and time.monotonic() > deadline:
                if log:
                    log(f"out of time after {r + 1} rounds")
                break
            if enough and enough(figures(commands, times, cpu, reference)):
                if log:
                    log(f"resolved after {r + 1} rounds")
                break
    return figures(commands, times, cpu, reference)


def figures(commands, times, cpu, reference):
    """{name: Figures} of the rounds run so far."""
    result = {}
    for name in commands:
        ratios = [t / ref for t, ref in zip(times[name], times[reference])]
        cpu_ratios = [t / ref for t, ref in zip(cpu[name], cpu[reference]) if ref > 0]
        result[name] = Figures(statistics.median(times[name]), statistics.median(ratios), min(ratios), max(ratios),
                               statistics.median(cpu_ratios) if cpu_ratios else float("nan"), ratios, times[name])
    return result


def spread(values):
    """How widely values spread: the 10th to the 90th percentile, over the
    median (infinite for fewer than two: nothing to tell it by)."""
    if len(values) < 2:
        return float("inf")
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return (deciles[-1] - deciles[0]) / statistics.median(values)


def median_interval(values, level=0.95, resamples=4000, seed=20261219):
    """The median of values and a percentile-bootstrap interval for it, over
    values resampled with replacement (a fixed seed: the same figures give
    the same interval). Each value is one round's: resampling rounds, not
    runs within one, keeps what a round shares (a slow moment of the
    machine) inside each resampled value."""
    rng = random.Random(seed)
    medians = sorted(statistics.median(rng.choices(values, k=len(values))) for _ in range(resamples))
    low = medians[int((1 - level) / 2 * resamples)]
    high = medians[int((1 + level) / 2 * resamples) - 1]
    return statistics.median(values), low, high


class Figures(tuple):
    """Median wall time; median, lowest and highest per-round ratio to the
    reference; median per-round ratio of CPU time; the per-round ratios and
    wall times, in round order, so that rows of one set of rounds can be
    paired."""

    def __new__(cls, seconds, ratio, lowest, highest, cpu_ratio, ratios=(), times=()):
        return super().__new__(cls, (seconds, ratio, lowest, highest, cpu_ratio, tuple(ratios), tuple(times)))

    seconds = property(lambda s: s[0])
    ratio = property(lambda s: s[1])
    lowest = property(lambda s: s[2])
    highest = property(lambda s: s[3])
    cpu_ratio = property(lambda s: s[4])
    ratios = property(lambda s: s[5])
    times = property(lambda s: s[6])
    # The 95% bootstrap interval of the median ratio, over rounds.
    interval = property(lambda s: median_interval(list(s.ratios))[1:] if s.ratios else (s.ratio, s.ratio))


def filter_commands(programs, infile, out):
    """run_once arguments for each program filtering infile to out."""
    commands = {}
    for name, program in programs.items():
        if out == "pipe":
            commands[name] = {"shell": f"cat {infile} | {program} | cat > /dev/null"}
        elif out == "pipe out":
            commands[name] = {"shell": f"{program} < {infile} | cat > /dev/null"}
        elif out == "/dev/null":
            commands[name] = {"argv": program.split(), "stdin": infile}
        else:
            commands[name] = {"argv": program.split(), "stdin": infile, "stdout": out}
    return commands


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--out", default="/dev/null")
    ap.add_argument("input")
    ap.add_argument("programs", nargs="+", metavar="NAME=PROGRAM")
    args = ap.parse_args()
    programs = dict(p.split("=", 1) for p in args.programs)
    reference = next(iter(programs))
    result = rounds(filter_commands(programs, args.input, args.out), args.rounds, reference)
    size = os.path.getsize(args.input)
    for name, f in result.items():
        low, high = f.interval
        print(f"{name:24} {f.seconds * 1e3:9.2f} ms {size / f.seconds / 1e6:9.0f} MB/s  x{reference} {f.ratio:.3f} "
              f"[{low:.3f}, {high:.3f}] ({f.lowest:.3f}-{f.highest:.3f})  cpu x{reference} {f.cpu_ratio:.3f}")


if __name__ == "__main__":
    main()
