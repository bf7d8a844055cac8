# SPDX-License-Identifier: MIT
"""Records every block's cost, then replays the block chooser on the records.

For each of the benchmark's inputs (text, dense, pairs, random) and outputs
(/dev/null, a tmpfs file, a file on the build folder's disk, a pipe),
build/bench/record_blocks runs the program's read, rewrite and write path
over the whole input at every block size and body, and cat, in shuffled
passes (BENCH_PASSES, default 9), then build/bench/record_looks records
the first look of BENCH_LOOKS (default 30) fresh runs of the program's own
loop, into build/bench-traces/. Then
build/bench/replay_blocks replays the chooser's candidate judgements on the
traces and writes bench/results/replay.md.

    python3 bench/record.py [--replay-only]

--replay-only replays what build/bench-traces/ already holds. The report
committed in the tree comes from the traces kept under bench/traces/:
bench/replay.py regenerates it.
"""
import os
import subprocess
import sys
from pathlib import Path

import run

TRACES = run.BUILD / "bench-traces"
PASSES = int(os.environ.get("BENCH_PASSES", "9"))
LOOKS = int(os.environ.get("BENCH_LOOKS", "30"))  # first looks, each in a fresh process
OUTPUTS = {"null": "/dev/null", "tmpfs": "/dev/shm/spacequote-record.out", "disk": None, "pipe": "pipe"}


def record(inputs):
    TRACES.mkdir(parents=True, exist_ok=True)
    outputs = dict(OUTPUTS, disk=str(run.disk_dir() / "spacequote-record.out"))
    for name in ("text", "dense", "pairs", "random"):
        for kind, out in outputs.items():
            trace = TRACES / f"{name}-{kind}.trace"
            run.log(f"recording {trace.name}: {PASSES} passes")
            tmp = trace.with_suffix(".tmp")
            try:
                with open(tmp, "w") as f:
                    subprocess.run([str(run.BUILD / "bench" / "record_blocks"), str(inputs[name]), out, str(PASSES)],
                                   stdout=f, check=True)
                    if out != "pipe":  # a pipe's reads come back short: no look
                        subprocess.run([str(run.BUILD / "bench" / "record_looks"), str(inputs[name]), out, str(LOOKS)],
                                       stdout=f, check=True)
            finally:
                if out.startswith("/") and out != "/dev/null":
                    Path(out).unlink(missing_ok=True)
            tmp.rename(trace)


def replay():
    traces = sorted(TRACES.glob("*.trace"))
    if not traces:
        sys.exit(f"no traces in {TRACES}: record them with `python3 bench/record.py` (after scripts/bench has "
                 "built the tools), or regenerate the committed report from the tree's traces with "
                 "`python3 bench/replay.py`")
    replay_blocks = run.BUILD / "bench" / "replay_blocks"
    if not replay_blocks.exists():
        sys.exit(f"{replay_blocks} is not built: run scripts/bench, or configure with -DSPACEQUOTE_BENCH=ON and build")
    done = subprocess.run([str(replay_blocks), *map(str, traces)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"replay_blocks failed ({done.returncode}): {done.stderr.strip()}")
    report = done.stdout
    run.RESULTS.mkdir(parents=True, exist_ok=True)
    (run.RESULTS / "replay.md").write_text(report)
    print(report)


if __name__ == "__main__":
    os.environ["LC_ALL"] = "C"
    if sys.argv[1:] not in ([], ["--replay-only"]):
        sys.exit(__doc__)
    if sys.argv[1:] != ["--replay-only"]:
        record(run.make_inputs())
    replay()
