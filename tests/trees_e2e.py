#!/usr/bin/env python3
"""End-to-end tests of how the launcher makes and removes trees, each
launcher run as a separate process, as nobody.

MountTest (kestrelbox-fixture-cache): a file system mounted inside a cached
tree stays, with what it holds, through the repair that replaces the tree
and every clean-up after it; each says so in one line.

DescriptorLimitTest (kestrelbox-fixture): under every limit of open files
from 3 to 40, the launcher writes the whole tree, or says why in one line
and leaves its extraction directory empty (or, below the least that the
dynamic loader needs, never starts).

DeepTreeTest: kestrelbox-embed refuses a tree more than 128 directories
deep in one line; kestrelbox-fixture-deep, 128 directories deep, is written
whole within macOS's default limit of 256 open files.

Set-up and checks are in launcher_util.py and cache_e2e.py.

Usage: trees_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                    --manifest tests/fixtures/tree.manifest [CLASS]
"""

import os
import resource
import shutil
import stat
import subprocess
import sys

import launcher_util
from cache_e2e import CacheTestCase, chown_tree
from launcher_util import LOG_LINE, LauncherTestCase, tree_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import make_deep_tree  # noqa: E402


def log_messages(test, run):
    """The messages of the log lines on the run's standard error, after
    checking that it holds nothing else."""
    err = run.err.decode()
    lines = LOG_LINE.findall(err)
    test.assertEqual("".join("%s %s\n" % line for line in lines), err)
    test.assertEqual(run.out, b"")
    return [message for _, message in lines]


def limit_open_files(n):
    """A preexec function: at most `n` descriptors open."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


class MountTest(CacheTestCase):
    def test_a_mount_inside_a_cached_tree_outlives_repair_and_clean_up(self):
        self.assert_opened_cached(self.run_cached())
        mounted = os.path.join(self.tree, "Shared")
        why = launcher_util.mount_tmpfs(mounted, "size=64k,mode=755")
        if why:
            self.skipTest("no tmpfs can be mounted here (%s)" % why)
        # Wherever the mount ends up (it moves with the tree it is in).
        self.addCleanup(self.unmount_below, self.names)
        with open(os.path.join(mounted, "precious"), "w") as f:
            f.write("keep me")
        os.remove(os.path.join(self.tree, "Printers.zip"))
        chown_tree(self.tree)

        # The repair puts a whole tree in place; the damaged one, set aside,
        # is removed but for the mount, by the repair and by the clean-up
        # that follows it, each saying so.
        run = self.run_cached()
        self.assertEqual(run.code, 0)
        self.assertEqual(self.opened_bundles(), [[self.tree + "/App.app"]])
        self.assertEqual(tree_of(self.tree), self.expected_tree(0))
        [aside] = [n for n in os.listdir(self.names) if n != self.key]
        left = os.path.join(self.names, aside, "Shared")
        leaving = "Leaving %s in place: a file system is mounted there" % left
        messages = log_messages(self, run)
        self.assertEqual(len(messages), 3, messages)
        self.assertTrue(messages[0].startswith("Repairing the cached tree %s, " % self.tree),
                        messages[0])
        self.assertEqual(messages[1:], [leaving, leaving])
        self.assert_mount_kept(left)
        self.assertEqual(os.listdir(os.path.join(self.names, aside)), ["Shared"])

        # Every later clean-up leaves it too.
        run = self.run_cached()
        self.assertEqual(run.code, 0)
        self.assertEqual(self.opened_bundles(), [[self.tree + "/App.app"]])
        self.assertEqual(log_messages(self, run), [leaving])
        self.assert_mount_kept(left)

    def assert_mount_kept(self, path):
        self.assertTrue(os.path.ismount(path), path)
        self.assertEqual(os.listdir(path), ["precious"])
        with open(os.path.join(path, "precious")) as f:
            self.assertEqual(f.read(), "keep me")

    def unmount_below(self, top):
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
        for point in reversed(points):
            if point.startswith(top + "/"):
                launcher_util.unmount(point)


class DescriptorLimitTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmpdir, 0o1777)  # like /tmp, for nobody

    def test_every_limit_gives_the_whole_tree_or_one_line(self):
        if launcher_util.ARGS.sanitized:
            # Their runtime opens descriptors of its own (a pipe to tell
            # readable memory), and reports what it cannot check as a fault.
            self.skipTest("the sanitizers' runtime needs descriptors of its own")
        outcomes = set()
        for n in range(3, 41):
            with self.subTest(limit=n):
                run = self.run_launcher(unprivileged=True, preexec=limit_open_files(n))
                made = [os.path.join(self.tmpdir, name) for name in os.listdir(self.tmpdir)]
                try:
                    self.assertLessEqual(len(made), 1, made)
                    if run.code == 127 and b"error while loading shared libraries" in run.err:
                        # Too few for the dynamic loader: the launcher never ran.
                        self.assertEqual(made, [])
                        outcomes.add("not started")
                    elif run.code == 0:
                        self.assert_succeeded(run)
                        self.assert_complete(made[0])
                        self.assertEqual(self.opened_bundles(), [[made[0] + "/App.app"]])
                        outcomes.add("whole")
                    else:
                        self.assertEqual(run.code, 1)
                        self.log_message(run)
                        for tmp in made:
                            self.assertEqual(os.listdir(tmp), [], "left in " + tmp)
                        self.assertEqual(self.opened(), [])
                        outcomes.add("refused")
                finally:
                    for tmp in made:
                        shutil.rmtree(tmp)
        # The range goes from too few descriptors to enough.
        self.assertTrue({"whole", "refused"} <= outcomes, outcomes)


class DeepTreeTest(LauncherTestCase):
    def test_the_generator_refuses_a_tree_too_deep(self):
        src = os.path.join(self.work, "deep")
        # Deeper than shutil.rmtree's recursion goes: rm's walk removes it.
        self.addCleanup(subprocess.run, ["rm", "-rf", src], check=True)
        make_deep_tree.make(src, 1100)
        out = os.path.join(self.work, "payload.cc")
        r = subprocess.run([os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-embed"), src,
                            "--output", out], capture_output=True, text=True)
        too_deep = os.path.join(src, "App.app", *(["d"] * 128))
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "kestrelbox-embed: tree too deep: %s: more than 128 directories "
                                 "below the root\n" % too_deep))
        self.assertFalse(os.path.exists(out))

    def test_a_tree_as_deep_as_allowed_is_written_whole(self):
        want = os.path.join(self.work, "want")
        make_deep_tree.make(want)
        os.chmod(self.tmpdir, 0o1777)
        launcher = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-fixture-deep")
        run = self.run_launcher(launcher=launcher, unprivileged=True,
                                preexec=limit_open_files(256))
        self.assert_succeeded(run)
        [tmp] = [os.path.join(self.tmpdir, n) for n in os.listdir(self.tmpdir)]
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertEqual(self.opened_bundles(), [[tmp + "/App.app"]])
        self.assertEqual(tree_of(tmp), tree_of(want))


if __name__ == "__main__":
    launcher_util.main(__doc__)
