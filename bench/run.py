# SPDX-License-Identifier: MIT
"""Times spacequote against cat, its own floors and other tools on generated inputs.

Every figure comes from shuffled interleaved rounds (bench/rounds.py): each
round runs every command of a comparison once, in random order; each time is
divided by cat's time in the same round, and the median of those ratios is
the figure. The floors are the program with the rewrite removed (its reads,
carry and writes alone) and with a pass that only loads every byte in its
place; the unconfined build is the program as shipped but never confined,
and the Landlock-only build is confined without the system-call filter.
The rows to /dev/null run in rounds of their own, as many as it takes
(checked every ten, from the 40th) to resolve the shipped program against
the best fixed size held out to a 95% interval of half-width BENCH_RESOLVE
(0.03), within BENCH_NULL_MINUTES (15) for the four of them and
BENCH_NULL_ROUNDS (600) rounds each: each row in turn gets its share of the
time left, and the time the rows leave goes, in turn again, to those still
unresolved. Every other comparison runs BENCH_ROUNDS (21).

The machine is watched throughout: the load average before every round,
which judges it quiet or busy, and how widely cat's own rounds to
/dev/null spread, which is shown beside it.

Without --write the tree is left as it is: the table is printed and the
results go to build/bench-results/. With --write a quiet run saves
bench/results/results.json, .csv and throughput.png and rewrites the
figures section of docs/speed.md, the speed paragraph of README.md and the
confinement figures of docs/design.md; a busy run saves results-busy.*
and rewrites only docs/speed.md's section, marked busy.

    scripts/bench [--write]            # builds, then python3 bench/run.py [--write]
    python3 bench/run.py --render [--write] [RESULTS.json]   # the text again, no timing
    BENCH_MIB=64 BENCH_ROUNDS=3 BENCH_NULL_MINUTES=1 python3 bench/run.py   # a quick look
"""
import datetime
import json
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import rounds

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
SQ = BUILD / "spacequote"
FLOOR = BUILD / "bench" / "spacequote_floor"
LOADPASS = BUILD / "bench" / "spacequote_loadpass"
DIRTY_LINES = BUILD / "bench" / "spacequote_dirtylines"
UNCONFINED = BUILD / "bench" / "spacequote_unconfined"
LANDLOCK_ONLY = BUILD / "bench" / "spacequote_landlock_only"
# Plain reads and writes, the block and the write placed in the page as asked.
PAGE_OFFSETS = BUILD / "bench" / "page_offsets"
# The program with the choosing turned off: blocks fixed at these KiB.
FIXED = {kib: BUILD / "bench" / f"spacequote_fixed_{kib}" for kib in (128, 256, 512, 1024)}
DATA = BUILD / "bench-data"
RESULTS = ROOT / "bench" / "results"
# Where a run that does not rewrite the tree keeps its results.
OWN_RESULTS = BUILD / "bench-results"
MIB = int(os.environ.get("BENCH_MIB", "1024"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "21"))
SLOW_ROUNDS = int(os.environ.get("BENCH_SLOW_ROUNDS", "3"))  # sed, perl, awk, Python
STREAM_GIB = int(os.environ.get("BENCH_STREAM_GIB", "4"))
# The rows to /dev/null: rounds until shipped ÷ held-out best fixed size is
# resolved to this half-width, within this time for all four and this many
# rounds each.
RESOLVE = float(os.environ.get("BENCH_RESOLVE", "0.03"))
NULL_MINUTES = float(os.environ.get("BENCH_NULL_MINUTES", "15"))
NULL_ROUNDS = int(os.environ.get("BENCH_NULL_ROUNDS", "600"))
# Never judged resolved on fewer rounds: a bootstrap of the median of a
# handful of rounds is narrower than the truth.
NULL_MIN_ROUNDS = 40
# A quiet machine: the 1-minute load average never above QUIET_LOAD before
# a round (the benchmark itself keeps one core busy, three in a pipeline,
# and the average lags). How widely cat's rounds to /dev/null spread, the
# 10th to the 90th percentile over their median, is shown beside it but
# does not decide: on an idle Zen 4 guest (nothing else running, no steal
# time) it was 0.13 to 0.24 on 40 to 60 rounds, as wide as under a load of
# 17 to 37 (0.22). It follows the host, whose noise each figure's interval
# carries, not the work on this machine, which the load tells.
QUIET_LOAD = float(os.environ.get("BENCH_QUIET_LOAD", "2.0"))

SED = r"""sed 's/ "/\\"/g'"""
PERL = r"""perl -pe 's/ "/\\"/g'"""
AWK = r"""awk '{ gsub(/ "/, "\\\""); print }'"""
PYTHON = f"python3 {shlex.quote(str(ROOT / 'bench' / 'chunked_replace.py'))}"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def text_pieces():
    """Source code: the C headers of this machine, over and over."""
    headers = sorted(Path("/usr/include").rglob("*.h"))
    seed = b"".join(p.read_bytes() for p in headers if p.is_file())
    while True:
        yield seed


