#!/usr/bin/env python3
"""Runs ctest with its progress lines fitted to the terminal (80 columns into a file or pipe).

ctest pads every name to the longest of the run, so on a tree with long test names each line is far
wider than a terminal. Here a passed test's line loses the padding and the test's number, and a name
that still does not fit keeps its start and end around an ellipsis. A test that did not pass keeps
its line as ctest wrote it, and everything else (the output of failed tests, the summary) passes
through unchanged. The exit code is ctest's.

usage: tools/ctest-lines.py CTEST [ctest arguments...]
"""
import os
import re
import shutil
import subprocess
import sys

RESULT = re.compile(r"^(\s*\d+/\d+) Test\s+#\d+: (\S+) \.*(\s+Passed\s.*)$")
START = re.compile(r"^(\s*Start\s+\d+: )(\S+)$")
ELLIPSIS = "\u2026"


def fit(name, room):
    """`name` in at most `room` characters: its start, an ellipsis and its end (the case)."""
    if len(name) <= room:
        return name
    end = (room - 1) // 2
    return name[: room - 1 - end] + ELLIPSIS + name[len(name) - end :]


def shorten(line, width):
    m = RESULT.match(line)
    if m:
        head, name, tail = m.group(1), m.group(2), " " + m.group(3).strip().replace("    ", " ")
        room = width - len(head) - 1 - len(tail) - 1
        name = fit(name, max(room, 8))
        return f"{head} {name} {'.' * max(width - len(head) - len(name) - len(tail) - 2, 0)}{tail}"
    m = START.match(line)
    if m:
        return m.group(1) + fit(m.group(2), max(width - len(m.group(1)), 8))
    return line


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    width = shutil.get_terminal_size((80, 24)).columns if sys.stdout.isatty() else 80
    proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    try:
        for line in proc.stdout:
            print(shorten(line.rstrip("\n"), width), flush=True)
        return proc.wait()
    except KeyboardInterrupt:
        proc.wait()
        return 130


if __name__ == "__main__":
    sys.exit(main())
