# SPDX-License-Identifier: MIT
"""Times spacequote against cat and other tools on generated inputs.

Every timing is the median of runs interleaved across the tools being
compared (round after round), taken by hyperfine. Prints a table, saves
results under bench/results/ and rewrites the figures section of README.md.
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
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
SQ = BUILD / "spacequote"
DATA = BUILD / "bench-data"
RESULTS = ROOT / "bench" / "results"
MIB = int(os.environ.get("BENCH_MIB", "1024"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
STREAM_GIB = int(os.environ.get("BENCH_STREAM_GIB", "4"))

SED = r"""sed 's/ "/\\"/g'"""
PERL = r"""perl -pe 's/ "/\\"/g'"""
AWK = r"""awk '{ gsub(/ "/, "\\\""); print }'"""
PYTHON = f"python3 {shlex.quote(str(ROOT / 'bench' / 'chunked_replace.py'))}"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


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
        inputs[name] = path

    def text():
        # Source code: the C headers of this machine, over and over.
        headers = sorted(Path("/usr/include").rglob("*.h"))
        seed = b"".join(p.read_bytes() for p in headers if p.is_file())
        while True:
            yield seed

    def dense():
        # Shell arguments and JSON: a space before a quote every ~26 bytes.
        rng = random.Random(7)
        words = [b'--name', b'"build server"', b'-t', b'"x86 64"', b'{"id": 17,', b'"tags": ["a", "b c"]}', b'run',
                 b'"$HOME/out dir"\n', b'--verbose', b'build', b'-o', b'out.txt', b'--jobs=4', b'make']
        while True:
            yield b" ".join(rng.choice(words) for _ in range(1 << 18)) + b" "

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


def hyperfine(command, runs, warmup=1):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            ["hyperfine", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
             "--export-json", out.name, command],
            check=True, stdout=subprocess.DEVNULL)
        result = json.load(open(out.name))["results"][0]
    return result["times"]


def compare(group, commands, runs):
    """commands: {tool: shell command}; runs: {tool or "*": runs per round}.
    Tools taking one run a round are the slow ones: they get no warm-up,
    the page cache being warm from the others."""
    times = {tool: [] for tool in commands}
    for r in range(ROUNDS):
        for tool, command in commands.items():
            log(f"[{group}] round {r + 1}/{ROUNDS}: {tool}")
            n = runs.get(tool, runs["*"])
            times[tool] += hyperfine(command, n, warmup=0 if n == 1 else 1)
    return {tool: statistics.median(t) for tool, t in times.items()}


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


def peak_rss_kib(command):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(
            f"yes 'say \"hi\" to all' | head -c {STREAM_GIB}G | /usr/bin/time -f %M -o {out.name} {command} > /dev/null",
            shell=True, check=True)
        return int(Path(out.name).read_text().split()[-1])


def kernel_figures():
    out = subprocess.run([str(BUILD / "bench" / "kernel_bench"), "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, check=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if "error_occurred" in b:
            continue
        rows[b["name"]] = b["bytes_per_second"]
    return rows


def cpu_name():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main():
    # Bytes, not characters, for every tool: the same work as spacequote's.
    os.environ["LC_ALL"] = "C"
    inputs = make_inputs()
    check_same_output(inputs)
    q = lambda p: shlex.quote(str(p))
    sq = q(SQ)
    rows = []  # (group, input, tool, seconds, bytes)

    slow = {"sed": SED, "perl": PERL, "awk": AWK, "python": PYTHON}
    for name in ("text", "dense", "pairs", "random"):
        f = q(inputs[name])
        commands = {"cat": f"cat < {f} > /dev/null", "spacequote": f"{sq} < {f} > /dev/null"}
        tools = slow if name == "text" else {"sed": SED}
        commands.update({t: f"{c} < {f} > /dev/null" for t, c in tools.items()})
        med = compare(f"file {name}", commands, {"*": 1, "cat": 5, "spacequote": 5})
        rows += [("file -> /dev/null", name, t, s, MIB << 20) for t, s in med.items()]

    f = q(inputs["text"])
    med = compare("pipeline", {"cat": f"cat {f} | cat | cat > /dev/null",
                               "spacequote": f"cat {f} | {sq} | cat > /dev/null"}, {"*": 5})
    rows += [("cat \\| X \\| cat", "text", t, s, MIB << 20) for t, s in med.items()]

    stream = f"yes 'say \"hi\" to all' | head -c {STREAM_GIB}G"
    med = compare("stream", {"cat": f"{stream} | cat > /dev/null", "spacequote": f"{stream} | {sq} > /dev/null"},
                  {"*": 2})
    rows += [(f"{STREAM_GIB} GiB from a pipe", "yes", t, s, STREAM_GIB << 30) for t, s in med.items()]

    # A script calling the tool in a loop: 200 calls a sample, so that the
    # start-up of the timing shell is spread thin.
    line = q(inputs["line"])
    loop = "for i in $(seq 200); do {} < " + line + " > /dev/null; done"
    med = compare("per run", {"cat": loop.format("cat"), "spacequote": loop.format(sq)}, {"*": 5})
    rows += [("one-line input, per run", "line", t, s / 200, 0) for t, s in med.items()]

    body, block_kib = subprocess.run([str(BUILD / "bench" / "body_probe")], capture_output=True, text=True,
                                     check=True).stdout.split()
    rss = {t: peak_rss_kib(c) for t, c in {"cat": "cat", "spacequote": sq}.items()}
    results = {"date": datetime.date.today().isoformat(), "cpu": cpu_name(), "cores": os.cpu_count(),
               "body": body, "block_kib": int(block_kib), "input_mib": MIB, "rounds": ROUNDS, "stream_gib": STREAM_GIB,
               "rows": [dict(zip(("group", "input", "tool", "median_seconds", "bytes"), r)) for r in rows],
               "peak_rss_kib": rss, "kernel_bytes_per_second": kernel_figures(),
               "ldd": subprocess.run(["ldd", str(SQ)], capture_output=True, text=True).stdout}
    RESULTS.mkdir(parents=True, exist_ok=True)
    json.dump(results, open(RESULTS / "results.json", "w"), indent=1)
    render(results)


def render(results):
    """Table, CSV, chart and README section from one set of results."""
    rows = [(r["group"], r["input"], r["tool"], r["median_seconds"], r["bytes"]) for r in results["rows"]]
    rss, kernels, gib = results["peak_rss_kib"], results["kernel_bytes_per_second"], results["stream_gib"]
    cat_time = {(g, i): s for g, i, t, s, _ in rows if t == "cat"}
    table = ["| run | input | tool | median | MB/s | × cat |", "|---|---|---|---:|---:|---:|"]
    csv = ["group,input,tool,median_seconds,mb_per_s,ratio_to_cat"]
    for g, i, t, s, n in rows:
        ratio = s / cat_time[(g, i)]
        mbs = n / s / 1e6 if n else 0
        shown = f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s"
        table.append(f"| {g} | {i} | {t} | {shown} | {mbs:,.0f} | {ratio:.2f} |" if n else
                     f"| {g} | {i} | {t} | {shown} | | {ratio:.2f} |")
        csv.append(f"{g.replace(chr(92), '')},{i},{t},{s:.6f},{mbs:.1f},{ratio:.4f}")
    table.append(f"| peak RSS, {gib} GiB streamed | yes | cat | {rss['cat']} KiB | | 1.00 |")
    table.append(f"| peak RSS, {gib} GiB streamed | yes | spacequote | {rss['spacequote']} KiB | | "
                 f"{rss['spacequote'] / rss['cat']:.2f} |")

    ktable = ["| body | input | GB/s (memcpy + rewrite) | GB/s (memcpy alone) | time × memcpy |",
              "|---|---|---:|---:|---:|"]
    for name, bps in kernels.items():
        if name.startswith("memcpy+"):
            body, kind = name[len("memcpy+"):].split("/")
            body = "read-only pass (floor)" if body == "load" else body
            base = kernels[f"memcpy/{kind}"]
            ktable.append(f"| {body} | {kind} | {bps / 1e9:.1f} | {base / 1e9:.1f} | {base / bps:.2f} |")

    date, cpu = results["date"], results["cpu"]
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "results.csv").write_text("\n".join(csv) + "\n")
    chart(rows, f"{cpu}, {date}")

    section = "\n".join([
        f"Measured {date} on {cpu} ({results['cores']} cores; body `{results.get('body', '?')}`, "
        f"{results.get('block_kib', '?')} KiB blocks), inputs of {results['input_mib']} MiB, medians of "
        f"{results['rounds']} interleaved rounds, `LC_ALL=C` for every tool (`scripts/bench`; raw figures in "
        "`bench/results/`).", "",
        "![throughput](bench/results/throughput.png)", "", *table, "",
        "The rewrite bodies alone, on one 128 KiB block in cache (Google Benchmark; each iteration restores "
        "the block with memcpy first, so the last column is the whole cost over a bare copy; the read-only pass "
        "loads every byte once with 16-byte vectors and changes nothing):", "", *ktable, "",
        "`ldd build/spacequote`:", "", "```", results["ldd"].strip("\n").replace(str(BUILD), "build"), "```"])
    readme = ROOT / "README.md"
    text = readme.read_text()
    start, end = "<!-- bench:start -->", "<!-- bench:end -->"
    if start in text and end in text:
        head, rest = text.split(start, 1)
        readme.write_text(head + start + "\n" + section + "\n" + end + rest.split(end, 1)[1])
    print("\n".join(table))
    print()
    print("\n".join(ktable))
    print()
    print(results["ldd"])


def chart(rows, subtitle):
    dat = RESULTS / "throughput.dat"
    colour = {"spacequote": "0xc0392b", "cat": "0x7f8c8d"}
    with open(dat, "w") as f:
        for g, i, t, s, n in rows:
            if not n:
                continue
            where = i if g.startswith("file") else "pipeline" if "|" in g else "stream"
            f.write(f'"{where}\\n{t}" {n / s / 1e6:.1f} {colour.get(t, "0x3b6ea8")}\n')
    script = f"""
set terminal pngcairo size 1200,520 font ",10"
set output "{RESULTS / 'throughput.png'}"
set title "Throughput, MB/s (log scale): files to /dev/null, cat | X | cat, and 4 GiB from yes\\n{subtitle}"
set style fill solid 0.85 border -1
set boxwidth 0.7
set logscale y
set yrange [10:*]
set grid ytics
set bmargin 5
set xtics font ",9"
unset key
set xrange [-0.6:*]
plot "{dat}" using 0:2:3:xtic(1) with boxes linecolor rgb variable
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    dat.unlink()


if __name__ == "__main__":
    if sys.argv[1:] == ["--render"]:
        render(json.load(open(RESULTS / "results.json")))
    else:
        main()
