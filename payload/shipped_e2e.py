#!/usr/bin/env python3
"""End to end: the shipped launcher extracts the shipped tree and opens the
bundle, under file-creation masks 0 and 022.

A recording `open` first on PATH writes down its arguments. The tree that
stays behind must equal res/ byte for byte, with the table's permission
bits less the mask (the extraction directory itself 0700), and
brenmoor.larkspur-profile and Printers.zip beside App.app.

The order of writing is read from the system calls: the launcher runs under
`strace -f`, and the first successful mkdir or O_CREAT open of each path
below the extraction directory gives that path's place; the execve of open
must come after the last. Expected: depth first, siblings in byte order of
their names (App.app and its whole subtree, then Printers.zip, then
brenmoor.larkspur-profile; inside Contents: Info.plist, MacOS, Resources,
_CodeSignature). Without strace on PATH the order is not checked, and the
test says so.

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "payload"))
import table  # noqa: E402

LAUNCHER = RES = None

RECORDING_OPEN = """#!/bin/sh
printf '%s\\0' "$@" >> "$OPEN_RECORD"
"""

_CALL = re.compile(r'^\d+\s+(mkdir|mkdirat|open|openat|creat|execve)\((?:AT_FDCWD, )?"((?:[^"\\]|\\.)*)"(.*)\)\s+=\s+(-?\d+)')


def expected_order():
    """Relative paths in the order the launcher must write them."""
    kids = {}
    for path, *_ in table.ROWS[1:]:
        rel = table.rel(path)
        parent = rel.rsplit("/", 1)[0] if "/" in rel else "."
        kids.setdefault(parent, []).append(rel)
    out = []

    def walk(d):
        for rel in sorted(kids.get(d, []), key=lambda p: p.rsplit("/", 1)[-1].encode()):
            out.append(rel)
            walk(rel)
    walk(".")
    return out


def creation_order(log, root):
    """(first-creation order of paths below `root`, index of open's execve
    among those events or None)."""
    order, seen, exec_at = [], set(), None
    prefix = root + "/"
    with open(log) as f:
        for line in f:
            m = _CALL.match(line)
            if not m:
                continue
            call, path, rest, result = m.group(1), m.group(2).replace('\\"', '"'), m.group(3), int(m.group(4))
            if call == "execve":
                if result == 0 and path.endswith("/open") and exec_at is None:
                    exec_at = len(order)
                continue
            creates = call in ("mkdir", "mkdirat", "creat") or "O_CREAT" in rest
            if creates and result >= 0 and path.startswith(prefix):
                rel = path[len(prefix):]
                if rel not in seen:
                    seen.add(rel)
                    order.append(rel)
    return order, exec_at


class ShippedLauncher(unittest.TestCase):
    def extract(self, umask):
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
        log = os.path.join(tmp, "strace.log")
        strace = shutil.which("strace")
        cmd = [LAUNCHER]
        if strace:
            cmd = [strace, "-f", "-qq", "-s", "4096", "-o", log,
                   "-e", "trace=mkdir,mkdirat,open,openat,creat,execve"] + cmd
            # LeakSanitizer (in a sanitized build) cannot run under ptrace.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600,
                           preexec_fn=lambda: os.umask(umask))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        made = os.listdir(tmpdir)
        self.assertEqual(len(made), 1, made)
        self.assertRegex(made[0], r"^kestrelbox\d{9}$")
        root = os.path.join(tmpdir, made[0])
        with open(record, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [(root + "/App.app").encode()], "open's arguments")
        return root, (log if strace else None)

    def check_tree(self, root, umask):
        self.assertEqual(os.stat(root).st_mode & 0o7777, 0o700 & ~umask)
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
                self.assertEqual(oct(st.st_mode & 0o7777), oct(mode & 0o777 & ~umask))
                if not is_dir:
                    with open(os.path.join(root, rel), "rb") as a, open(os.path.join(RES, rel), "rb") as b:
                        self.assertTrue(a.read() == b.read(), "content differs from res/")

    def check_order(self, log, root):
        order, exec_at = creation_order(log, root)
        want = expected_order()
        self.assertEqual(want[0], "App.app")
        self.assertEqual(want[-2:], ["Printers.zip", "brenmoor.larkspur-profile"])
        contents = [p.rsplit("/", 1)[1] for p in want if p.count("/") == 2 and p.startswith("App.app/Contents/")]
        self.assertEqual(contents, ["Info.plist", "MacOS", "Resources", "_CodeSignature"])
        self.assertEqual(order, want)
        self.assertEqual(exec_at, len(want), "open must start after the last file is written")

    def test_extracts_and_opens(self):
        for umask in (0, 0o022):
            with self.subTest(umask=oct(umask)):
                root, log = self.extract(umask)
                self.check_tree(root, umask)
                if log:
                    self.check_order(log, root)
                else:
                    self.skipTest("strace not found (macOS has none): order of writing not checked")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args()
    LAUNCHER, RES = os.path.abspath(args.launcher), os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
