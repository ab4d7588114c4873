#!/usr/bin/env python3
"""clang-tidy over the project's translation units in a compilation database, a folder at a time.

Most of clang-tidy's time per source goes to parsing and walking what all sources of a folder
include alike (GoogleTest, nlohmann-json, the standard library), so the sources of one folder
that are compiled with the same options are checked together: their texts one after another in
one file under <build>/tidy/, each behind a #line naming its own file. Each source's text is still
in the main file, so checks that only look at the main file (misc-unused-using-decls) see all of
them, and the findings are given with the sources' own paths and lines.

Sources with a program's entry point (main, BENCHMARK_MAIN, the libFuzzer entry points) are checked
alone. Sources that do not compile together (a name defined by two of them) are split where the
first error is, down to single sources, with a note: the result never depends on the grouping.

Usage: tidy.py --build DIR --units REGEX --log FILE [--jobs N] [--clang-tidy PATH] [--separate]
(--separate: every source alone, as the build compiles it.) Exit status 0 when nothing is found,
1 when something is (the findings are in the log).
"""

import argparse
import bisect
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ENTRY_POINT = re.compile(
    r'^\s*(?:extern\s+"C"\s+)?(?:int\s+(?:main|LLVMFuzzerTestOneInput|LLVMFuzzerInitialize)\s*\(|BENCHMARK_MAIN\s*\()',
    re.MULTILINE,
)


def code_only(text):
    """The text with comments, string and character literals blanked out, lines kept in place."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        word = re.search(r"\w*$", text[max(0, i - 8):i]).group(0)  # what stands right before
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == '"' and word in ("R", "u8R", "uR", "UR", "LR") and re.match(r'"[^()\\\s]{0,16}\(', text[i:]):
            delimiter = text[i + 1:text.index("(", i)]
            end = text.find(")" + delimiter + '"', i)
            j = n if end < 0 else end + len(delimiter) + 2
        elif c == '"' or (c == "'" and word in ("", "u8", "u", "U", "L")):  # else a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


USING = re.compile(r"\busing\s+(?!namespace\b|enum\b)(?:typename\s+)?((?:::\s*)?\w+(?:\s*::\s*\w+)+(?:\s*,\s*(?:::\s*)?\w+(?:\s*::\s*\w+)+)*)\s*;")


def unused_usings(source):
    """Using-declarations at namespace scope whose name does not appear again after them.

    Joined with the rest of its folder, a source's using-declaration counts as used when a later
    source refers to the same name, so misc-unused-using-decls misses it there; this looks at
    the source alone, as that check does when it checks it alone (outside classes and functions,
    operators left out, NOLINT as clang-tidy reads it)."""
    with open(source, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = code_only(text)
    lines = text.split("\n")
    # Where the names may be used: the code without the using-declarations themselves.
    uses = USING.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    # Which braces open a namespace (or a linkage block), which anything else.
    stack = []
    opens = []
    for m in re.finditer(r"[{}]|^\s*#.*$", code, re.MULTILINE):
        if m.group(0) == "{":
            before = code[max(0, m.start() - 200):m.start()]
            stmt = re.split(r"[;{}]", before)[-1]
            ns = re.fullmatch(r"\s*(?:inline\s+)?namespace(?:\s+[\w:\s]*?)?\s*|\s*extern\s*", stmt) is not None
            stack.append(ns)
        elif m.group(0) == "}":
            if stack:
                stack.pop()
        opens.append((m.start(), all(stack)))
    starts = [o[0] for o in opens]
    findings = []
    for m in USING.finditer(code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        if code[line_start:m.start()].strip().startswith("#"):
            continue  # in a macro
        k = bisect.bisect_right(starts, m.start()) - 1
        if k >= 0 and not opens[k][1]:
            continue  # in a class or a function
        line = code.count("\n", 0, m.start()) + 1
        if nolint(lines, line):
            continue
        rest = uses[m.end():]
        for name in re.finditer(r"\w+(?=\s*(?:,|$))", m.group(1)):
            last = name.group(0)
            if last == "operator" or re.search(r"\b%s\b" % re.escape(last), rest):
                continue
            column = m.start(1) + name.start() - line_start + 1
            findings.append("%s:%d:%d: error: using decl '%s' is unused [misc-unused-using-decls,-warnings-as-errors]"
                            " (no use of the name after it in this file)" % (source, line, column, last))
    return findings


def nolint(lines, line):
    """Whether clang-tidy's NOLINT comments would silence misc-unused-using-decls on a line."""
    def names(comment, kind):
        m = re.search(r"\b%s(\(([^)]*)\))?" % kind, comment)
        if not m:
            return False
        return m.group(2) is None or any(
            re.fullmatch(c.strip().replace("*", ".*"), "misc-unused-using-decls") for c in m.group(2).split(","))
    if names(lines[line - 1], "NOLINT(?!NEXTLINE|BEGIN|END)") or (line > 1 and names(lines[line - 2], "NOLINTNEXTLINE")):
        return True
    depth = 0
    for text in lines[:line - 1]:
        if names(text, "NOLINTBEGIN"):
            depth += 1
        if names(text, "NOLINTEND"):
            depth = max(0, depth - 1)
    return depth > 0


def config_file(source):
    """The .clang-tidy that clang-tidy reads for a source: the nearest in its folder or above."""
    folder = os.path.dirname(source)
    while True:
        candidate = os.path.join(folder, ".clang-tidy")
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(folder)
        if parent == folder:
            sys.exit("tidy.py: no .clang-tidy above " + source)
        folder = parent


def options(entry, source):
    """The compiler and its options of an entry, without the source and the output."""
    args = list(entry["arguments"]) if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or (arg.startswith("-o") and len(arg) > 2):
            continue
        elif os.path.normpath(os.path.join(entry["directory"], arg)) == source:
            continue
        else:
            out.append(arg)
    return out


