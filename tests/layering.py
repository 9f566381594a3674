#!/usr/bin/env python3
"""Checks that every source includes only what its folder may.

    layering.py SOURCE_ROOT

Each folder's main header says, in its opening paragraph, what the folder
may include; LAYERS below writes those rules down once, as the folders (or
single headers) each folder's sources may include beside their own
folder's headers. Every .h and .cc below SOURCE_ROOT (but build trees) is
read, and each of its `#include "..."` lines must name a file of the project
that its folder may include; a test source (*_test.cc) may also include
what TESTS_MAY adds for its folder. A folder with C++ sources that LAYERS
does not name is refused too, so that a new folder comes with its rule.
Exit status 1, with one line per include crossing the layering.
"""

import os
import re
import sys

# What each folder's sources may include beside their own folder's headers,
# lowest layer first.
LAYERS = {
    "base": [],
    "records": ["base"],
    "system": ["base"],
    "codecs": ["base", "records", "system"],
    "filestore": ["base", "records", "codecs", "system"],
    "extract": ["base", "records", "codecs", "system"],
    "launcher": ["base", "records", "system", "extract"],
    # The reading of a bundle's Info.plist, shared by the generator and the
    # stand-in for open.
    "tools/bundle": ["base"],
    "tools/embed": ["base", "records", "codecs", "system", "tools/bundle"],
    # Of the generator, only what needs no more than its parts' library (and
    # the header-only layout of the tools' help).
    "tools/pack": ["base", "system", "tools/embed/command.h", "tools/embed/parts.h",
                   "tools/embed/refusals.h", "tools/embed/usage_first.h"],
    "tools/open": ["base", "system", "tools/bundle"],
    # Test support, benchmarks and fuzz targets, which drive the layers.
    "testing": ["base", "records", "tools/embed"],
    "bench": ["base", "records", "codecs", "system", "filestore", "extract", "tools/embed"],
    "fuzz": ["base", "records", "codecs", "system", "extract", "tools/embed"],
    # A payload written by hand in the generated form, which includes the
    # records alone.
    "tests/fixtures": ["records"],
}
# Not the project's: the stand-ins for macOS's system headers that the
# Darwin syntax check compiles against.
SKIP = ["tests/darwin-sysroot"]
# What a folder's tests may include besides: the test support, and where
# they make their trees' records or read them back.
TESTS_MAY = {
    "extract": ["tools/embed"],
    "tools/embed": ["filestore"],
}
ALL_TESTS_MAY = ["testing"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The folder of LAYERS that `path` (relative to the root) lies in, the
    longest that matches; None for none."""
    best = None
    for folder in LAYERS:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allows(rules, included):
    return any(included == rule or included.startswith(rule + "/") for rule in rules)


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".") and not d.startswith("build")
                             and not (rel_dir == "." and d in ("doc",)))
        for name in sorted(filenames):
            if name.endswith((".h", ".cc")):
                yield os.path.normpath(os.path.join(rel_dir, name))


def problems(root):
    found = []
    for path in sources(root):
        if allows(SKIP, path):
            continue
        folder = folder_of(path)
        if folder is None:
            found.append("%s: in a folder the layering does not name" % path)
            continue
        rules = [folder] + LAYERS[folder]
        if path.endswith("_test.cc"):
            rules += ALL_TESTS_MAY + TESTS_MAY.get(folder, [])
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            if not os.path.isfile(os.path.join(root, included)):
                found.append('%s: #include "%s" names no file of the project' % (path, included))
            elif not allows(rules, included):
                found.append('%s: #include "%s": %s/ may include only %s' %
                             (path, included, folder, ", ".join(LAYERS[folder]) or "itself"))
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    found = problems(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
