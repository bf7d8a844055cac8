# SPDX-License-Identifier: MIT
"""The prose held against the program's own lists.

    python3 tests/lists_prose.py messages SOURCE_DIR
    python3 tests/lists_prose.py judges SOURCE_DIR

messages: the rows of src/messages.h against the manual's DIAGNOSTICS,
which must name exactly the program's messages, and against README.md and
debian/tests/installed, which may name no other. A message there is a
line, or a quoted string, beginning "spacequote: "; its error part must be
one the C library writes.

judges: each judge in check_streams' list (src/same_stream.cpp) has a row
in docs/judges.txt, each row names a judge there, and each row's README
sentence stands in a bullet of README.md's "What is refused" and its
manual item in a bullet of the manual's "Runs that would read their own
output".

Exit status 1 names every fault.
"""
import errno
import os
import re
import sys
from pathlib import Path

# The C library's texts for every errno, as strerror(3) writes them.
ERRORS = {os.strerror(n) for n in errno.errorcode}


def table(src):
    """The rows of src/messages.h: the lines' parts, the stream names, the
    refusals and what a check can fail to tell."""
    text = (src / "src" / "messages.h").read_text()
    rows = {"part": {}, "Stream": [], "Refusal": [], "Unchecked": []}
    read = []
    for m in re.finditer(r'^inline constexpr const char\* (\w+) = ("[^"]*");$', text, re.M):
        rows["part"][m[1]] = m[2][1:-1]
        read.append(m.span(2))
    for m in re.finditer(r'^inline constexpr (Stream|Refusal|Unchecked|Each) \w+\{(.*)\};$', text, re.M):
        texts = re.findall(r'"[^"]*"', m[2])
        if m[2] != (", ".join("{" + t + "}" for t in texts) if m[1] == "Each" else texts[0]):
            raise ValueError(f"src/messages.h: a row this check cannot read: {m[0]}")
        rows["Unchecked" if m[1] == "Each" else m[1]] += [t[1:-1] for t in texts]
        read.append(m.span(2))
    # Every string of the table is in a row read above.
    for m in re.finditer(r'"[^"]*"', text):
        line = text[text.rfind("\n", 0, m.start()) + 1:text.find("\n", m.start())].strip()
        if not line.startswith("//") and not any(a <= m.start() < b for a, b in read):
            raise ValueError(f"src/messages.h: a row this check cannot read: {line}")
    for name in ("kProgram", "kCannotCheck", "kClosedNote"):
        if name not in rows["part"]:
            raise ValueError(f"src/messages.h: no {name}")
    return rows


def shapes(rows):
    """Each message as the manual's DIAGNOSTICS names it, "error" and
    "what" standing for the parts that vary."""
    closed = os.strerror(errno.EBADF) + rows["part"]["kClosedNote"]
    out = set(rows["Refusal"])
    for stream in rows["Stream"]:
        out |= {f"{stream}: error", f"{stream}: {closed}"}
    out.add(rows["part"]["kCannotCheck"] + "what: error")
    return out


def known(rows, message):
    """Whether a message as the program would write it, without its
    "spacequote: ", is one of the table's."""
    if message in rows["Refusal"]:
        return True
    cannot = rows["part"]["kCannotCheck"]
    if message.startswith(cannot):
        what, _, err = message[len(cannot):].partition(": ")
        return what in rows["Unchecked"] and err in ERRORS
    for stream in rows["Stream"]:
        if message.startswith(stream + ": "):
            err = message[len(stream) + 2:]
            return err in ERRORS or err.removesuffix(rows["part"]["kClosedNote"]) in ERRORS
    return False


def mdoc_words(line):
    """The words of one mdoc line, its macros' names and escapes dropped,
    closing punctuation joined to the word before, as mandoc sets it."""
    if line.startswith("."):
        line = re.sub(r"\b(?:It|Li|Ar|Dq|Ql|Pq|No|Sy|Pa|Xr|Sx|Em|Fl|Dv|Er|Nm)\b", "", line[1:])
    line = line.replace("\\&", "").replace("\\(dq", '"').replace("\\e", "\\")
    return re.sub(r"\s+([.,:;)\]])(?=\s|$)", r"\1", " ".join(line.split()))


def section(lines, start, stop):
    """The lines after the first that matches start, up to one that matches stop."""
    at = next((i for i, line in enumerate(lines) if re.match(start, line)), None)
    if at is None:
        return []
    end = next((i for i in range(at + 1, len(lines)) if re.match(stop, lines[i])), len(lines))
    return lines[at + 1:end]


def list_items(lines):
    """The items of the first list in lines: each item's .It line and the
    lines up to the next item of that list, nested lists included."""
    items = []
    depth = 0
    for line in lines:
        if line.startswith(".Bl"):
            depth += 1
        elif line.startswith(".El"):
            depth -= 1
            if depth == 0:
                break
        elif line.startswith(".It") and depth == 1:
            items.append([line])
        elif items and depth >= 1:
            items[-1].append(line)
    return items


def manual_lines(src):
    return [line for line in (src / "man" / "spacequote.1").read_text().splitlines() if not line.startswith('.\\"')]


