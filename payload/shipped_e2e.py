#!/usr/bin/env python3
"""End to end: the shipped launcher extracts the shipped tree and opens the
bundle.

A recording `open` first on PATH writes down its arguments. Under umask 0,
so that no bit is lost, the tree that stays behind must equal res/ byte for
byte with the table's permission bits (table.py), the extraction directory
itself 0700.

The order of writing is read from the system calls: the launcher runs under
`strace -f -y`, and the first successful mkdir or O_CREAT open of the
extraction directory and of each path below it (directly, or relative to a
directory's descriptor) gives that path's place; the
execve of open must come after the last. Without strace that test is
skipped.

  shipped_e2e.py --launcher <build>/bin/kestrelbox --res <source>/res
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import table

LAUNCHER = RES = None

RECORDING_OPEN = """#!/bin/sh
printf '%s\\0' "$@" >> "$OPEN_RECORD"
"""

# The order the launcher must make the extraction directory (".") and the
# shipped tree in: depth-first, each directory before its contents, siblings
# in byte order of their names, so capitals before small letters.
WRITE_ORDER = [
    ".",
    "App.app",
    "App.app/Contents",
    "App.app/Contents/Info.plist",
    "App.app/Contents/MacOS",
    "App.app/Contents/MacOS/Larkspur - Client",
    "App.app/Contents/MacOS/installbuilder.sh",
    "App.app/Contents/MacOS/osx-intel",
    "App.app/Contents/Resources",
    "App.app/Contents/Resources/installbuilder",
    "App.app/Contents/Resources/installbuilder.icns",
    "App.app/Contents/Resources/osx-intel.dat",
    "App.app/Contents/_CodeSignature",
    "App.app/Contents/_CodeSignature/CodeDirectory",
    "App.app/Contents/_CodeSignature/CodeRequirements",
    "App.app/Contents/_CodeSignature/CodeResources",
    "App.app/Contents/_CodeSignature/CodeSignature",
    "Printers.zip",
    "brenmoor.larkspur-profile",
]

# With strace -y a descriptor argument shows the path it names, "3</tmp/x>":
# a call relative to a directory's descriptor names the path below it.
_CALL = re.compile(r'^\d+\s+(mkdir|mkdirat|open|openat|creat|execve)\((?:AT_FDCWD(?:<[^>]*>)?, |\d+<((?:[^>\\]|\\.)*)>, )?"((?:[^"\\]|\\.)*)"(.*)\)\s+=\s+(-?\d+)')


# strace -f splits a call that another thread's call interrupts into
# "PID call(args <unfinished ...>" and, later, "PID <... call resumed>rest".
_UNFINISHED = re.compile(r'^(\d+)\s+(.*) <unfinished \.\.\.>$')
_RESUMED = re.compile(r'^(\d+)\s+<\.\.\. \w+ resumed>(.*)$')


def whole_calls(lines):
    """The trace's lines with every split call joined again, in the order
    the calls ended."""
    pending = {}
    for line in lines:
        line = line.rstrip("\n")
        m = _UNFINISHED.match(line)
        if m:
            pending[m.group(1)] = m.group(1) + " " + m.group(2)
            continue
        m = _RESUMED.match(line)
        if m:
            yield pending.pop(m.group(1), m.group(1) + " ") + m.group(2)
            continue
        yield line


def creation_order(log, root):
    """(first-creation order of `root` (as ".") and the paths below it,
    index of open's execve among those events or None)."""
    order, seen, exec_at = [], set(), None
    prefix = root + "/"
    with open(log) as f:
        for line in whole_calls(f):
            m = _CALL.match(line)
            if not m:
                continue
            call, at, path, rest, result = (m.group(1), m.group(2), m.group(3).replace('\\"', '"'),
                                            m.group(4), int(m.group(5)))
            if at is not None:
                path = at + "/" + path
            if call == "execve":
                if result == 0 and path.endswith("/open") and exec_at is None:
                    exec_at = len(order)
                continue
            creates = call in ("mkdir", "mkdirat", "creat") or "O_CREAT" in rest
            if creates and result >= 0 and (path == root or path.startswith(prefix)):
                rel = "." if path == root else path[len(prefix):]
                if rel not in seen:
                    seen.add(rel)
                    order.append(rel)
    return order, exec_at


class ShippedLauncher(unittest.TestCase):
    def launch(self, trace=None):
        """Runs the launcher under umask 0 (under `strace -o trace` when
        given); checks that it succeeded silently, made one extraction
        directory and opened the bundle there; returns that directory."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        bindir = os.path.join(tmp, "bin")
        tmpdir = os.path.join(tmp, "t")
        os.mkdir(bindir)
        os.mkdir(tmpdir)
        with open(os.path.join(bindir, "open"), "w") as f:
            f.write(RECORDING_OPEN)
        os.chmod(os.path.join(bindir, "open"), 0o755)
        record = os.path.join(tmp, "open-record")
        env = {"PATH": bindir + os.pathsep + "/usr/bin:/bin", "TMPDIR": tmpdir, "OPEN_RECORD": record}
        cmd = [LAUNCHER]
        if trace:
            cmd = ["strace", "-f", "-qq", "-y", "-s", "4096", "-o", trace,
                   "-e", "trace=mkdir,mkdirat,open,openat,creat,execve"] + cmd
            # LeakSanitizer (in a sanitized build) cannot run under ptrace.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, umask=0)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        made = os.listdir(tmpdir)
        self.assertEqual(len(made), 1, made)
        self.assertRegex(made[0], r"^kestrelbox\d{9}$")
        root = os.path.join(tmpdir, made[0])
        with open(record, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [(root + "/App.app").encode()], "open's arguments")
        return root

    def test_extracts_the_tree_and_opens_the_bundle(self):
        root = self.launch()
        self.assertEqual(os.stat(root).st_mode & 0o7777, 0o700)
        found = set()
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                found.add(os.path.relpath(os.path.join(dirpath, n), root))
        rows = table.ROWS[1:]
        self.assertEqual(sorted(found), sorted(table.rel(p) for p, *_ in rows))
        for path, is_dir, _, mode, _, _ in rows:
            rel = table.rel(path)
            with self.subTest(rel):
                st = os.lstat(os.path.join(root, rel))
                self.assertEqual(os.path.isdir(os.path.join(root, rel)), is_dir)
                self.assertEqual(oct(st.st_mode & 0o7777), oct(mode & 0o777))
                if not is_dir:
                    with open(os.path.join(root, rel), "rb") as a, open(os.path.join(RES, rel), "rb") as b:
                        self.assertTrue(a.read() == b.read(), "content differs from res/")

    def test_writes_depth_first_in_byte_order_then_opens(self):
        if not shutil.which("strace"):
            self.skipTest("strace not installed: the order of writing is read from its trace")
        trace = os.path.join(tempfile.mkdtemp(), "strace.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace))
        root = self.launch(trace)
        order, exec_at = creation_order(trace, root)
        self.assertEqual(order, WRITE_ORDER)
        self.assertEqual(exec_at, len(WRITE_ORDER), "open must start after the last file is written")


def main():
    global LAUNCHER, RES
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True, help="the built kestrelbox")
    parser.add_argument("--res", required=True, help="the tree it carries")
    args, rest = parser.parse_known_args()
    LAUNCHER, RES = os.path.abspath(args.launcher), os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