def dense_pieces():
    """Shell arguments and JSON: a space before a quote every ~26 bytes."""
    rng = random.Random(7)
    words = [b'--name', b'"build server"', b'-t', b'"x86 64"', b'{"id": 17,', b'"tags": ["a", "b c"]}', b'run',
             b'"$HOME/out dir"\n', b'--verbose', b'build', b'-o', b'out.txt', b'--jobs=4', b'make']
    while True:
        yield b" ".join(rng.choice(words) for _ in range(1 << 18)) + b" "


def cache_afresh(path):
    """Drops the input from the page cache and reads it back in, so that
    every run starts from the state a fresh read leaves. On a KVM guest, 1
    GiB left in the cache for a while read at 75-80 ms against 55-60 ms
    once read afresh, most 512 KiB reads of its first 30 MiB costing three
    to six times the rest. Half an hour later, after a few idle minutes,
    reads cost that much again and up to 20 times more, falling back as
    the input was read again: something outside the guest, which was
    idle, and which reading afresh does not undo for long. Each round
    reads its input once a program, back to back, so that the programs
    compared in a round read it equally warm."""
    with open(path, "rb") as f:
        os.fsync(f.fileno())  # dirty pages are not dropped
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        while f.read(1 << 24):
            pass


def make_inputs():
    DATA.mkdir(parents=True, exist_ok=True)
    size = MIB << 20
    inputs = {}

    def ensure(name, produce):
        path = DATA / f"{name}-{MIB}MiB.bin"
        if not path.exists() or path.stat().st_size != size:
            log(f"generating {path.name}")
            tmp = path.with_suffix(".tmp")
            with open(tmp, "wb") as f:
                written = 0
                for piece in produce():
                    piece = piece[: size - written]
                    f.write(piece)
                    written += len(piece)
                    if written == size:
                        break
            tmp.rename(path)
        cache_afresh(path)
        inputs[name] = path

    text, dense = text_pieces, dense_pieces

    def pairs():
        block = b' "' * (1 << 19)
        while True:
            yield block

    def rand():
        rng = random.Random(20261218)
        while True:
            yield rng.randbytes(1 << 24)

    ensure("text", text)
    ensure("dense", dense)
    ensure("pairs", pairs)
    ensure("random", rand)
    line = DATA / "one-line.txt"
    line.write_bytes(b'run --name "build server" --tag "x86 64"\n')
    inputs["line"] = line
    return inputs


class Machine:
    """How busy the machine was while the benchmark ran."""

    def __init__(self):
        # The 1-minute load average before each round to /dev/null, and
        # before each other round (shown, not judged: writing the disk
        # file, the kernel's writeback counts in the load itself).
        self.loads, self.other_loads = [], []
        self.judging = False
        self.cat_spread = {}  # row: how widely cat's rounds spread

    def sample(self):
        (self.loads if self.judging else self.other_loads).append(os.getloadavg()[0])

    def judge(self):
        """{"quiet": bool, "why": text, and the figures judged}."""
        if not self.loads or not self.cat_spread:
            return {"quiet": False, "why": "the machine was not watched", "load_max": None, "load_median": None,
                    "cat_spread": self.cat_spread}
        worst = max(self.cat_spread.values())
        load = max(self.loads)
        quiet = load <= QUIET_LOAD
        elsewhere = f", {max(self.other_loads):.1f} at most before the others" if self.other_loads else ""
        why = (f"load average {min(self.loads):.1f} to {load:.1f} before the rounds to /dev/null (quiet at most "
               f"{QUIET_LOAD:g}){elsewhere}; cat's rounds to /dev/null spread {worst:.3f} of their median at most, "
               f"10th to 90th percentile (shown, not judged)")
        return {"quiet": quiet, "why": why, "load_max": load, "load_median": statistics.median(self.loads),
                "other_load_max": max(self.other_loads, default=None), "cat_spread": self.cat_spread}


MACHINE = Machine()


def compare(group, commands, count=None, **stop):
    """commands: {tool: run_once arguments}, cat first. Returns {tool: Figures}.
    stop: rounds.rounds' enough and deadline, to stop before count, and its
    state, to go on from the rounds a row had."""
    log(f"[{group}] {'up to ' if stop else ''}{count or ROUNDS} shuffled rounds of {', '.join(commands)}")
    start = time.monotonic()
    figures = rounds.rounds(commands, count if count is not None else ROUNDS, "cat",
                            log=lambda m: log(f"[{group}] {m}"), before_round=MACHINE.sample, **stop)
    log(f"[{group}] {len(figures['cat'].ratios)} rounds in {time.monotonic() - start:.0f} s")
    return figures


