#!/usr/bin/env python3
"""End-to-end tests of the directories the launcher refuses to work in, each
launcher run as nobody, with a second unprivileged user (a bare uid) as
the one who could swap a tree under the launcher.

TmpDirTest (kestrelbox-fixture): another user renaming the extraction
directory and putting theirs in its place, in a TMPDIR open to all without
the sticky bit, at the moment the launcher is about to run `open`; TMPDIRs
refused (writable by others or by the group without the sticky bit, another
user's, such a directory above, one reached through a link) with one line
and nothing written; TMPDIRs used (like /tmp, the user's own, through a
link); a TMPDIR on a file system mounted noexec.

CacheBaseTest (kestrelbox-fixture-cache): the same swap of a cache base
whose parent others may write to; cache bases refused (in such a directory,
missing in one, below another user's directory, mounted noexec), with
their line and the tree written into TMPDIR instead; a base below a sticky
directory used.

The fixtures stop themselves at a moment named by KESTRELBOX_TEST_PAUSE_AT
(extract/pause.h). Set-up and checks are in launcher_util.py.

Usage: shared_dirs_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                          --manifest tests/fixtures/tree.manifest [CLASS]
"""

import os
import shutil
import signal
import subprocess
import sys

import cache_e2e
import launcher_util
from launcher_util import LauncherTestCase, TMP_NAME, tree_of

# The second user: a bare uid, in no group, with no entry in the password
# file.
OTHER = 12345

# Run as the other user: renames the directory argv[1] away and makes, under
# its name, a bundle of theirs at the path argv[2] below it, holding
# Contents/Theirs.
SWAP = """
import os, sys
os.rename(sys.argv[1], sys.argv[1] + ".gone")
os.makedirs(os.path.join(sys.argv[1], sys.argv[2], "Contents", "Theirs"))
"""

SHARED = "writable by others without the sticky bit (mode 0777)"
NOEXEC = "on a file system mounted noexec"


