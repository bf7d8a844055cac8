# SPDX-License-Identifier: MIT
"""What the program itself picks, seen from outside: runs a build of it on
the benchmark's inputs into /dev/null and a tmpfs file, RUNS times each
(default 40) in shuffled order, and tells from each run's mean read size
(/proc/PID/io, read before the child is reaped, so nothing slows it) which
block size its look settled on. A 1 GiB run holds one look: the first
block, a look over the sizes, one over the bodies at the size it settled
on, then that size to the end, so each pick gives one mean read size.

    python3 bench/picks.py [--runs N] [--program PATH] > PICKS

Prints one line an input and output, the counts of runs that settled on
each size, smallest first, as bench/replay_blocks --picks reads them:
    picks <input> <output> <runs at 128 KiB> <256 KiB> <512 KiB> <1024 KiB>
"""
import argparse
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import run

KIB = 1024
SIZES = [128 * KIB, 256 * KIB, 512 * KIB, 1024 * KIB]
OUTPUTS = {"/dev/null": "/dev/null", "tmpfs": "/dev/shm/spacequote-picks.out"}
# The shipped look (src/block_chooser.h), in bytes and reads: eight rounds
# of a warm-up block and 1 MiB at each size, then as many at each body, at
# the size settled on. Sizes are twice apart, so the nearest expected mean
# tells the pick even of a look a little longer or shorter.
LOOK_ROUNDS, TRIAL, WARM = 8, 1 << 20, 1


def expected_mean(total, size):
    """The mean read size of a run that settled on `size`."""
    reads = 1 + LOOK_ROUNDS * sum(WARM + TRIAL // s for s in SIZES)
    rest = total - SIZES[0] - LOOK_ROUNDS * sum(WARM * s + TRIAL for s in SIZES)
    reads += math.ceil(rest / size)
    return total / reads


def mean_read(program, stdin, stdout):
    with open(stdin, "rb") as fin, open(stdout, "wb") as fout:
        child = subprocess.Popen([program], stdin=fin, stdout=fout)
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        io = dict(line.split(": ") for line in Path(f"/proc/{child.pid}/io").read_text().splitlines())
        if child.wait() != 0:
            sys.exit(f"{program} failed on {stdin}")
    return int(io["rchar"]) / int(io["syscr"])


def pick_of(mean, total):
    """The size whose expected mean read lies nearest, by ratio."""
    return min(range(len(SIZES)), key=lambda i: abs(math.log(mean / expected_mean(total, SIZES[i]))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--program", default=str(run.SQ))
    args = parser.parse_args()
    os.environ["LC_ALL"] = "C"
    inputs = run.make_inputs()
    names = ["text", "dense", "pairs", "random"]
    jobs = [(name, out) for name in names for out in OUTPUTS for _ in range(args.runs)]
    random.shuffle(jobs)
    counts = {(name, out): [0] * len(SIZES) for name in names for out in OUTPUTS}
    means = {key: [] for key in counts}
    for i, (name, out) in enumerate(jobs):
        total = inputs[name].stat().st_size
        mean = mean_read(args.program, inputs[name], OUTPUTS[out])
        means[(name, out)].append(mean)
        counts[(name, out)][pick_of(mean, total)] += 1
        if i % 40 == 39:
            run.log(f"picks: {i + 1} of {len(jobs)} runs")
    Path(OUTPUTS["tmpfs"]).unlink(missing_ok=True)
    for (name, out), c in counts.items():
        print(f"picks {name} {out} {' '.join(map(str, c))}")
        run.log(f"{name} -> {out}: mean reads KiB {sorted(round(m / KIB) for m in means[(name, out)])}")


if __name__ == "__main__":
    main()
