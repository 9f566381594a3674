#!/usr/bin/env python3
"""Checks that a program links nothing of the file store.

A launcher writes its tree straight from the records and never builds a
store: nothing of filestore/*.cc may be linked into it.

    store_symbols.py [--nm NM] [--expect-store] PROGRAM FILESTORE_ARCHIVE

The symbols that the members of FILESTORE_ARCHIVE (libkestrelbox_filestore.a)
define with external linkage, strong ones only (functions, data, constants;
not the weak definitions of inline functions and templates, which any
program may hold), are looked for among those PROGRAM, built with its
symbols, defines. The linker takes a member of the archive whole, and only
for a symbol it defines with external linkage, so any member linked in shows
there. Exit status 1, with one line per symbol found (at most twenty), when
any is; --expect-store turns the check round, for a program that does build
a store, so that the check itself is seen to find one.
"""

import argparse
import subprocess
import sys

# nm's letters for definitions with external linkage that are not weak:
# code, initialised and zeroed data, read-only data, common symbols.
STRONG = set("TDBRSC")


def defined(nm, path):
    """The defined symbols of `path` (an executable or an archive), as
    {name: type letter}."""
    out = subprocess.run([nm, "-P", "--defined-only", path],
                         capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        # "archive[member.o]:" heads a member's lines; a symbol's line is
        # "NAME TYPE [VALUE [SIZE]]".
        if len(fields) < 2 or len(fields[1]) != 1:
            continue
        symbols[fields[0]] = fields[1]
    return symbols


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--expect-store", action="store_true")
    parser.add_argument("program")
    parser.add_argument("archive")
    args = parser.parse_args()

    store = {name for name, kind in defined(args.nm, args.archive).items() if kind in STRONG}
    if not store:
        print("%s: no symbol with external linkage defined" % args.archive)
        return 1
    program = defined(args.nm, args.program)
    if not program:
        print("%s: no symbols (built without them?)" % args.program)
        return 1
    found = sorted(store & program.keys())
    if args.expect_store:
        if found:
            return 0
        print("%s: nothing of %s found, but it builds a store" % (args.program, args.archive))
        return 1
    for name in demangle(found[:20]):
        print("%s defines %s, of %s" % (args.program, name, args.archive))
    if len(found) > 20:
        print("... and %d more" % (len(found) - 20))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