def resolved(figures):
    """Whether shipped ÷ the held-out best fixed size is resolved to RESOLVE
    (after NULL_MIN_ROUNDS at least): the rounds stop on the interval's
    width, never on the figure itself."""
    if len(figures["cat"].ratios) < NULL_MIN_ROUNDS:
        return False
    fixed = {t: f.ratios for t, f in figures.items() if t.startswith("fixed")}
    _, (_, low, high) = held_out(figures["spacequote"].ratios, fixed)
    return (high - low) / 2 <= RESOLVE


def check_same_output(inputs):
    """Every tool compared must produce spacequote's bytes, or its figure means nothing."""
    sample = DATA / "sample.txt"
    with open(inputs["text"], "rb") as f:
        head = f.read(4 << 20)
    sample.write_bytes(head[: head.rindex(b"\n") + 1])  # whole lines: awk ends every line it prints
    want = subprocess.run([str(SQ)], stdin=open(sample, "rb"), capture_output=True, check=True).stdout
    for name, tool in {"sed": SED, "perl": PERL, "awk": AWK, "python": PYTHON}.items():
        got = subprocess.run(f"{tool} < {shlex.quote(str(sample))}", shell=True, capture_output=True, check=True).stdout
        if got != want:
            sys.exit(f"{name} gives other output than spacequote on the text sample")


def read_profile(stdin, stdout):
    """Reads the shipped program made and their mean size, from /proc/PID/io
    read before the child is reaped: what it chose, seen without slowing it
    (strace would: its cost a call favours large blocks)."""
    with open(stdin, "rb") as fin, open(stdout, "wb") as fout:
        child = subprocess.Popen([str(SQ)], stdin=fin, stdout=fout)
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        io = dict(line.split(": ") for line in Path(f"/proc/{child.pid}/io").read_text().splitlines())
        child.wait()
    return int(io["syscr"]), int(io["rchar"]) / int(io["syscr"]) / 1024


def chosen(stdin, stdout, runs=5):
    """Mean read size in KiB of each of a few runs: about the block settled on."""
    return [round(read_profile(stdin, stdout)[1]) for _ in range(runs)]


