# SPDX-License-Identifier: MIT
"""Every number the prose states about the block chooser's judgement, held
against the code: the sizes, the first and the largest block, the rounds,
the bytes of a trial, its warm-up blocks, the quantile, the size kept
before the first look, the margin and what looking costs, as the defaults
of Judgement in src/block_chooser.h and the constants beside it set them.

    python3 tests/judgement_prose.py SOURCE_DIR

Reads the whole manual, the comment on kJudgement, the
paragraph of docs/speed.md that says how the program is fast, docs/design.md's
"Block size and body" and bench/picks.py. Each place is searched for the
phrasings below wherever they stand; each place must state each of the
numbers listed for it at least once, and every statement of such a number
must match the code. Exit status 1 names every sentence that does not.
"""
import re
import sys
from pathlib import Path

NUMBER_WORDS = {w: n for n, w in enumerate(
    "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
    "seventeen eighteen nineteen twenty".split())}
NUMBER_WORDS["a"] = 1
NUMBER = r"(\d+|" + "|".join(sorted(NUMBER_WORDS, key=len, reverse=True)) + r")"
SIZE = r"(\d+ [KM]iB)"
ORDINALS = {"half": 2, "third": 3, "quarter": 4, "fifth": 5, "tenth": 10, "twentieth": 20, "twenty-fifth": 25,
            "fiftieth": 50, "hundredth": 100}
FRACTION = r"(a (?:" + "|".join(ORDINALS) + r")|\d+ ?%|\d+ per ?cent|\d+ hundredths)"
QUANTILES = {"median": 50, "lower quartile": 25, "upper quartile": 75}


def number(text):
    text = text.lower()
    return NUMBER_WORDS[text] if text in NUMBER_WORDS else int(text)


def size(text):
    n, unit = text.split()
    return int(n) << (10 if unit == "KiB" else 20)


def percent(text):
    text = text.lower()
    if text.startswith("a "):
        return 100 / ORDINALS[text[2:]]
    return float(re.match(r"\d+", text).group())


def evaluate(expr, names):
    """An integer expression of the header: literals, typed literals
    (std::size_t{128}), names defined before, *, + and <<."""
    expr = re.sub(r"std::\w+\{(\d+)\}", r"\1", expr)
    expr = re.sub(r"\b(k\w+)\b", lambda m: str(names[m.group(1)]), expr)
    if not re.fullmatch(r"[\d\s*+<()]+", expr):
        raise ValueError(f"cannot read {expr!r}")
    return eval(expr)  # digits and operators only, checked above


def constants(src):
    """The judgement the program ships and the sizes it chooses among."""
    header = (src / "src" / "block_chooser.h").read_text()
    names = {}
    m = re.search(r"inline constexpr std::size_t kFirstBlock = ([^;]+);", header)
    names["kFirstBlock"] = evaluate(m.group(1), names)
    m = re.search(r"inline constexpr std::size_t kBlockSizes\[\] = \{([^}]+)\};", header)
    sizes = [evaluate(e, names) for e in m.group(1).split(",")]
    if not re.search(r"inline constexpr Judgement kJudgement\{\};", header):
        raise ValueError("kJudgement is no longer Judgement's defaults: read its initialiser here")
    body = re.search(r"struct Judgement \{(.*?)\n\};", header, re.S).group(1)
    fields = {}
    for name, expr in re.findall(r"^\s*(?:unsigned|std::size_t|std::uint64_t) (\w+) = ([^;]+);", body, re.M):
        fields[name] = evaluate(expr, names)
    wanted = {"rounds", "trial_blocks", "trial_bytes", "warm_blocks", "quantile_percent", "margin_percent",
              "default_size", "settle_factor"}
    if set(fields) != wanted:
        raise ValueError(f"Judgement's fields are {sorted(fields)}, this test reads {sorted(wanted)}")
    return {"first": names["kFirstBlock"], "sizes": sizes, "largest": sizes[-1], **fields}


def man_text(path):
    """The text of an mdoc page, comments dropped and macros' names with
    them: the whole page, so that sections may be renamed and moved."""
    lines = []
    for line in path.read_text().splitlines():
        if not line.startswith(".\\\""):
            lines.append(re.sub(r"^\.\w+\s*", "", line))
    return " ".join(lines)


def markdown_paragraph(path, start):
    """The paragraph of a Markdown file that begins with `start`."""
    for paragraph in re.split(r"\n\s*\n", path.read_text()):
        if paragraph.lstrip().startswith(start):
            return " ".join(paragraph.split())
    return ""


def comment_before(path, declaration):
    """The // comment lines directly above a declaration, as one text."""
    lines = path.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(declaration))
    comment = []
    for line in reversed(lines[:at]):
        if not line.startswith("//"):
            break
        comment.insert(0, line[2:].strip())
    return " ".join(comment)


