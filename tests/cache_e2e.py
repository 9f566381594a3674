#!/usr/bin/env python3
"""End-to-end tests of the launcher's cache, each launcher run as a
separate process, as nobody, with HOME and XDG_CACHE_HOME in the test's
work directory.

CacheTest (kestrelbox-fixture-cache: the fixture tree, generated with
--cache): the first start publishes the tree, later starts use it as it
is; eight first starts at once; a first start killed at each of its
moments, and a repair killed once it has swapped the trees; each kind of
damage repaired; cache directories of another user's, writable by others,
or links refused; a link planted in the cache that leads outside, left
alone by repair and clean-up; keys unused for a week removed, the key in
use kept; a file system too small for the tree.

BigCacheTest (kestrelbox-fixture-big-cache, 64 MiB): a first start killed
while it writes (by a file-size limit, at a byte chosen).

The fixtures stop themselves at a moment named by KESTRELBOX_TEST_PAUSE_AT
(extract/pause.h). Set-up and checks are in launcher_util.py.

Usage: cache_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                    --manifest tests/fixtures/tree.manifest
                    [--big-tree <build>/launcher/fixture_big/tree] [CLASS]
"""

import os
import pwd
import re
import resource
import shutil
import signal
import stat
import subprocess
import time

import launcher_util
from launcher_util import LauncherTestCase, expected_tree, tree_of

NAME = "kestrelbox-fixture-cache"
BIG_NAME = "kestrelbox-fixture-big-cache"
OTHER_KEY = "0123456789abcdef" * 4
DAY = 24 * 3600


def nobody():
    """The uid and gid the launchers run as: nobody's when the tests run as
    root, else the tests' own."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    pw = pwd.getpwnam("nobody")
    return pw.pw_uid, pw.pw_gid


def chown_tree(path):
    """Gives `path` and everything below it, links as themselves, to the
    launcher's user."""
    uid, gid = nobody()
    os.lchown(path, uid, gid)
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, gid)


class CacheTestCase(LauncherTestCase):
    name = NAME

    def setUp(self):
        super().setUp()
        self.launcher = os.path.join(launcher_util.ARGS.bin_dir, self.name)
        os.chmod(self.tmpdir, 0o1777)  # like /tmp, for a start that falls back
        self.home = self.private_dir("home")
        self.cache = self.private_dir("cache")
        self.names = os.path.join(self.cache, "kestrelbox", self.name)
        self.key = self.fixture_key()
        self.tree = os.path.join(self.names, self.key)

    def tree_args(self):
        """The launcher's tree as kestrelbox-embed takes it."""
        return [launcher_util.ARGS.fixture, "--manifest", launcher_util.ARGS.manifest]

    def fixture_key(self):
        """The key kestrelbox-embed --list --cache gives the launcher's tree."""
        r = subprocess.run(
            [os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-embed"),
             *self.tree_args(), "--list", "--cache"],
            capture_output=True, text=True, check=True)
        last = r.stdout.splitlines()[-1]
        self.assertRegex(last, "^cache key [0-9a-f]{64}$")
        return last.split()[-1]

    def private_dir(self, name, mode=0o700):
        """A new directory in the work directory, the launcher's user's."""
        path = os.path.join(self.work, name)
        os.mkdir(path)
        os.chmod(path, mode)
        chown_tree(path)
        return path

    def start_cached(self, **kw):
        env = {"HOME": self.home, "XDG_CACHE_HOME": self.cache}
        env.update(kw.pop("env", {}))
        return self.start(unprivileged=True, env=env, **kw)

    def run_cached(self, **kw):
        return self.finish(self.start_cached(**kw))

    def killed_at(self, moment):
        """A cached start stopped at `moment`, then killed."""
        proc = self.start_cached(pause_at=moment)
        try:
            self.stopped_at(proc)
        finally:
            proc.kill()
        run = self.finish(proc)
        self.assertEqual(run.code, -signal.SIGKILL)
        return run

    def assert_cached_whole(self):
        """The cache holds the one tree, whole, with its records' modes
        exactly, whatever the umask, in a directory of nobody's alone."""
        self.assertEqual(os.listdir(self.names), [self.key])
        self.assertEqual(stat.S_IMODE(os.lstat(self.tree).st_mode), 0o700)
        self.assertEqual(tree_of(self.tree), self.expected_tree(0))

    def assert_set_aside(self, held, tree):
        """Beside the tree under the key, the one a repair set aside whole
        as <key>.old-<nine digits>: the directory `held` (its lstat) still,
        holding `tree` (tree_of). Returns its path."""
        names = sorted(os.listdir(self.names))
        self.assertEqual(len(names), 2, names)
        self.assertEqual(names[0], self.key)
        self.assertRegex(names[1], "^" + re.escape(self.key) + r"\.old-[0-9]{9}$")
        aside = os.path.join(self.names, names[1])
        st = os.lstat(aside)
        self.assertEqual((st.st_dev, st.st_ino), (held.st_dev, held.st_ino))
        self.assertEqual(tree_of(aside), tree)
        return aside

    def assert_opened_cached(self, run, count=1):
        self.assert_succeeded(run)
        self.assertEqual(self.opened_bundles(), [[self.tree + "/App.app"]] * count)
        self.assertEqual(os.listdir(self.tmpdir), [])

    def set_age(self, path, days):
        t = time.time() - days * DAY
        os.utime(path, (t, t), follow_symlinks=False)


