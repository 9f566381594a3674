#!/usr/bin/env python3
"""Checks that a launcher's payload lies after all of the launcher's own
code and data.

The launcher's code reaches its read-only data and its data through 32-bit
PC-relative addresses (the default code model), so all of them must lie
within 2 GiB of each other; a payload of gigabytes placed among them would
not link. The payload's texts are therefore linked after everything else
and reached only through the 64-bit pointers of its tables.

    layout.py LAUNCHER...
    layout.py --pack KESTRELBOX-PACK --tree TREE

For each ELF LAUNCHER, every allocated section holding a payload text (each
begins with a line break and "H4sIAAAAAAAA/") must start after every other
allocated section ends, and lie in a segment that is not writable (the
texts are read through the executable's file, which only a read-only
segment is known to match). With --pack, the launcher checked is the one
KESTRELBOX-PACK makes from TREE. Exit status 1, with a line per section out
of place, when the layout is wrong or no payload text is found.
"""

import argparse
import mmap
import re
import subprocess
import sys

import dependencies

TEXT = b"\nH4sIAAAAAAAA/"


def sections(path):
    """(name, address, file offset, size, allocated, occupies file) of each
    section of `path`."""
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True,
                         check=True).stdout
    found = []
    for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
                         r"([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s", out, re.M):
        name, kind, addr, off, size, flags = m.groups()
        found.append((name, int(addr, 16), int(off, 16), int(size, 16), "A" in flags,
                      kind != "NOBITS"))
    return found


def writable_segments(path):
    """(start, end) in memory of each writable PT_LOAD segment of `path`."""
    out = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                         check=True).stdout
    return [(int(addr, 16), int(addr, 16) + int(memsz, 16))
            for addr, memsz, flags in re.findall(
                r"^\s*LOAD\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+(0x[0-9a-f]+)\s+([RWE ]+?)\s+0x",
                out, re.M)
            if "W" in flags]


def problems(path):
    """Lines saying what is out of place in `path`'s layout."""
    allocated = [s for s in sections(path) if s[4] and s[3] > 0]
    holding = set()
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        at = m.find(TEXT)
        while at >= 0:
            for s in allocated:
                if s[5] and s[2] <= at < s[2] + s[3]:
                    holding.add(s[0])
            at = m.find(TEXT, at + 1)
    if not holding:
        return ["%s: no payload text in any allocated section" % path]
    start = min(s[1] for s in allocated if s[0] in holding)
    writable = writable_segments(path)
    found = ["%s: section %s, holding payload texts, is in a writable segment" % (path, s[0])
             for s in allocated if s[0] in holding
             if any(lo < s[1] + s[3] and s[1] < hi for lo, hi in writable)]
    return found + ["%s: section %s (0x%x to 0x%x) lies after the payload's texts (from 0x%x)"
            % (path, s[0], s[1], s[1] + s[3], start)
            for s in allocated if s[0] not in holding and s[1] + s[3] > start]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    dependencies.launcher_arguments(parser)
    args = parser.parse_args()
    checked = dependencies.check_launchers(parser, args, "kestrelbox-layout.", problems)
    if checked is None:
        return 1
    launchers, found = checked
    for p in found:
        print(p, file=sys.stderr)
    if not found:
        print("payload texts after the launchers' own code and data: " + ", ".join(launchers))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