def claims(c):
    """Each kind of statement: a pattern (its groups are the numbers) and
    whether the numbers it found are what the code says."""
    sizes = c["sizes"]
    quantile = lambda t: QUANTILES[t] if t in QUANTILES else int(re.match(r"\d+", t).group())
    settle_cost = 100 / (c["settle_factor"] + 1)  # a look's bytes against the bytes settled on after it
    return {
        "sizes": (rf"{SIZE}((?:, {SIZE})+),? and {SIZE}",
                  lambda m: [size(s) for s in re.findall(SIZE, m.group(0))] == sizes),
        "range of sizes": (rf"{SIZE} to {SIZE}", lambda m: [size(m[1]), size(m[2])] == [sizes[0], sizes[-1]]),
        "first block": (rf"first (?:read|block) (?:asks for|is|of) {SIZE}", lambda m: size(m[1]) == c["first"]),
        "largest block": (rf"\breads ask for {SIZE}", lambda m: size(m[1]) == c["largest"]),
        "rounds": (rf"\b{NUMBER} rounds\b", lambda m: number(m[1]) == c["rounds"]),
        "trial bytes": (rf"(?:on|and) {SIZE} (?:of input|at each size)", lambda m: size(m[1]) == c["trial_bytes"]),
        "warm-up": (rf"\b{NUMBER} (?:untimed|warm-up) blocks?\b|first (block|{NUMBER} blocks) of every trial untimed",
                    lambda m: number(m[1] or m[3] or "one") == c["warm_blocks"]),
        "quantile": (r"by the (median|lower quartile|upper quartile|\d+% quantile)",
                     lambda m: quantile(m[1]) == c["quantile_percent"]),
        "kept before the first look": (rf"(?:starts (?:from|at|with)|leaving|keeps|kept at) {SIZE}|"
                                       rf"{SIZE} with the first body kept",
                                       lambda m: size(m[1] or m[2]) == c["default_size"]),
        "margin": (rf"(?:judged|at least) {FRACTION} (?:faster|cheaper)",
                   lambda m: percent(m[1]) == c["margin_percent"]),
        "cost of looking": (r"(about|under|less than) (\d+(?:\.\d+)?)% of a long run",
                            lambda m: round(settle_cost) == float(m[2]) if m[1] == "about" else
                            settle_cost < float(m[2])),
    }


def places(src):
    """Each place of prose, its text, and the claims it must make."""
    return [
        ("man/spacequote.1", man_text(src / "man" / "spacequote.1"),
         ["sizes", "first block", "largest block", "rounds", "trial bytes", "warm-up", "quantile",
          "kept before the first look", "margin", "cost of looking"]),
        ("src/block_chooser.h, the comment on kJudgement",
         comment_before(src / "src" / "block_chooser.h", "inline constexpr Judgement kJudgement"),
         ["rounds", "trial bytes", "warm-up", "quantile", "kept before the first look", "margin"]),
        ("docs/speed.md, \"How it is fast\"", markdown_paragraph(src / "docs" / "speed.md", "How it is fast"),
         ["range of sizes", "warm-up", "quantile", "kept before the first look", "margin"]),
        ("docs/design.md, Block size and body",
         markdown_paragraph(src / "docs" / "design.md", "On long input the program measures"), ["range of sizes"]),
        ("bench/picks.py, the comment on the look", comment_of_look(src / "bench" / "picks.py"),
         ["rounds", "trial bytes", "warm-up"]),
    ]


def comment_of_look(path):
    """picks.py's comment on the look it expects."""
    lines = path.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("LOOK_ROUNDS"))
    comment = []
    for line in reversed(lines[:at]):
        if not line.startswith("#"):
            break
        comment.insert(0, line[1:].strip())
    return " ".join(comment)


def picks_constants(src, c):
    """bench/picks.py tells a run's pick from the look's reads: its own copy
    of the look's numbers must be the program's."""
    text = (src / "bench" / "picks.py").read_text()
    m = re.search(r"^LOOK_ROUNDS, TRIAL, WARM = (\d+), 1 << (\d+), (\d+)$", text, re.M)
    s = re.search(r"^SIZES = \[([^\]]+)\]$", text, re.M)
    if not m or not s:
        return ["bench/picks.py: no `LOOK_ROUNDS, TRIAL, WARM = N, 1 << N, N` or `SIZES = [...]` line to check"]
    got = {"rounds": int(m[1]), "trial_bytes": 1 << int(m[2]), "warm_blocks": int(m[3]),
           "sizes": [evaluate(e.replace("KIB", "1024"), {}) for e in s[1].split(",")]}
    return [f"bench/picks.py: {k} is {v}, the program's {c[k]}" for k, v in got.items() if v != c[k]]


def check(src):
    c = constants(src)
    kinds = claims(c)
    faults = picks_constants(src, c)
    for place, text, required in places(src):
        if not text:
            faults.append(f"{place}: not found")
            continue
        for kind in required:
            pattern, right = kinds[kind]
            found = list(re.finditer(pattern, text))
            if not found:
                faults.append(f"{place}: no statement of the {kind} (a phrase like /{pattern}/)")
            for m in found:
                if not right(m):
                    sentence = text[max(0, m.start() - 60):m.end() + 20]
                    faults.append(f"{place}: the {kind} stated as \"{m.group(0)}\" is not the code's: ...{sentence}...")
    return c, faults


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    try:
        c, faults = check(src)
    except (ValueError, AttributeError, KeyError, StopIteration) as e:
        # The code or a place of prose no longer has the shape read here.
        sys.exit(f"cannot read the judgement or its prose ({type(e).__name__}: {e}): update {Path(__file__).name}")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"ok: the prose states the judgement as the code has it: {c}")


if __name__ == "__main__":
    main()
