# SPDX-License-Identifier: MIT
"""Regenerates bench/results/replay.md from the traces kept in the tree.

    python3 bench/replay.py [--out PATH]

Needs build/bench/replay_blocks: `scripts/bench` builds it, or
`cmake -S . -B build -G Ninja -DSPACEQUOTE_BENCH=ON && cmake --build build`.
Takes a few minutes on all cores. Each folder under bench/traces/ holds
one CPU's traces, kept compressed and unpacked into a temporary folder
here:

- *.trace.xz: recorded by bench/record.py on that machine, each with the
  first looks of 30 fresh runs of the program (bench/record_looks);
- passes-only/*.trace.xz (Zen 4): recorded there earlier, single-size
  passes only;
- looks-0.5.0/looks-*.xz (Zen 4): first looks of version 0.5.0, recorded
  beside the passes-only traces;
- picks-*.txt: the program's own picks (bench/picks.py) of the judgement
  each file is named after;
- README.md: how and when they were recorded, quoted in the report;
- replay.md, where kept: what the recording run printed, of the
  judgement shipped then.

The field is judged on each CPU's traces apart, then on all of them
together. Which traces count in the field is replay_blocks' decision,
stated in the report. To replay traces just recorded instead:
bench/record.py.
"""
import argparse
import lzma
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TRACES = ROOT / "bench" / "traces"
REPLAY = ROOT / "build" / "bench" / "replay_blocks"
REPORT = ROOT / "bench" / "results" / "replay.md"
# The order of the field's tables: by output, then input.
OUTPUT_ORDER = {"null": 0, "tmpfs": 1, "disk": 2, "pipe": 3}
# Each file of the program's picks: the CPU's folder, the file, the
# judgement it ran (by replay_blocks' name for it), the traces it is
# checked on, and what was measured.
CHECKS = [
    ("zen4-family25-model17", "picks-0.5.0.txt", "0.5.0", "passes-only",
     "Version 0.5.0's picks, 40 runs each in shuffled order, against its judgement replayed on the "
     "passes-only traces (no looks)."),
    ("zen4-family25-model17", "picks-warm-up.txt", "warm-up", "recorded",
     "The warm-up judgement's picks (the shipped one), 40 runs each, against its replay on the traces "
     "recorded the same hour with their looks."),
    ("zen4-family25-model17", "picks-warm-up-4-rounds.txt", "warm-up-4-rounds", "recorded",
     "The warm-up judgement cut to four rounds: its picks, 40 runs each, against its replay on the same traces."),
    ("zen4-family25-model17", "picks-warm-up-recheck.txt", "warm-up", "recorded",
     "The warm-up judgement's picks measured again after three benchmark runs, against its replay on the "
     "same traces. The fresh looks recorded in the same minutes as these picks are not kept in the tree: this "
     "replay is of the looks recorded an hour earlier."),
    ("zen5-family26-model2", "picks-warm-up.txt", "warm-up", "recorded",
     "The warm-up judgement's picks (the shipped one) on this Zen 5 guest, 40 runs each, against its replay on "
     "the traces recorded there minutes before, whose looks are its own."),
]


def trace_key(path):
    """(output, input) of a trace named INPUT-OUTPUT.trace."""
    name, output = path.name.split(".")[0].rsplit("-", 1)
    return OUTPUT_ORDER.get(output, len(OUTPUT_ORDER)), name


def unpack(sources, into):
    """Each .xz under `sources` decompressed into the folder `into`."""
    into.mkdir(parents=True, exist_ok=True)
    out = []
    for src in sorted(sources, key=trace_key):
        dest = into / src.name.removesuffix(".xz")
        dest.write_bytes(lzma.decompress(src.read_bytes()))
        out.append(dest)
    return out