def pipe_sizes(infile):
    """The pipe sizes the program set in `cat | X | cat`, as strace shows them."""
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(f"cat {shlex.quote(str(infile))} | strace -e trace=fcntl -o {trace.name} {SQ} | cat > /dev/null",
                       shell=True, check=True)
        sizes = [line.rsplit("=", 1)[1].strip() for line in trace.read().splitlines() if "F_SETPIPE_SZ" in line]
    return sorted({int(x) // 1024 for x in sizes if x.isdigit()})


def peak_rss_kib(command):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(
            f"yes 'say \"hi\" to all' | head -c {STREAM_GIB}G | /usr/bin/time -f %M -o {out.name} {command} > /dev/null",
            shell=True, check=True)
        return int(Path(out.name).read_text().split()[-1])


def kernel_figures():
    out = subprocess.run([str(BUILD / "bench" / "body_bench"), "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, check=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if "error_occurred" in b:
            continue
        rows[b["name"]] = b["bytes_per_second"]
    return rows


def cpu_detail(results):
    return f"family {results['cpu_family']} model {results['cpu_model']}, " if "cpu_family" in results else ""


def cpu_field(name):
    for line in open("/proc/cpuinfo"):
        key, _, value = line.partition(":")
        if key.strip() == name:
            return value.strip()
    return "?"


def cpu_name():
    name = cpu_field("model name")
    return name if name != "?" else platform.processor()


def disk_dir():
    """A folder on the disk's own file system (the build folder), for file-to-file runs."""
    out = DATA / "out"
    out.mkdir(parents=True, exist_ok=True)
    return out


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True).stdout.strip()


def main(write):
    # Bytes, not characters, for every tool: the same work as spacequote's.
    os.environ["LC_ALL"] = "C"
    inputs = make_inputs()
    check_same_output(inputs)
    q = lambda p: shlex.quote(str(p))
    fixed = {f"fixed {kib} KiB": str(path) for kib, path in FIXED.items()}
    # Each wide x86 body this CPU runs alone, to set beside the floors.
    probed = subprocess.run([str(BUILD / "bench" / "body_probe")], capture_output=True, text=True,
                            check=True).stdout.split()
    one_body = {f"body {b}": str(BUILD / "bench" / f"spacequote_body_{b}") for b in probed
                if (BUILD / "bench" / f"spacequote_body_{b}").exists()}
    ours = {"spacequote": str(SQ), **fixed, "unconfined": str(UNCONFINED), "floor: no rewrite": str(FLOOR),
            "floor: load pass": str(LOADPASS), "floor: dirty lines": str(DIRTY_LINES), **one_body}
    rows = []  # (group, input, tool, Figures, bytes)
    picks = {}  # row: mean read sizes of the shipped program, KiB

    def add(group, name, figures, nbytes):
        rows.extend((group, name, tool, f, nbytes) for tool, f in figures.items())

    # To /dev/null: the shipped program and the fixed sizes, in as many
    # rounds as resolve them; then what it is made of, in the usual rounds.
    null_inputs = ("text", "dense", "pairs", "random")
    programs = {"cat": "cat", "spacequote": str(SQ), **fixed}
    null_commands = {name: rounds.filter_commands(programs, inputs[name], "/dev/null") for name in null_inputs}
    null_figures, null_rounds, null_parts = {}, {}, {}
    end = time.monotonic() + NULL_MINUTES * 60
    MACHINE.judging = True

    def more_null_rounds(name, share, label):
        """More rounds of a row to /dev/null, on from those it has, within its
        share of the time left."""
        state = null_rounds.setdefault(name, {})
        left = NULL_ROUNDS - len(state.get("times", {}).get("cat", ()))
        deadline = time.monotonic() + (end - time.monotonic()) / share
        null_figures[name] = compare(label, null_commands[name], left, enough=resolved, deadline=deadline, state=state)

    for k, name in enumerate(null_inputs):
        # Each row its share of the time left.
        more_null_rounds(name, len(null_inputs) - k, f"file {name}")
        parts = {"cat": "cat", **{t: p for t, p in ours.items() if t not in programs}}
        null_parts[name] = {t: f for t, f in compare(f"file {name}, parts", rounds.filter_commands(
            parts, inputs[name], "/dev/null")).items() if t != "cat"}
        picks[f"file -> /dev/null, {name}"] = chosen(inputs[name], "/dev/null")
    # The time the rows left, to those still unresolved, each in turn its
    # share: a row run early could not use what later rows leave.
    unresolved = [n for n in null_inputs if not resolved(null_figures[n]) and
                  len(null_figures[n]["cat"].ratios) < NULL_ROUNDS]
    for k, name in enumerate(unresolved):
        if time.monotonic() < end:
            more_null_rounds(name, len(unresolved) - k, f"file {name}, unresolved, on")
    for name in null_inputs:
        MACHINE.cat_spread[name] = rounds.spread(null_figures[name]["cat"].times)
        add("file -> /dev/null", name, null_figures[name], MIB << 20)
        add("file -> /dev/null", name, null_parts[name], MIB << 20)
    MACHINE.judging = False

    text = inputs["text"]
    targets = {"file -> tmpfs file": Path("/dev/shm") / "spacequote-bench.out",
               f"file -> disk file ({fs_type(disk_dir())})": disk_dir() / "spacequote-bench.out"}
    for group, out in targets.items():
        programs = {"cat": "cat", "spacequote": str(SQ), **fixed, "floor: no rewrite": str(FLOOR)}
        try:
            add(group, "text", compare(group, rounds.filter_commands(programs, text, str(out))), MIB << 20)
            picks[f"{group}, text"] = chosen(text, out)
        finally:
            out.unlink(missing_ok=True)

    # From the file straight into a pipe, drained by cat: X < f | cat, where
    # a write's source meets the kernel's copy into the pipe.
    programs = {"cat": "cat", "spacequote": str(SQ), **fixed, "floor: no rewrite": str(FLOOR)}
    add("file -> pipe", "text", compare("file -> pipe", rounds.filter_commands(programs, text, "pipe out")),
        MIB << 20)

    programs = {"cat": "cat", "spacequote": str(SQ), **fixed, "unconfined": str(UNCONFINED),
                "floor: no rewrite": str(FLOOR)}
    add("cat \\| X \\| cat", "text", compare("pipeline", rounds.filter_commands(programs, text, "pipe")), MIB << 20)

    # What the place of a write's source in its page costs by itself, into
    # a pipe: both page-aligned, from a page's last byte (the program's
    # layout up to 64e860f), and the program's layout now.
    offsets = {"cat": "cat", **{f"read at {r}, write from {w}": f"{PAGE_OFFSETS} {r} {w}"
                                for r, w in ((0, 0), (4096, 4095), (64, 63))}}
    add("file -> pipe", "text, plain read/write", compare("write placement", {
        t: {"shell": f"{c} | cat > /dev/null", "stdin": text} for t, c in offsets.items()}), MIB << 20)

    # A script calling the tool in a loop: 200 calls a sample, so that the
    # start-up of the timing shell is spread thin. To /dev/null, and into a
    # pipe, where the program also reads the pipe budget while setting up.
    loops = {"line": "for i in $(seq 200); do {} < " + q(inputs["line"]) + " > /dev/null; done",
             "line into a pipe": "for i in $(seq 200); do {} < " + q(inputs["line"]) + " | cat > /dev/null; done"}
    for name, loop in loops.items():
        per_run = compare(f"per run, {name}", {"cat": {"shell": loop.format("cat")},
                                               "spacequote": {"shell": loop.format(q(SQ))},
                                               "unconfined": {"shell": loop.format(q(UNCONFINED))},
                                               "Landlock only": {"shell": loop.format(q(LANDLOCK_ONLY))}})
        add("one-line input, per run", name,
            {t: rounds.Figures(f.seconds / 200, f.ratio, f.lowest, f.highest, f.cpu_ratio, f.ratios,
                               [x / 200 for x in f.times]) for t, f in per_run.items()},
            0)

    slow = {"sed": SED, "perl": PERL, "awk": AWK, "python": PYTHON}
    add("file -> /dev/null", "text (other tools)",
        compare("other tools", {"cat": {"argv": ["cat"], "stdin": text},
                                **{t: {"shell": c, "stdin": text} for t, c in slow.items()}}, SLOW_ROUNDS), MIB << 20)

    bodies = subprocess.run([str(BUILD / "bench" / "body_probe")], capture_output=True, text=True,
                            check=True).stdout.split()
    rss = {t: peak_rss_kib(c) for t, c in {"cat": "cat", "spacequote": q(SQ)}.items()}
    results = {"date": datetime.date.today().isoformat(), "cpu": cpu_name(), "cores": os.cpu_count(),
               "cpu_family": cpu_field("cpu family"), "cpu_model": cpu_field("model"),
               "bodies": bodies, "picks": picks, "pipe_kib": pipe_sizes(text),
               "pipe_user_pages_soft": int(Path("/proc/sys/fs/pipe-user-pages-soft").read_text()), "input_mib": MIB,
               "rounds": ROUNDS, "slow_rounds": SLOW_ROUNDS, "stream_gib": STREAM_GIB, "resolve": RESOLVE,
               "machine": MACHINE.judge(),
               "rows": [{"group": g, "input": i, "tool": t, "median_seconds": f.seconds, "ratio": f.ratio,
                         "lowest": f.lowest, "highest": f.highest, "interval": list(f.interval),
                         "ratios": list(f.ratios), "bytes": n} for g, i, t, f, n in rows],
               "peak_rss_kib": rss, "kernel_bytes_per_second": kernel_figures(),
               "ldd": subprocess.run(["ldd", str(SQ)], capture_output=True, text=True).stdout}
    out = RESULTS if write else OWN_RESULTS
    out.mkdir(parents=True, exist_ok=True)
    log(f"judged {'quiet' if results['machine']['quiet'] else 'busy'}: {results['machine']['why']}")
    json.dump(results, open(out / f"results{suffix(results)}.json", "w"), indent=1)
    render(results, write=write)


def quiet(results):
    """Whether the run that made the results judged the machine quiet (runs
    before the machine was watched count as busy)."""
    return results.get("machine", {}).get("quiet", False)


def suffix(results):
    """Results of a busy run are kept apart: results-busy.json and so on."""
    return "" if quiet(results) else "-busy"


def render(results, draw_chart=True, write=False):
    """Table, CSV and chart from one set of results, and with write the
    generated sections of docs/speed.md, README.md and docs/design.md, the
    CSV and chart in bench/results/ (else in build/bench-results/). Without
    draw_chart the chart stays as the run that made the results drew it."""
    out = RESULTS if write else OWN_RESULTS
    rows = [(r["group"], r["input"], r["tool"], r["median_seconds"], r["bytes"]) for r in results["rows"]]
    rss, kernels, gib = results["peak_rss_kib"], results["kernel_bytes_per_second"], results["stream_gib"]
    table = ["| run | input | tool | median | MB/s | × cat (median of rounds) | 95% interval | rounds' range | rounds |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    csv = ["group,input,tool,median_seconds,mb_per_s,ratio_to_cat,interval_low,interval_high,lowest,highest,rounds"]
    for r in results["rows"]:
        g, i, t, s, n = r["group"], r["input"], r["tool"], r["median_seconds"], r["bytes"]
        ratio, lo, hi = r["ratio"], r["lowest"], r["highest"]
        ci_lo, ci_hi = r.get("interval", (ratio, ratio))
        mbs = n / s / 1e6 if n else 0
        shown = f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s"
        spread = "" if t == "cat" else f"{lo:.2f}–{hi:.2f}"
        interval = "" if t == "cat" else f"{ci_lo:.2f}–{ci_hi:.2f}"
        count = len(r.get("ratios", ()))
        table.append(f"| {g} | {i} | {t} | {shown} | {f'{mbs:,.0f}' if n else ''} | {ratio:.2f} | {interval} "
                     f"| {spread} | {count} |")
        csv.append(f"{g.replace(chr(92), '')},{i},{t},{s:.6f},{mbs:.1f},{ratio:.4f},{ci_lo:.4f},{ci_hi:.4f},"
                   f"{lo:.4f},{hi:.4f},{count}")
    table.append(f"| peak RSS, {gib} GiB streamed | yes | cat | {rss['cat']} KiB | | 1.00 | | | |")
    table.append(f"| peak RSS, {gib} GiB streamed | yes | spacequote | {rss['spacequote']} KiB | | "
                 f"{rss['spacequote'] / rss['cat']:.2f} | | | |")

    ktable = ["| body | input | GB/s (memcpy + rewrite) | GB/s (memcpy alone) | time × memcpy |",
              "|---|---|---:|---:|---:|"]
    for name, bps in kernels.items():
        if name.startswith("memcpy+"):
            body, kind = name[len("memcpy+"):].split("/")
            body = "read-only pass (floor)" if body == "load" else body
            base = kernels[f"memcpy/{kind}"]
            ktable.append(f"| {body} | {kind} | {bps / 1e9:.1f} | {base / 1e9:.1f} | {base / bps:.2f} |")

    date, cpu = results["date"], results["cpu"]
    out.mkdir(parents=True, exist_ok=True)
    (out / f"results{suffix(results)}.csv").write_text("\n".join(csv) + "\n")
    png = out / f"throughput{suffix(results)}.png"
    if draw_chart:
        chart(rows, f"{cpu} ({cpu_detail(results)}{results['cores']} cores), {date}", png, out)
    machine = results.get("machine")
    judged = (f"Judged {'quiet' if quiet(results) else 'busy'} by `scripts/bench`: {machine['why']}."
              if machine else "Run before `scripts/bench` watched the machine: counted busy.")
    if not quiet(results):
        judged = "**A busy run**: README.md and docs/design.md keep the figures of the last quiet one. " + judged

    picks = "; ".join(f"{row} {'/'.join(str(k) for k in kib)}" for row, kib in results["picks"].items())
    section = "\n".join([
        judged, "",
        f"Measured {date} on {cpu} ({cpu_detail(results)}{results['cores']} cores; bodies compared "
        f"`{' '.join(results['bodies'])}`), inputs of {results['input_mib']} MiB in the page cache. Each ratio is "
        f"the median of per-round ratios to cat over shuffled interleaved rounds, as many as the last column says: "
        f"{results['rounds']} for most rows, {results['slow_rounds']} for sed, perl, awk and Python, and for the "
        "shipped program and the fixed sizes to /dev/null as many as resolve them against each other (below); "
        "the range is the lowest and highest round. "
        "`LC_ALL=C` for every tool (`scripts/bench`; raw figures in `bench/results/`). \"fixed N KiB\" is the "
        "program with the choosing turned off and long input read in blocks of N KiB; the floors are the program "
        "with the rewrite removed, with a pass that only loads every byte in its place, and with loads of every "
        "byte at the width of the widest x86 body the CPU runs and one store to every 64-byte line (dirty lines); "
        "\"body X\" is the program with every block rewritten by that body.", "",
        f"What the program chose, as the mean read size in KiB of five runs (trials included): {picks}. "
        f"Pipes in `cat | X | cat` grown to {', '.join(str(k) for k in results['pipe_kib']) or 'nothing'} KiB "
        f"(pipe-user-pages-soft {results['pipe_user_pages_soft']}).", "",
        "The shipped program against the best fixed size of the same row, held out: the best fixed size is "
        "picked by its median ratio on the odd rounds (1st, 3rd, ...), and the shipped program is compared with "
        "it on the even rounds alone, as the median of the two programs' ratio within each round, with its 95% "
        "bootstrap interval over those rounds (below 1: the shipped program is faster), and how many rounds "
        f"compared: {against_fixed(results['rows'], results.get('resolve'))}. Each row's interval above is a "
        "bootstrap of its median over all its rounds.", "",
        f"![throughput](../bench/results/{png.name})", "", *table, "",
        "The rewrite bodies alone, on one 128 KiB block in cache (Google Benchmark; each iteration restores "
        "the block with memcpy first, so the last column is the whole cost over a bare copy; the read-only pass "
        "loads every byte once with 16-byte vectors and changes nothing):", "", *ktable, "",
        *above_dirty_lines(results["rows"]),
        "`ldd build/spacequote`:", "", "```", results["ldd"].strip("\n").replace(str(BUILD), "build"), "```"])
    if not write:
        log(f"the tree left as it was (no --write): results in {out}")
    else:
        replace_between(ROOT / "docs" / "speed.md", "bench", section)
        if quiet(results):
            replace_between(ROOT / "README.md", "bench", headline(results))
            replace_between(ROOT / "docs" / "design.md", "bench", confinement_cost(results))
        else:
            log("a busy run: README.md and docs/design.md left as they were; its figures are in docs/speed.md")
    print("\n".join(table))
    print()
    print("\n".join(ktable))
    print()
    print(results["ldd"])


def above_dirty_lines(rows):
    """What each x86 body costs above the dirty-lines floor to /dev/null,
    × cat: the median of the per-round differences (the body's and the
    floor's rounds are the same rounds), with its 95% interval."""
    by = {(r["group"], r["input"], r["tool"]): r for r in rows}
    inputs = [i for i in ("text", "pairs", "random") if ("file -> /dev/null", i, "floor: dirty lines") in by]
    bodies = sorted({t for (g, _, t) in by if g == "file -> /dev/null" and t.startswith("body ")})
    if not inputs or not bodies:
        return []
    lines = ["Each x86 body alone (the sizes still chosen) above the floor that loads every byte at the body's "
             "width and stores to every 64-byte line (\"floor: dirty lines\"), to /dev/null, × `cat`: the median of "
             "the per-round differences, with its 95% interval in brackets:", "",
             "| body | " + " | ".join(inputs) + " |", "|---|" + "---:|" * len(inputs)]
    for body in bodies:
        cells = []
        for i in inputs:
            b, f = by[("file -> /dev/null", i, body)]["ratios"], by[("file -> /dev/null", i, "floor: dirty lines")]["ratios"]
            m, lo, hi = rounds.median_interval([x - y for x, y in zip(b, f)])
            cells.append(f"{m:+.2f} [{lo:+.2f}, {hi:+.2f}]")
        lines.append(f"| {body.removeprefix('body ')} | " + " | ".join(cells) + " |")
    return lines + [""]


def ratio_of(rows, group, tool):
    return next(r["ratio"] for r in rows if r["group"] == group and r["tool"] == tool)


def held_out(shipped, fixed):
    """shipped: the shipped program's per-round ratios; fixed: {tool: the
    same rounds' ratios} of each fixed size. The fixed size picked on the
    odd rounds (indices 0, 2, ...), and the median, with its 95% interval,
    of shipped ÷ that size within each of the even rounds. The least of
    several medians of the same rounds lies below the truth by about the
    noise; picking and comparing on different rounds does not."""
    n = len(shipped)
    pick, judge = range(0, n, 2), range(1, n, 2)
    best = min(fixed, key=lambda t: statistics.median(fixed[t][i] for i in pick))
    return best, rounds.median_interval([shipped[i] / fixed[best][i] for i in judge])


def against_fixed(rows, resolve=None):
    """Each row with fixed-size builds: shipped ÷ the held-out best fixed
    size, and whether its interval resolves `resolve`."""
    out = []
    for key in dict.fromkeys((r["group"], r["input"]) for r in rows):
        mine = [r for r in rows if (r["group"], r["input"]) == key]
        fixed = {r["tool"]: r["ratios"] for r in mine if r["tool"].startswith("fixed") and len(r.get("ratios", ())) >= 4}
        shipped = [r for r in mine if r["tool"] == "spacequote" and len(r.get("ratios", ())) >= 4]
        if fixed and shipped:
            best, (ratio, low, high) = held_out(shipped[0]["ratios"], fixed)
            half = (high - low) / 2
            verdict = "" if resolve is None else f", {'resolves' if half <= resolve else 'does not resolve'} {resolve:g}"
            out.append(f"{key[0].replace(chr(92), '')}, {key[1]}: {ratio:.3f} [{low:.3f}, {high:.3f}] "
                       f"against {best} (half-width {half:.3f}, {len(shipped[0]['ratios']) // 2} rounds compared"
                       f"{verdict})")
    return "; ".join(out)


def headline(results):
    """The README's speed paragraph: the figures a user asks about first,
    each with its interval, and the CPU they were measured on."""
    rows = results["rows"]
    by = {(r["group"], r["input"], r["tool"]): r for r in rows}
    # A row's median ratio with its 95% interval, as text.
    shown = lambda r, digits=2: (f"{r['ratio']:.{digits}f} [{r['interval'][0]:.{digits}f}, "
                                 f"{r['interval'][1]:.{digits}f}]")
    null = lambda i, t: shown(by[("file -> /dev/null", i, t)])
    # The slow tools' few rounds, the lowest and highest of them, in
    # parentheses: brackets hold 95% intervals alone.
    other = lambda t: (lambda r: f"{r['ratio']:.0f} ({r['lowest']:.0f} to {r['highest']:.0f})")(
        by[("file -> /dev/null", "text (other tools)", t)])
    pipe = lambda t: shown(by[("cat \\| X \\| cat", "text", t)])
    line = lambda t: by[("one-line input, per run", "line", t)]
    text_mbs = (results["input_mib"] << 20) / by[("file -> /dev/null", "text", "spacequote")]["median_seconds"] / 1e6
    grown = " and ".join(f"{k} KiB" for k in results["pipe_kib"]) or "no larger size"
    # How many rounds the figures below took, fewest to most.
    counts = sorted(len(by[k]["ratios"]) for k in [("file -> /dev/null", i, "spacequote") for i in ("text", "dense")] +
                    [("cat \\| X \\| cat", "text", "spacequote"), ("one-line input, per run", "line", "spacequote")])
    count = f"{counts[0]}" if counts[0] == counts[-1] else f"{counts[0]} to {counts[-1]}"
    return "\n".join([
        f"Measured {results['date']} by `scripts/bench` on {results['cpu']} ({cpu_detail(results)}"
        f"{results['cores']} cores), inputs of {results['input_mib']} MiB already in memory: times as multiples "
        f"of `cat`'s, each the median of {count} rounds that run every command once in a new random "
        "order, with its 95% interval in brackets.", "",
        f"- Reading a file and writing to /dev/null: {null('text', 'spacequote')} × `cat`'s time on source code "
        f"({text_mbs:,.0f} MB/s), {null('dense', 'spacequote')} on text with a space before a quote every "
        f"~26 bytes. On the same source code `sed` takes {other('sed')} ×, `perl` {other('perl')} × and a "
        f"Python script {other('python')} × ({results['slow_rounds']} rounds each, their lowest and highest in "
        "parentheses).",
        f"- `cat | spacequote | cat` takes {pipe('spacequote')} × the time of `cat | cat | cat`. That is not "
        "spacequote outrunning `cat`: it grows the pipes on both its sides (here to "
        f"{grown}, from the kernel's 64 KiB), so the two `cat`s beside it are woken far less often, while "
        "`cat` in the middle leaves its pipes as they are.",
        f"- One short line, a whole run started from a shell loop: {line('spacequote')['median_seconds'] * 1e3:.2f} "
        f"ms, {shown(line('spacequote'))} × `cat`'s; a build without the confinement of "
        "[docs/design.md](docs/design.md) takes "
        f"{shown(line('unconfined'))} ×.", "",
        ("Every figure, the program at fixed block sizes and with its rewrite taken out, and earlier runs: "
         "[docs/speed.md](docs/speed.md).")])


def confinement_cost(results):
    """docs/design.md's figures for what confinement costs a short run."""
    by = {r["tool"]: r for r in results["rows"] if (r["group"], r["input"]) == ("one-line input, per run", "line")}
    shown = lambda t: (f"{by[t]['median_seconds'] * 1e6:.0f} µs, {by[t]['ratio']:.2f} [{by[t]['interval'][0]:.2f}, "
                       f"{by[t]['interval'][1]:.2f}]")
    return (f"Measured {results['date']} by `scripts/bench` on {results['cpu']} ({cpu_detail(results)}"
            f"{results['cores']} cores): a whole run on one short line from a shell loop of 200, the median over "
            f"{results['rounds']} shuffled rounds of its time as a multiple of `cat`'s, with its 95% interval: "
            f"shipped {shown('spacequote')}; Landlock but no system-call filter {shown('Landlock only')}; "
            f"unconfined {shown('unconfined')}; `cat` {by['cat']['median_seconds'] * 1e6:.0f} µs.")


def replace_between(path, name, section):
    text = path.read_text()
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    if start in text and end in text:
        head, rest = text.split(start, 1)
        path.write_text(head + start + "\n" + section + "\n" + end + rest.split(end, 1)[1])


def chart(rows, subtitle, png, out):
    dat = out / "throughput.dat"
    colour = {"spacequote": "0xc0392b", "cat": "0x7f8c8d"}
    with open(dat, "w") as f:
        for g, i, t, s, n in rows:
            if not n or t.startswith("fixed"):
                continue
            where = ("pipeline" if "|" in g else i.split(" ")[0] if "/dev/null" in g
                     else g.split(" ")[2] + " " + i)
            tool = t.replace("floor: no rewrite", "floor").replace("floor: load pass", "load pass")
            f.write(f'"{where}\\n{tool}" {n / s / 1e6:.1f} {colour.get(t, "0x3b6ea8")}\n')
    script = f"""
set terminal pngcairo size 1500,560 font ",10"
set output "{png}"
set title "Throughput, MB/s (log scale): files to /dev/null, to tmpfs and to disk, and cat | X | cat\\n{subtitle}"
set style fill solid 0.85 border -1
set boxwidth 0.7
set logscale y
set yrange [10:*]
set grid ytics
set bmargin 7
set xtics font ",8" rotate by -35 left
unset key
set xrange [-0.6:*]
plot "{dat}" using 0:2:3:xtic(1) with boxes linecolor rgb variable
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        dat.unlink()


if __name__ == "__main__":
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if args[:1] == ["--render"]:
        # The text again from saved results, without measuring.
        render(json.load(open(args[1] if len(args) > 1 else RESULTS / "results.json")), draw_chart=False,
               write=write)
    elif args:
        sys.exit(__doc__)
    else:
        main(write)
