#!/usr/bin/python3
"""Sanitizer reports that concern the program's own code.

AddressSanitizer and UndefinedBehaviorSanitizer errors always count. A leak counts only when
a frame of its allocation stack lies outside the system's shared libraries: GTK, GLib,
fontconfig and WebKit keep one-time allocations until the process exits, and those
libraries are built without frame pointers, so their stacks end inside them (suppressions
by library name would also hide leaks of the program's own GTK objects).

    sanitizer_reports.py STDERR_FILE    prints the reports; exit status 1 when there are any
"""

import re
import sys

SANITIZER_ERROR = re.compile(r"ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")
LEAK = re.compile(r"(Direct|Indirect) leak of .* allocated from:")
FRAME = re.compile(r"\s*#\d+ ")
# A frame in a shared library, or in one already unloaded, as the sanitizers print it.
LIBRARY_FRAME = re.compile(r"\((?:/\S*\.so(?:\.[0-9.]+)?\+0x[0-9a-f]+|<unknown module>)\)")


def sanitizer_reports(lines):
    """The error lines, and each leak (with its stack) that has a frame of the program."""
    reports = [line for line in lines if SANITIZER_ERROR.search(line)]
    for i, line in enumerate(lines):
        if not LEAK.match(line):
            continue
        frames = []
        for frame in lines[i + 1:]:
            if not FRAME.match(frame):
                break
            frames.append(frame)
        # Frame #0 is the sanitizer's own allocation function, inside the program.
        if any(not LIBRARY_FRAME.search(frame) for frame in frames[1:]):
            reports.append("\n    ".join([line] + frames))
    return reports


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f]


if __name__ == "__main__":
    found = sanitizer_reports(read_lines(sys.argv[1]))
    for report in found:
        print(report)
    sys.exit(1 if found else 0)
