#!/usr/bin/env python3
"""End-to-end test of a repair of a cached tree that another process is
using, as an app started from it would: the process holds the shared lock a
start holds on the key's directory and has files of the tree open.

RepairWhileHeldTest (kestrelbox-fixture-cache): the tree damaged while held;
the next start repairs it without waiting for the holder, opens a whole tree
under the key, and sets the old one aside (<key>.old-<nine digits>) with
everything in it as it was, the holder's open files reading whole; once the
holder has ended, a later start's clean-up removes the set-aside tree.

The holder is a small process of its own (HOLDER) that says through a pipe
when it holds the lock and its files, and what its files read when asked.
Set-up and checks are in cache_e2e.py and launcher_util.py.

Usage: cache_repair_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                           --manifest tests/fixtures/tree.manifest [CLASS]
"""

import hashlib
import os
import subprocess
import sys

import launcher_util
from cache_e2e import CacheTestCase, chown_tree

# Opens the directory argv[1] and takes flock's shared lock on it, as a
# start does on its key's directory, then opens each file argv[2:] of the
# tree; writes "ready" once it holds them all. Each line "read" then gets
# one line back: the directory's device and inode and, for each file, the
# SHA-256 of what its open descriptor reads. Ends at the end of its input.
HOLDER = r"""
import fcntl, hashlib, os, sys
tree = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(tree, fcntl.LOCK_SH)
files = [os.open(os.path.join(sys.argv[1], rel), os.O_RDONLY) for rel in sys.argv[2:]]
print("ready", flush=True)
for line in sys.stdin:
    st = os.fstat(tree)
    sums = []
    for fd in files:
        h = hashlib.sha256()
        offset = 0
        while True:
            chunk = os.pread(fd, 1 << 16, offset)
            if not chunk:
                break
            h.update(chunk)
            offset += len(chunk)
        sums.append(h.hexdigest())
    print(st.st_dev, st.st_ino, *sums, flush=True)
"""

# The files of the fixture tree the holder keeps open: the program the
# bundle runs and its largest file.
HELD_FILES = ["App.app/Contents/MacOS/run.sh", "App.app/Contents/Resources/data.bin"]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Holder:
    """HOLDER running on a cached tree, as the tests' own user (a lock is
    the same whoever takes it, and the tests' interpreter may be out of
    the launcher's user's reach)."""

    def __init__(self, test, tree):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", HOLDER, tree] + HELD_FILES, cwd="/",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.end)
        test.assertEqual(self.proc.stdout.readline(), "ready\n", "the holder did not start")

    def read(self):
        """The held directory's (device, inode) and what each held file
        reads through its descriptor."""
        self.proc.stdin.write("read\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        return (int(fields[0]), int(fields[1])), fields[2:]

    def end(self):
        """Ends the holder: its lock and its files are released."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=launcher_util.LAUNCHER_TIMEOUT)
            self.proc.stdout.close()
        return self.proc.returncode


class RepairWhileHeldTest(CacheTestCase):
    def test_repair_sets_aside_a_held_tree_and_clean_up_removes_it_once_free(self):
        self.assert_opened_cached(self.run_cached())
        want_sums = [sha256_of(os.path.join(launcher_util.ARGS.fixture, rel))
                     for rel in HELD_FILES]
        holder = Holder(self, self.tree)
        held = os.lstat(self.tree)
        self.assertEqual(holder.read(), ((held.st_dev, held.st_ino), want_sums))
        os.remove(os.path.join(self.tree, "Printers.zip"))
        chown_tree(self.tree)
        damaged = launcher_util.tree_of(self.tree)

        # The repair does not wait for the holder (a start that waited
        # would never end: finish() fails it after LAUNCHER_TIMEOUT).
        run = self.run_cached()
        self.assertEqual(self.log_message(run),
                         "Repairing the cached tree %s, Printers.zip: missing" % self.tree)
        self.assertEqual(run.code, 0)
        self.assertEqual(self.opened_bundles(), [[self.tree + "/App.app"]])
        self.assertEqual(launcher_util.tree_of(self.tree), self.expected_tree(0))
        fresh = os.lstat(self.tree)
        self.assertNotEqual((fresh.st_dev, fresh.st_ino), (held.st_dev, held.st_ino))

        # The held tree, set aside whole as it was; the holder's files read
        # as they did. The start's own clean-up left it: it is held.
        aside = self.assert_set_aside(held, damaged)
        self.assertEqual(holder.read(), ((held.st_dev, held.st_ino), want_sums))

        # Another start while it is still held: the key is whole, used as it
        # is, and the set-aside tree stays.
        self.assert_opened_cached(self.run_cached())
        self.assertEqual(sorted(os.listdir(self.names)), [self.key, os.path.basename(aside)])
        self.assertEqual(launcher_util.tree_of(aside), damaged)

        # Once the holder has ended, the next start's clean-up removes it.
        self.assertEqual(holder.end(), 0)
        self.assert_opened_cached(self.run_cached())
        self.assert_cached_whole()
        st = os.lstat(self.tree)
        self.assertEqual((st.st_dev, st.st_ino), (fresh.st_dev, fresh.st_ino))


if __name__ == "__main__":
    launcher_util.main(__doc__)