def with_old_looks(traces, looks, into):
    """Each trace with version 0.5.0's looks of the same input and output
    appended. Those looks predate warm-up blocks and carry no judged mark:
    every block they timed was judged."""
    into.mkdir(parents=True, exist_ok=True)
    out = []
    for trace in traces:
        dest = into / trace.name
        text = trace.read_text()
        kept = looks / f"looks-{trace.name.removesuffix('.trace')}.xz"
        if kept.exists():
            for line in lzma.decompress(kept.read_bytes()).decode().splitlines():
                key, run, size, body, *blocks = line.split()
                if key != "look":
                    sys.exit(f"{kept}: not a look: {line[:40]}")
                text += " ".join([key, run, size, body, *(b + ":1" for b in blocks)]) + "\n"
        dest.write_text(text)
        out.append(dest)
    return out


def replay_blocks(*args):
    done = subprocess.run([str(REPLAY), *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"replay_blocks failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout.strip()


def cpu_of(trace):
    return next((line.split(" ", 1)[1] for line in trace.read_text().splitlines()[:5] if line.startswith("cpu ")),
                "?")


def report(tmp):
    folders = sorted(d for d in TRACES.iterdir() if d.is_dir())
    sets = {}  # folder name: {"recorded": [...], "passes-only": [...]}
    for d in folders:
        recorded = unpack(d.glob("*.trace.xz"), tmp / d.name / "recorded")
        if not recorded:
            sys.exit(f"no traces under {d}")
        sets[d.name] = {"recorded": recorded,
                        "passes-only": unpack((d / "passes-only").glob("*.trace.xz"), tmp / d.name / "passes-only")}
    cpus = {d.name: cpu_of(sets[d.name]["recorded"][0]) for d in folders}
    parts = [f"# The block chooser replayed ({'; '.join(cpus.values())})", "",
             "Generated by `python3 bench/replay.py` from the traces under `bench/traces/`, one folder a CPU; "
             "the field is judged on each CPU's traces apart, then on all of them together."]
    for d in folders:
        s = sets[d.name]
        extra = f", and {len(s['passes-only'])} earlier ones of single-size passes only (passes-only/)" \
            if s["passes-only"] else ""
        parts += ["", f"## {cpus[d.name]}: how the traces were recorded", "",
                  f"`bench/traces/{d.name}/`: {len(s['recorded'])} traces recorded with the first looks of fresh "
                  f"runs of the program{extra}. That folder's README.md:", "",
                  *("> " + line if line else ">" for line in (d / "README.md").read_text().strip().splitlines())]
    parts += ["", "## The replay checked against the program"]
    for folder, picks, judgement, on, what in CHECKS:
        d = TRACES / folder
        if not (d / picks).exists():
            sys.exit(f"missing {d / picks}")
        parts += ["", f"### {folder}/{picks}", "", what, "",
                  replay_blocks("--picks", d / picks, "--judged-by", judgement, "--check-only", *sets[folder][on])]
        if judgement == "0.5.0":
            old = with_old_looks(sets[folder]["passes-only"], d / "looks-0.5.0", tmp / folder / "looks-0.5.0")
            parts += ["", replay_blocks("--look-costs", *old)]
    for d in folders:
        parts += ["", f"### What the looks saw on {cpus[d.name]}", "",
                  replay_blocks("--look-costs", *sets[d.name]["recorded"])]

    def field(traces):
        ordered = sorted(traces, key=trace_key)
        return replay_blocks(*[t for t in ordered if trace_key(t)[0] < 2], *[t for t in ordered if trace_key(t)[0] >= 2])

    every = []
    for d in folders:
        traces = sets[d.name]["recorded"] + sets[d.name]["passes-only"]
        every += traces
        parts += ["", f"## The field on {cpus[d.name]} alone", "", field(traces)]
    parts += ["", f"## The field on every CPU together ({'; '.join(cpus.values())})", "", field(every)]
    return "\n".join(parts) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", type=Path, default=REPORT)
    args = ap.parse_args()
    if not REPLAY.exists():
        sys.exit(f"{REPLAY} is not built: run scripts/bench, or configure with -DSPACEQUOTE_BENCH=ON and build")
    with tempfile.TemporaryDirectory(prefix="spacequote-replay.") as tmp:
        text = report(Path(tmp))
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