class Unit:
    """Sources checked in one run of clang-tidy: one source as the build compiles it, or several joined."""

    def __init__(self, directory, opts, sources):
        self.directory = directory
        self.options = opts
        self.sources = sources
        self.path = None
        self.starts = []  # the joined file's line where each source's first line is

    def prepare(self, folder, build):
        """Joins the sources into one file with its own compilation database, if there are several."""
        if len(self.sources) == 1:
            return build
        here = os.path.join(folder, os.path.relpath(self.sources[0], "/").replace("/", "_"))
        os.makedirs(here, exist_ok=True)
        self.path = os.path.join(here, "unit.cpp")
        parts = []
        line = 1
        for source in self.sources:
            with open(source, encoding="utf-8") as f:
                text = f.read()
            if not text.endswith("\n"):
                text += "\n"
            parts.append('#line 1 "%s"\n' % source.replace("\\", "\\\\").replace('"', '\\"'))
            self.starts.append(line + 1)
            line += 1 + text.count("\n")
            parts.append(text)
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("".join(parts))
        # A quoted include is looked for beside the source first.
        opts = self.options + ["-iquote", os.path.dirname(self.sources[0]), "-c", self.path]
        with open(os.path.join(here, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump([{"directory": self.directory, "file": self.path, "arguments": opts}], f, indent=1)
        return here

    def locate(self, line):
        """The source and its line for a line of the joined file."""
        i = bisect.bisect_right(self.starts, line) - 1
        if i < 0:
            return None, line
        return i, line - self.starts[i] + 1

    def map_output(self, text):
        """clang-tidy's output with the joined file's places given in the sources."""
        if not self.path:
            return text
        pattern = re.compile(re.escape(self.path) + r":(\d+)(?=[:,)])")

        def place(m):
            i, line = self.locate(int(m.group(1)))
            return m.group(0) if i is None else "%s:%d" % (self.sources[i], line)

        return pattern.sub(place, text)

    def split(self, raw):
        """The parts to check instead when the joined sources do not compile together."""
        m = re.search(re.escape(self.path) + r":(\d+):\d+: error:", raw)
        i = self.locate(int(m.group(1)))[0] if m else None
        if i:
            return [self.sources[:i], self.sources[i:]]
        return [[s] for s in self.sources]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with compile_commands.json")
    parser.add_argument("--units", required=True, help="regular expression the sources' paths must match")
    parser.add_argument("--log", required=True, help="file for clang-tidy's whole output")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--clang-tidy", default="clang-tidy-14")
    parser.add_argument("--separate", action="store_true", help="check every source alone (slower)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    selected = re.compile(args.units)

    entries = {}
    for entry in database:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if selected.search(source):
            entries.setdefault(source, []).append(entry)
    units = []
    groups = {}
    for source, those in entries.items():
        entry = those[0]
        opts = options(entry, source)
        with open(source, encoding="utf-8", errors="replace") as f:
            entry_point = ENTRY_POINT.search(f.read())
        # A source built twice (with other options each time) is checked alone, as each of them.
        if args.separate or entry_point or len(those) > 1:
            units.append(Unit(entry["directory"], opts, [source]))
            continue
        key = (entry["directory"], os.path.dirname(source), tuple(opts))
        if key not in groups:
            groups[key] = Unit(entry["directory"], opts, [])
            units.append(groups[key])
        groups[key].sources.append(source)

    folder = os.path.join(build, "tidy")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    def check(unit):
        start = time.monotonic()
        database_dir = unit.prepare(folder, build)
        # GCC's own warning options mean nothing to clang.
        command = [args.clang_tidy, "-quiet", "-p", database_dir, "-extra-arg=-Wno-unknown-warning-option"]
        if unit.path:
            # The checks that apply to the sources, wherever the build directory is.
            command.append("--config-file=" + config_file(unit.sources[0]))
        command.append(unit.path or unit.sources[0])
        p = subprocess.run(command, cwd=unit.directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        return unit, p.returncode, p.stdout, time.monotonic() - start

    failed = False
    log = []
    notes = []
    # The biggest first, so that the last runs to finish are short ones.
    units.sort(key=lambda u: -sum(os.path.getsize(s) for s in u.sources))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        pending = {pool.submit(check, u) for u in units}
        while pending:
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                unit, code, out, seconds = future.result()
                if unit.path and "[clang-diagnostic-error]" in out:
                    parts = unit.split(out)
                    first = re.search(r"^.*error:.*$", unit.map_output(out), re.MULTILINE)
                    first = first.group(0) if first else "an error"
                    notes.append("lint: %s do not compile as one (%s): checked as %s" % (
                        ", ".join(os.path.relpath(s) for s in unit.sources), first.replace(os.getcwd() + "/", ""),
                        " and ".join("(%s)" % ", ".join(os.path.basename(s) for s in p) for p in parts)))
                    pending |= {pool.submit(check, Unit(unit.directory, unit.options, p)) for p in parts}
                    continue
                names = " ".join(os.path.relpath(s) for s in unit.sources)
                out = unit.map_output(out)
                if unit.path:
                    extra = [f for s in unit.sources for f in unused_usings(s)]
                    if extra:
                        out += "\n".join(extra) + "\n"
                        code = code or 1
                log.append("== %s (%.1f s)\n%s" % (names, seconds, out))
                if code != 0 and not re.search(r": (error|warning):", out):
                    notes.append("lint: clang-tidy failed on %s (exit status %d) without a finding" % (names, code))
                failed |= code != 0

    with open(args.log, "w", encoding="utf-8") as f:
        f.write("\n".join(notes + log))
    for note in notes:
        print(note, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