def messages_in(path, program):
    """Each message a file of prose or shell names: text after program
    ("spacequote: ") at the start of a line or of a quoted string, up to the
    quote's end, a comment or the line's end."""
    found = []
    p = re.escape(program)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        for m in re.finditer(rf'^\s*{p}(.*?)\s*(?:\s#.*)?$|(["`]){p}(.*?)\2', line):
            found.append((number, m[1] if m[1] is not None else m[3]))
    return found


def check_messages(src):
    rows = table(src)
    faults = []
    diagnostics = section(manual_lines(src), r"\.Sh DIAGNOSTICS", r"\.Sh ")
    items = list_items(diagnostics)
    named = {mdoc_words(item[0]) for item in items}
    wanted = shapes(rows)
    for shape in sorted(wanted - named):
        faults.append(f"man/spacequote.1: DIAGNOSTICS has no item {shape!r}")
    for shape in sorted(named - wanted):
        faults.append(f"man/spacequote.1: DIAGNOSTICS has the item {shape!r}, which the program never writes")
    # What a check cannot tell: each one quoted in the "cannot check" item.
    cannot = next((item for item in items if mdoc_words(item[0]).startswith(rows["part"]["kCannotCheck"])), [])
    whats = {mdoc_words(line[4:]).rstrip(",.;") for line in cannot if line.startswith(".Dq ")}
    for what in sorted(set(rows["Unchecked"]) - whats):
        faults.append(f"man/spacequote.1: the \"cannot check\" item does not name {what!r}")
    for what in sorted(whats - set(rows["Unchecked"])):
        faults.append(f"man/spacequote.1: the \"cannot check\" item names {what!r}, which the program never writes")
    program = rows["part"]["kProgram"]
    for name in ("README.md", "debian/tests/installed"):
        for number, message in messages_in(src / name, program):
            if not known(rows, message):
                faults.append(f"{name}:{number}: \"{program}{message}\" is no message of src/messages.h")
    # The program's other sources write no message of their own.
    texts = rows["Refusal"] + rows["Stream"] + [rows["part"]["kCannotCheck"], program]
    for path in sorted((src / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.name == "messages.h":
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//")[0]
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', code):
                if any(literal.startswith(t) for t in texts):
                    faults.append(f"{path.relative_to(src)}:{number}: the message \"{literal}\" is written here, "
                                  "not taken from a row of src/messages.h")
    return faults


def judges_in_code(src):
    """The judges of check_streams' list, in its order."""
    text = (src / "src" / "same_stream.cpp").read_text()
    m = re.search(r"for \(const auto judge :\s*\{([^}]*)\}\)", text)
    if not m:
        raise ValueError("src/same_stream.cpp: no `for (const auto judge : {...})` in check_streams")
    return [name.strip() for name in m[1].split(",")]


def judge_rows(src):
    """docs/judges.txt: a judge's name alone on a line, then its README
    sentence and its manual item, each on indented lines after "README:"
    or "manual:"."""
    rows = {}
    name = field = None
    for number, line in enumerate((src / "docs" / "judges.txt").read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        if not line[0].isspace():
            name, field = line.strip(), None
            if name in rows:
                raise ValueError(f"docs/judges.txt:{number}: a second row for {name}")
            rows[name] = {}
        elif m := re.match(r"\s+(README|manual):\s*(.*)", line):
            field = m[1]
            rows[name][field] = m[2]
        elif name and field:
            rows[name][field] += " " + line.strip()
        else:
            raise ValueError(f"docs/judges.txt:{number}: a line of no row: {line.strip()}")
    return rows


def readme_bullets(src, heading):
    """The bullets under a README heading, each as one line of words."""
    lines = section((src / "README.md").read_text().splitlines(), re.escape(heading) + "$", r"#")
    bullets = []
    for line in lines:
        if line.startswith("- "):
            bullets.append(line[2:])
        elif bullets and line.startswith("  ") and line.strip():
            bullets[-1] += " " + line.strip()
        elif not line.strip() and bullets and bullets[-1] is not None:
            bullets.append(None)  # a paragraph ends the bullet before it
    return [" ".join(b.split()) for b in bullets if b]


def check_judges(src):
    faults = []
    code = judges_in_code(src)
    rows = judge_rows(src)
    for name in code:
        if name not in rows:
            faults.append(f"docs/judges.txt: no row for {name}, a judge of check_streams")
    for name in rows:
        if name not in code:
            faults.append(f"docs/judges.txt: the row {name} names no judge of check_streams")
    refused = readme_bullets(src, "## What is refused")
    manual = [" ".join(mdoc_words(line) for line in item)
              for item in list_items(section(manual_lines(src), r"\.Ss Runs that would read their own output",
                                             r"\.S[sh] "))]
    for name, row in rows.items():
        for field, place, bullets in (("README", "README.md's \"What is refused\"", refused),
                                      ("manual", "the manual's \"Runs that would read their own output\"", manual)):
            said = " ".join(row.get(field, "").split())
            if not said:
                faults.append(f"docs/judges.txt: the row {name} has no {field} line")
            elif not any(said in bullet for bullet in bullets):
                faults.append(f"{place}: no bullet says {name}'s {said!r}")
    return faults


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("messages", "judges"):
        print(__doc__, file=sys.stderr)
        return 2
    src = Path(sys.argv[2])
    try:
        faults = check_messages(src) if sys.argv[1] == "messages" else check_judges(src)
    except ValueError as e:
        faults = [str(e)]
    for fault in faults:
        print(fault)
    if not faults:
        print(f"ok: {sys.argv[1]}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