class CacheTest(CacheTestCase):
    def test_first_start_publishes_and_later_starts_use_it(self):
        run = self.run_cached(umask=0o077)
        self.assert_opened_cached(run)
        self.assert_cached_whole()
        for d in (os.path.join(self.cache, "kestrelbox"), self.names):
            self.assertEqual(stat.S_IMODE(os.lstat(d).st_mode), 0o700, d)
        made = os.lstat(self.tree)

        self.set_age(self.tree, 3)
        started = launcher_util.clock_now()  # the clock file times are taken from
        run = self.run_cached(umask=0o022)
        self.assert_opened_cached(run)
        self.assert_cached_whole()
        used = os.lstat(self.tree)
        self.assertEqual((used.st_dev, used.st_ino), (made.st_dev, made.st_ino),
                         "the tree was written again")
        self.assertGreaterEqual(used.st_mtime, int(started), "not marked used")

    def test_eight_first_starts_at_once(self):
        procs = [self.start_cached() for _ in range(8)]
        for run in [self.finish(p) for p in procs]:
            self.assert_succeeded(run)
        self.assertEqual(self.opened_bundles(), [[self.tree + "/App.app"]] * 8)
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assert_cached_whole()

    def test_start_killed_at_any_moment_the_next_one_completes(self):
        # A first start killed at each of its moments, from an empty
        # staging directory to a tree published but not yet opened; then
        # a repair killed once the trees are exchanged, before the damaged
        # one is removed. The next start leaves one whole tree and nothing
        # else.
        for moment in ("staging made", "tree written", "tree durable", "published"):
            with self.subTest(moment):
                shutil.rmtree(os.path.join(self.cache, "kestrelbox"), ignore_errors=True)
                self.killed_at(moment)
                self.assertNotEqual(os.listdir(self.names), [])
                self.assert_opened_cached(self.run_cached())
                self.assert_cached_whole()
        with self.subTest("exchanged"):
            os.remove(os.path.join(self.tree, "Printers.zip"))
            self.killed_at("exchanged")
            self.assertEqual(len(os.listdir(self.names)), 2)
            self.assert_opened_cached(self.run_cached())
            self.assert_cached_whole()

    def test_damage_is_repaired(self):
        self.assert_opened_cached(self.run_cached())
        outside = self.private_dir("outside", 0o755)
        with open(os.path.join(outside, "precious"), "w") as f:
            f.write("keep me")
        chown_tree(outside)
        t = self.tree
        data = "App.app/Contents/Resources/data.bin"

        def replace_by_link(rel, target):
            def change():
                path = os.path.join(t, rel)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
                os.symlink(target, path)
            return change

        def add(rel):
            def change():
                with open(os.path.join(t, rel), "w") as f:
                    f.write("extra")
            return change

        cases = [
            # what is done to the tree, the difference the launcher names
            ("a file deleted", lambda: os.remove(os.path.join(t, "Printers.zip")),
             "Printers.zip: missing"),
            ("a file truncated", lambda: os.truncate(os.path.join(t, data), 100),
             data + ": 100 bytes, not 70000"),
            ("a file made writable", lambda: os.chmod(os.path.join(t, "Private/key"), 0o600),
             "Private/key: mode 0600, not 0400"),
            ("a file replaced by a link",
             replace_by_link("profile settings", os.path.join(outside, "precious")),
             "profile settings: a symbolic link, not a file"),
            ("a directory replaced by a link to one outside",
             replace_by_link("Shared", outside), "Shared: a symbolic link, not a directory"),
            ("a file added", add("App.app/Contents/extra"), "App.app/Contents/extra: not in the tree"),
            ("a link planted that leads outside",
             lambda: os.symlink(outside, os.path.join(t, "Shared/out")),
             "Shared/out: not in the tree"),
        ]
        for what, change, diff in cases:
            with self.subTest(what):
                change()
                chown_tree(t)
                run = self.run_cached()
                self.assertEqual(self.log_message(run),
                                 "Repairing the cached tree %s, %s" % (t, launcher_util.escaped(diff)))
                self.assertEqual(run.code, 0)
                self.assertEqual(self.opened_bundles(), [[t + "/App.app"]])
                self.assert_cached_whole()
                self.assertEqual(os.listdir(outside), ["precious"])
                with open(os.path.join(outside, "precious")) as f:
                    self.assertEqual(f.read(), "keep me")
                self.assertEqual(stat.S_IMODE(os.lstat(outside).st_mode), 0o755)

    def test_refused_cache_directories(self):
        # A cache directory of another user's (root's), one writable by its
        # group or by others, and a link in its place: one line each, the
        # tree written into TMPDIR instead, and nothing written inside the
        # refused directory.
        top = os.path.join(self.cache, "kestrelbox")
        elsewhere = os.path.join(self.work, "elsewhere")

        def make(path, mode, owner=None):
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode)
            uid, gid = nobody() if owner is None else owner
            os.chown(path, uid, gid)

        uid = nobody()[0]
        cases = [
            # set-up, the directory that must stay empty, the reason
            ("kestrelbox/ of another user's", lambda: make(top, 0o755, (0, 0)), top,
             "%s: owned by uid 0, not by uid %d" % (top, uid)),
            ("kestrelbox/ writable by its group", lambda: make(top, 0o775), top,
             "%s: writable by group or others (mode 0775)" % top),
            ("the launcher's directory writable by others",
             lambda: (make(top, 0o700), make(self.names, 0o707)), self.names,
             "%s: writable by group or others (mode 0707)" % self.names),
            ("a link in kestrelbox/'s place",
             lambda: (make(elsewhere, 0o700), os.symlink(elsewhere, top)), elsewhere,
             "%s: a symbolic link" % top),
            ("a link in the launcher's directory's place",
             lambda: (make(elsewhere, 0o700), make(top, 0o700),
                      os.symlink(elsewhere, self.names)), elsewhere,
             "%s: a symbolic link" % self.names),
        ]
        if os.geteuid() != 0:
            cases = cases[1:]  # no other user's directory can be made
        for what, setup, refused, why in cases:
            with self.subTest(what):
                for path in (top, elsewhere):
                    if os.path.islink(path):
                        os.remove(path)
                    shutil.rmtree(path, ignore_errors=True)
                setup()
                before = tree_of(self.tmpdir)
                run = self.run_cached()
                self.assertEqual(self.log_message(run),
                                 "Not using the cache, %s; extracting into TMPDIR" % why)
                self.assertEqual(run.code, 0)
                [tmp] = self.new_dirs(before)
                self.assert_complete(tmp)
                self.assertEqual(self.opened_bundles(), [[tmp + "/App.app"]])
                self.assertEqual(os.listdir(refused), [])
                shutil.rmtree(tmp)

    def test_clean_up_removes_unused_keys_and_never_follows_links(self):
        self.assert_opened_cached(self.run_cached())
        outside = self.private_dir("outside", 0o755)
        with open(os.path.join(outside, "precious"), "w") as f:
            f.write("keep me")
        week_old = os.path.join(self.names, OTHER_KEY)
        six_days = os.path.join(self.names, "f" * 64)
        for d in (week_old, six_days):
            os.makedirs(os.path.join(d, "App.app"))
            os.symlink(outside, os.path.join(d, "App.app", "out"))
        chown_tree(self.names)
        self.set_age(week_old, 8)
        self.set_age(six_days, 6)
        self.set_age(self.tree, 30)  # in use, however long unused before

        run = self.run_cached()
        self.assert_opened_cached(run)
        self.assertEqual(sorted(os.listdir(self.names)), sorted([self.key, "f" * 64]))
        self.assertGreater(os.lstat(self.tree).st_mtime, time.time() - DAY)
        self.assertEqual(os.listdir(outside), ["precious"])
        with open(os.path.join(outside, "precious")) as f:
            self.assertEqual(f.read(), "keep me")

    def test_file_system_too_small(self):
        # The cache's base on a tmpfs too small for the tree: one line with
        # what the tree needs and what is free, status 1, nothing written.
        small = self.tmpfs("small", "size=64k,mode=700")
        chown_tree(small)
        want = launcher_util.no_room_line(small, launcher_util.ARGS.fixture, small)
        run = self.run_cached(env={"XDG_CACHE_HOME": small})
        self.assertEqual(self.log_message(run), want)
        self.assertEqual(run.code, 1)
        self.assertEqual(os.listdir(small), [])
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertEqual(self.opened(), [])


