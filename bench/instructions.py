# SPDX-License-Identifier: MIT
"""Guest instructions per input byte of each rewrite body, counted under qemu-user.

No machine here runs armhf, i386, s390x or riscv64 natively, and an emulator's time
says nothing of hardware, so the bodies of those targets are compared by
what they execute: qemu 7.2 run with -singlestep -d nochain,exec logs one
"Trace" line for every guest instruction. bench/body_count rewrites two
copies of the input or one; the difference of the two counts is one pass of
the body and nothing else. amd64's 16-byte body and word body are counted
the same way, for scale. Builds what it needs into build-count-<arch>/,
prints a table and rewrites the instructions section of docs/design.md.
"""
import datetime
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402  the benchmark's own inputs

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = 256 << 10
# Debian architecture: toolchain file (None: this machine's), qemu, the
# target's root, and the CPU model and body of each count.
TARGETS = {
    "amd64": (None, "qemu-x86_64", None, [("max", "vec128"), ("max", "word")]),
    "armhf": ("armhf", "qemu-arm", "/usr/arm-linux-gnueabihf", [("cortex-a15", "neon"), ("cortex-a15", "word")]),
    "i386": ("i386", "qemu-i386", "/usr/i686-linux-gnu", [("max", "avx2"), ("max", "sse2"), ("max", "word")]),
    "s390x": ("s390x", "qemu-s390x", "/usr/s390x-linux-gnu", [("max", "zvector"), ("max", "word")]),
    "riscv64": ("riscv64", "qemu-riscv64", "/usr/riscv64-linux-gnu",
                [("rv64,v=true,vext_spec=v1.0", "rvv"), ("rv64,v=true,vext_spec=v1.0", "word")]),
}


def sample(pieces):
    out = b""
    for piece in pieces():
        out += piece
        if len(out) >= SAMPLE:
            return out[:SAMPLE]


def build(arch, toolchain):
    out = ROOT / f"build-count-{arch}"
    args = ["cmake", "-S", str(ROOT), "-B", str(out), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DSPACEQUOTE_TESTS=OFF", "-DSPACEQUOTE_BENCH=ON"]
    if toolchain:
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / (toolchain + '.cmake')}")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out), "--target", "body_count"], check=True, stdout=subprocess.DEVNULL)
    return out / "bench" / "body_count"


def count(qemu, root, cpu, program, body, runs, data):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as tmp:
        log = Path(tmp) / "trace"
        argv = [qemu, "-cpu", cpu, "-singlestep", "-d", "nochain,exec", "-D", str(log)]
        if root:
            argv += ["-L", root, "-E", f"LD_LIBRARY_PATH={root}/lib"]
        subprocess.run(argv + [str(program), body, str(runs)], input=data, check=True)
        with open(log, "rb") as f:
            return sum(chunk.count(b"Trace ") for chunk in iter(lambda: f.read(1 << 24), b""))


def main():
    inputs = {"text": sample(run.text_pieces), "dense": sample(run.dense_pieces)}
    rows = []
    for arch, (toolchain, qemu, root, counts) in TARGETS.items():
        program = build(arch, toolchain)
        for cpu, body in counts:
            per_byte = {}
            for name, data in inputs.items():
                one = count(qemu, root, cpu, program, body, 1, data)
                two = count(qemu, root, cpu, program, body, 2, data)
                per_byte[name] = (two - one) / len(data)
            rows.append((arch, cpu, body, per_byte["text"], per_byte["dense"]))
            print(f"{arch} {body}: {per_byte['text']:.2f} text, {per_byte['dense']:.2f} dense", file=sys.stderr)
    words = {arch: text for arch, _, body, text, _ in rows if body == "word"}
    table = ["| architecture | qemu CPU | body | instructions a byte, text | dense | × word body, text |",
             "|---|---|---|---:|---:|---:|"]
    for arch, cpu, body, text, dense in rows:
        table.append(f"| {arch} | {cpu} | {body} | {text:.2f} | {dense:.2f} | {text / words[arch]:.2f} |")
    version = subprocess.run(["qemu-x86_64", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    section = "\n".join([
        f"Counted {datetime.date.today().isoformat()} with {version} (`python3 bench/instructions.py`): guest "
        f"instructions of one pass of each body over {SAMPLE >> 10} KiB of the benchmark's text (C headers) and "
        "dense input (a pair every ~26 bytes), a byte, under `-singlestep -d nochain,exec`.", "", *table])
    print(section)
    run.replace_between(ROOT / "docs" / "design.md", "instructions", section)


if __name__ == "__main__":
    os.environ["LC_ALL"] = "C"
    main()
