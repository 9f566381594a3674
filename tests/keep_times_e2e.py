#!/usr/bin/env python3
"""End-to-end tests of kestrelbox-pack --keep-times: launchers that give
the tree they write its recorded modification times.

A small tree (a file, a link and a directory with a file, each of a time
of its own, set with os.utime without following the link) is packed twice
with --cache, with and without --keep-times. Each launcher runs in the
cache and in TMPDIR mode (a start without HOME cannot use the cache and
says so in one line: it then writes the tree as a launcher without the
cache does, through the same code). With --keep-times every entry but the
tree's top directory has its recorded time; without, every entry has the
time it was written at. In the cache, a time changed by hand is a
difference the next start repairs, with --keep-times only.

Usage: keep_times_e2e.py --pack PACK --cxx CXX [TestClass ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launcher_util import LOG_LINE, clock_now, write_script  # noqa: E402

ARGS = None

# Every entry below the tree, and the tree itself ("."), with its time:
# far in the past, and each its own.
TIMES = {
    ".": 1_400_000_000,
    "App.app": 1_400_000_100,
    "App.app/Contents": 1_400_000_200,
    "App.app/Contents/Info.plist": 1_400_000_300,
    "Current": 1_400_000_400,  # a link to App.app/Contents
    "data": 1_400_000_500,
    "docs": 1_400_000_600,
    "docs/readme": 1_400_000_700,
}

# Records the path it was given (the bundle's), then succeeds.
RECORDING_OPEN = """#!/bin/sh
printf '%s' "$1" > "$KEEP_TIMES_RECORD"
"""


def make_tree(root):
    """The tree of TIMES, its times set once every entry is made (making
    an entry changes its directory's time)."""
    os.makedirs(os.path.join(root, "App.app", "Contents"))
    os.makedirs(os.path.join(root, "docs"))
    for rel, data in (("App.app/Contents/Info.plist", b"<plist/>\n"), ("data", b"0123456789\n"),
                      ("docs/readme", b"read me\n")):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    os.symlink("App.app/Contents", os.path.join(root, "Current"))
    for rel, t in TIMES.items():
        os.utime(os.path.join(root, rel), (t, t), follow_symlinks=False)


def times_below(top):
    """{path below top: its modification time}, links not followed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, top)] = int(os.lstat(full).st_mtime)
    return out


class KeepTimesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="keep_times_e2e.")
        tree = os.path.join(cls.work, "tree")
        make_tree(tree)
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        env.update(CXX=ARGS.cxx, TMPDIR=cls.work)
        cls.launchers = {}
        for keep in (True, False):
            out = os.path.join(cls.work, "timed" if keep else "plain")
            r = subprocess.run([ARGS.pack, tree, "-o", out, "--cache"] + (["--keep-times"] if keep else []),
                               capture_output=True, text=True, env=env, timeout=300)
            if r.returncode != 0:
                raise AssertionError("kestrelbox-pack failed: " + r.stderr)
            cls.launchers[keep] = out
        # kestrelbox-pack leaves nothing in its TMPDIR.
        assert sorted(os.listdir(cls.work)) == ["plain", "timed", "tree"], os.listdir(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="run.", dir=self.work)
        self.addCleanup(shutil.rmtree, self.run_dir)
        for name in ("bin", "tmp", "home", "cache"):
            os.mkdir(os.path.join(self.run_dir, name), 0o700)
        write_script(os.path.join(self.run_dir, "bin", "open"), RECORDING_OPEN)

    def start(self, keep, cached):
        """Runs the launcher built with (`keep`) or without --keep-times, in
        the cache or (without HOME) in TMPDIR mode: its standard error and
        the directory it wrote the tree into."""
        record = os.path.join(self.run_dir, "open.record")
        env = {"PATH": os.path.join(self.run_dir, "bin"), "TMPDIR": os.path.join(self.run_dir, "tmp"),
               "KEEP_TIMES_RECORD": record}
        if cached:
            env.update(HOME=os.path.join(self.run_dir, "home"),
                       XDG_CACHE_HOME=os.path.join(self.run_dir, "cache"))
        proc = subprocess.run([self.launchers[keep]], capture_output=True, text=True, env=env,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(record) as f:
            app = f.read()
        os.remove(record)
        self.assertTrue(app.endswith("/App.app"), app)
        return proc.stderr, os.path.dirname(app)

    def test_times_are_applied_only_with_keep_times(self):
        fallback = "Not using the cache, HOME is not set; extracting into TMPDIR"
        for cached in (True, False):
            for keep in (True, False):
                with self.subTest(cached=cached, keep_times=keep):
                    before = int(clock_now())
                    err, top = self.start(keep, cached)
                    lines = [m.group(2) for m in LOG_LINE.finditer(err)]
                    self.assertEqual(lines, [] if cached else [fallback])
                    self.assertEqual(top.startswith(os.path.join(self.run_dir, "cache")), cached)
                    got = times_below(top)
                    self.assertEqual(set(got), set(TIMES) - {"."})
                    if keep:
                        self.assertEqual(got, {rel: t for rel, t in TIMES.items() if rel != "."})
                    else:
                        self.assertEqual({rel: t for rel, t in got.items() if t < before}, {})
                    # The top directory's time is never the record's.
                    self.assertGreaterEqual(int(os.stat(top).st_mtime), before)
                    if not cached:
                        shutil.rmtree(top)

    def test_cache_repairs_a_changed_time_only_with_keep_times(self):
        data_path = lambda top: os.path.join(top, "data")

        def set_old(top):
            os.utime(data_path(top), (1000, 1000))

        def edit_same_size(top):
            with open(data_path(top), "r+b") as f:
                f.write(b"X")

        for keep in (True, False):
            for label, tamper in (("its time changed", set_old), ("edited, its size kept", edit_same_size)):
                with self.subTest(keep_times=keep, data=label):
                    err, top = self.start(keep, True)
                    tamper(top)
                    changed = int(os.lstat(data_path(top)).st_mtime)
                    err, again = self.start(keep, True)
                    self.assertEqual(again, top)
                    lines = [m.group(2) for m in LOG_LINE.finditer(err)]
                    if keep:
                        self.assertEqual(lines, ["Repairing the cached tree %s, data: modified at %d, not %d"
                                                 % (top, changed, TIMES["data"])])
                        self.assertEqual(int(os.lstat(data_path(top)).st_mtime), TIMES["data"])
                        with open(data_path(top), "rb") as f:
                            self.assertEqual(f.read(), b"0123456789\n")
                    else:
                        self.assertEqual(lines, [])
                        self.assertEqual(int(os.lstat(data_path(top)).st_mtime), changed)
                        os.remove(data_path(top))  # a difference any launcher repairs
                        self.start(keep, True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    parser.add_argument("--cxx", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