class BigCacheTest(CacheTestCase):
    """kestrelbox-fixture-big-cache: the 64 MiB tree, 40 MiB of it its first
    file."""

    name = BIG_NAME

    def tree_args(self):
        if launcher_util.ARGS.big_tree is None:
            self.skipTest("no --big-tree")
        return [launcher_util.ARGS.big_tree]

    def killed_while_writing(self, at):
        """Starts the launcher with a file-size limit of `at` bytes and the
        signal of that limit at its default, so that the kernel kills it at
        the write that would pass the limit: a first start killed in the
        middle of writing the tree, at a byte chosen, not at a moment
        caught. No core is written."""
        def limit():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            resource.setrlimit(resource.RLIMIT_FSIZE, (at, at))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        run = self.finish(self.start_cached(preexec=limit))
        self.assertEqual(run.code, -signal.SIGXFSZ, run.err)
        self.assertEqual(self.opened(), [])
        self.assertNotIn(self.key, os.listdir(self.names))

    def test_killed_while_writing(self):
        if launcher_util.ARGS.big_tree is None:
            self.skipTest("no --big-tree")
        # Killed at its first byte written, then in the middle of its
        # largest file (40 MiB, written first); the next start writes the
        # whole tree.
        for at in (0, 16 << 20):
            with self.subTest(at=at):
                self.killed_while_writing(at)
        self.assert_opened_cached(self.run_cached())
        self.assertEqual(os.listdir(self.names), [self.key])
        self.assertEqual(tree_of(self.tree), tree_of(launcher_util.ARGS.big_tree))


if __name__ == "__main__":
    launcher_util.main(__doc__)