class SharedDirTestCase(LauncherTestCase):
    """The launcher `launcher_name`, run as nobody (from a fresh copy at
    every start, see LauncherTestCase.copy_for_nobody)."""

    launcher_name = "kestrelbox-fixture"

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the launcher as nobody and to make "
                          "another user's directories")
        if shutil.which("setpriv") is None:
            self.skipTest("no setpriv to act as another user")
        self.user = cache_e2e.nobody()[0]
        self.launcher = os.path.join(launcher_util.ARGS.bin_dir, self.launcher_name)

    def make_dir(self, rel, mode, uid=None, gid=0):
        """The new directory `rel` in the work directory, `uid`'s (nobody's
        unless given) with group `gid`, with `mode`."""
        path = os.path.join(self.work, rel)
        os.mkdir(path)
        os.chown(path, self.user if uid is None else uid, gid)
        os.chmod(path, mode)
        return path

    def swap_at_open(self, shared, entry, bundle, **kw):
        """Starts a launcher (kw as for start) that stops once it has seen
        the path it will hand to `open` name its tree; there, the other user
        renames `entry` of the directory `shared` away (the name the
        launcher's one there, when None) and puts a directory of theirs
        under its name with their bundle at `bundle` below it. The finished
        run, and what `open` was given."""
        proc = self.start(unprivileged=True, pause_at="app checked", **kw)
        try:
            got = os.waitid(os.P_PID, proc.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
            if got.si_code == os.CLD_STOPPED:
                if entry is None:
                    [entry] = os.listdir(shared)
                subprocess.run(
                    ["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups",
                     sys.executable, "-c", SWAP, os.path.join(shared, entry), bundle],
                    check=True)
                proc.send_signal(signal.SIGCONT)
        finally:
            run = self.finish(proc)
        opened = self.opened()
        self.assertNotIn(["Theirs"], [r["bundle"] for r in opened],
                         "open ran the other user's bundle")
        return run, opened


class TmpDirTest(SharedDirTestCase):
    def test_swap_in_a_shared_tmpdir_is_refused(self):
        # A TMPDIR open to all without the sticky bit: another user could
        # rename the extraction directory and put theirs in its place after
        # the launcher's last look, so the launcher refuses it before it
        # makes anything there.
        shared = self.make_dir("shared", 0o777, uid=0)
        run, opened = self.swap_at_open(shared, None, "App.app", tmpdir=shared)
        self.assertEqual(self.log_message(run), "Error creating tmp, %s: %s" % (shared, SHARED))
        self.assertEqual(run.code, 1)
        self.assertEqual(opened, [])
        self.assertEqual(os.listdir(shared), [])

    def test_refused_tmpdirs(self):
        # One line naming the directory and why, status 1, nothing written
        # anywhere and open not run.
        shared = self.make_dir("shared", 0o777, uid=0)
        group = self.make_dir("group", 0o770, uid=0, gid=OTHER)
        theirs = self.make_dir("theirs", 0o1777, uid=OTHER)
        self.make_dir("theirs/mine", 0o700)
        self.make_dir("shared/mine", 0o700)
        os.symlink("shared/mine", os.path.join(self.work, "link"))
        uid = self.user
        cases = [
            # TMPDIR, the line
            (shared, "%s: %s" % (shared, SHARED)),
            (group, "%s: writable by its group (gid %d) without the sticky bit (mode 0770)"
             % (group, OTHER)),
            # Another user's, though sticky: its owner may rename anything.
            (theirs, "%s: owned by uid %d, neither root nor uid %d" % (theirs, OTHER, uid)),
            # The user's own directory, below one of those.
            (theirs + "/mine", "%s: owned by uid %d, neither root nor uid %d"
             % (theirs, OTHER, uid)),
            (shared + "/mine", "%s: %s" % (shared, SHARED)),
            # Reached through a link, the real directories are looked at.
            (os.path.join(self.work, "link"), "%s: %s" % (shared, SHARED)),
        ]
        for tmpdir, why in cases:
            with self.subTest(TMPDIR=tmpdir):
                before = self.work_tree()
                run = self.run_launcher(tmpdir=tmpdir, unprivileged=True)
                self.assertEqual(self.log_message(run), "Error creating tmp, " + why)
                self.assertEqual(run.code, 1)
                self.assertEqual(self.work_tree(), before)
                self.assertEqual(self.opened(), [])

    def test_tmpdirs_used(self):
        # Sticky directories (like /tmp) and the user's own are used; one
        # reached through a link is used by its real path.
        sticky = self.make_dir("sticky", 0o1777, uid=0)
        cases = [
            # TMPDIR, the directory the extraction directory lands in
            (sticky, sticky),
            (self.make_dir("own-sticky", 0o1777), None),
            (self.make_dir("own", 0o700), None),
            (self.make_dir("sticky/own", 0o755), None),
            # Sticky, and writable by the group the launcher runs in.
            (self.make_dir("sticky/group-sticky", 0o1770, uid=0, gid=cache_e2e.nobody()[1]),
             None),
        ]
        link = os.path.join(self.work, "link")
        os.symlink("sticky/own", link)
        cases.append((link, os.path.join(sticky, "own")))
        for tmpdir, lands in cases:
            with self.subTest(TMPDIR=tmpdir):
                lands = lands or tmpdir
                before = tree_of(lands)
                run = self.run_launcher(tmpdir=tmpdir, unprivileged=True)
                self.assert_succeeded(run)
                [[app]] = self.opened_bundles()
                self.assertRegex(app, "^%s/%s/App\\.app$" % (lands, TMP_NAME))
                tmp = os.path.dirname(app)
                self.assert_complete(tmp)
                self.assertNotIn(os.path.basename(tmp), before)
                shutil.rmtree(tmp)

    def test_noexec_tmpdir(self):
        # A TMPDIR on a file system mounted noexec: one line before
        # anything is written there.
        disk = self.tmpfs("noexec", "size=4m,mode=1777,noexec")
        run = self.run_launcher(tmpdir=disk, unprivileged=True)
        self.assertEqual(self.log_message(run), "Error creating tmp, %s: %s" % (disk, NOEXEC))
        self.assertEqual(run.code, 1)
        self.assertEqual(os.listdir(disk), [])
        self.assertEqual(self.opened(), [])


class CacheBaseTest(SharedDirTestCase, cache_e2e.CacheTestCase):
    launcher_name = cache_e2e.NAME

    def start_cached(self, **kw):
        return super().start_cached(launcher=self.launcher, **kw)

    def assert_fell_back(self, run, why, opened=None):
        """The run said why the cache is not used, wrote the tree into
        TMPDIR and opened it there (`opened`: what open was given, when it
        was already taken)."""
        self.assertEqual(self.log_message(run),
                         "Not using the cache, %s; extracting into TMPDIR" % why)
        self.assertEqual(run.code, 0)
        [tmp] = self.new_dirs({})
        self.assert_complete(tmp)
        if opened is None:
            opened = self.opened()
        self.assertEqual([r["argv"] for r in opened], [[tmp + "/App.app"]])
        shutil.rmtree(tmp)

    def test_swap_of_a_cache_base_in_a_shared_directory_is_refused(self):
        # The base in a directory open to all without the sticky bit:
        # another user could rename the base away and put theirs, with
        # their tree under the key, in its place. The base is refused, and
        # what open runs is the tree in TMPDIR, out of their reach.
        shared = self.make_dir("shared", 0o777, uid=0)
        base = self.make_dir("shared/cache", 0o700)
        key = os.path.join("cache", "kestrelbox", self.name, self.key, "App.app")
        run, opened = self.swap_at_open(
            shared, "cache", os.path.relpath(key, "cache"),
            env={"XDG_CACHE_HOME": base})
        self.assert_fell_back(run, "%s: %s" % (shared, SHARED), opened)
        # Nothing was written in the refused base.
        self.assertEqual(os.listdir(base + ".gone"), [])

    def test_refused_cache_bases(self):
        # Its line, the tree written into TMPDIR instead, and nothing
        # written in or for the base.
        shared = self.make_dir("shared", 0o777, uid=0)
        theirs = self.make_dir("theirs", 0o755, uid=OTHER)
        cases = [
            # the base, the reason
            (self.make_dir("shared/cache", 0o700), "%s: %s" % (shared, SHARED)),
            # Missing: it would be made in a directory others may rename
            # entries of, and which is not the user's.
            (os.path.join(shared, "missing"),
             "%s: owned by uid 0, not by uid %d" % (shared, self.user)),
            (os.path.join(self.make_dir("own-shared", 0o777), "missing"),
             "%s/own-shared: writable by group or others (mode 0777)" % self.work),
            (os.path.join(self.make_dir("shared/own", 0o700), "missing"),
             "%s: %s" % (shared, SHARED)),
            (self.make_dir("theirs/cache", 0o700),
             "%s: owned by uid %d, neither root nor uid %d" % (theirs, OTHER, self.user)),
        ]
        for base, why in cases:
            with self.subTest(base=base):
                had = os.listdir(base) if os.path.isdir(base) else None
                run = self.run_cached(env={"XDG_CACHE_HOME": base})
                self.assert_fell_back(run, why)
                self.assertEqual(os.listdir(base) if os.path.isdir(base) else None, had)

    def test_noexec_cache_base(self):
        # A base on a file system mounted noexec: not used, and nothing
        # written on it.
        base = self.tmpfs("noexec", "size=4m,mode=700,noexec")
        cache_e2e.chown_tree(base)
        run = self.run_cached(env={"XDG_CACHE_HOME": base})
        self.assert_fell_back(run, "%s: %s" % (base, NOEXEC))
        self.assertEqual(os.listdir(base), [])

    def test_base_below_a_sticky_directory_is_used(self):
        self.make_dir("sticky", 0o1777, uid=0)
        base = self.make_dir("sticky/cache", 0o700)
        run = self.run_cached(env={"XDG_CACHE_HOME": base})
        self.assert_succeeded(run)
        tree = os.path.join(base, "kestrelbox", self.name, self.key)
        self.assertEqual(self.opened_bundles(), [[tree + "/App.app"]])
        self.assertEqual(tree_of(tree), self.expected_tree(0))


if __name__ == "__main__":
    launcher_util.main(__doc__)
