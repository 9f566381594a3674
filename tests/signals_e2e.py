#!/usr/bin/env python3
"""End-to-end tests of the launcher's stop signals and of its standard
error, each launcher run as a separate process.

SignalTest (kestrelbox-fixture-big, 64 MiB, stopped at the moments of
extract/pause.h): each stop signal once every entry is made takes the tree
back, logs one line and ends the launcher by that signal; the stop signals
ignored at start (as under nohup) change nothing; a second signal while
the tree is taken back is remembered, and the first one counts; a file-size
limit with SIGXFSZ at its default action ends the launcher by SIGXFSZ.

ClosedStderrTest (kestrelbox-fixture, kestrelbox-fixture-cache): standard
error a pipe whose reader has gone never ends the launcher: a failure in a
TMPDIR start still exits 1, and a cached start that repairs its tree, or
does not use the cache, still opens the bundle.

Set-up and checks are in launcher_util.py and cache_e2e.py.

Usage: signals_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                      --manifest tests/fixtures/tree.manifest [CLASS]
"""

import os
import resource
import shutil
import signal
import stat

import launcher_util
from cache_e2e import CacheTestCase
from launcher_util import LauncherTestCase, tree_of

# The stop signals and the names the launcher's line gives them.
STOP_SIGNALS = [
    (signal.SIGHUP, "Hangup"),
    (signal.SIGINT, "Interrupt"),
    (signal.SIGQUIT, "Quit"),
    (signal.SIGTERM, "Terminated"),
    (signal.SIGALRM, "Alarm clock"),
    (signal.SIGUSR1, "User defined signal 1"),
    (signal.SIGUSR2, "User defined signal 2"),
    (signal.SIGXCPU, "CPU time limit exceeded"),
    (signal.SIGXFSZ, "File size limit exceeded"),
    (signal.SIGVTALRM, "Virtual timer expired"),
    (signal.SIGPROF, "Profiling timer expired"),
]
NAMES = dict(STOP_SIGNALS)
BIG_FILE = "App.app/Contents/Resources/random.bin"


def no_core_files():
    """Signals whose default action dumps core leave no core file."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class SignalTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.launcher = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-fixture-big")
        os.chmod(self.tmpdir, 0o1777)

    def continue_with(self, proc, *sigs):
        """Sends `sigs` to the stopped launcher `proc`, then lets it go on."""
        for sig in sigs:
            proc.send_signal(sig)
        proc.send_signal(signal.SIGCONT)

    def assert_stopped_by(self, run, before, sig):
        """The launcher took its tree back, said so in one line and ended
        by `sig`."""
        self.assertEqual(self.log_message(run), "Error creating files, signal: " + NAMES[sig])
        self.assertEqual(run.code, -sig)
        [tmp] = self.new_dirs(before)
        self.assertEqual(tree_of(tmp), {})
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertEqual(self.opened(), [])
        shutil.rmtree(tmp)

    def test_each_stop_signal_once_the_entries_are_made(self):
        for sig, _ in STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                before = tree_of(self.tmpdir)
                proc = self.start(unprivileged=True, pause_at="entries made",
                                  preexec=no_core_files)
                self.stopped_at(proc)
                self.continue_with(proc, sig)
                self.assert_stopped_by(self.finish(proc), before, sig)

    def test_stop_signals_ignored_at_start_change_nothing(self):
        # As under nohup (SIGHUP ignored), and every other stop signal too:
        # all of them sent once the entries are made, the tree is written
        # whole and opened.
        def ignore_all():
            for sig, _ in STOP_SIGNALS:
                signal.signal(sig, signal.SIG_IGN)
        before = tree_of(self.tmpdir)
        proc = self.start(unprivileged=True, pause_at="entries made", preexec=ignore_all)
        self.stopped_at(proc)
        self.continue_with(proc, *(sig for sig, _ in STOP_SIGNALS))
        run = self.finish(proc)
        self.assert_succeeded(run)
        [tmp] = self.new_dirs(before)
        tree = tree_of(tmp)
        self.assertEqual(self.opened_bundles(), [[tmp + "/App.app"]])
        self.assertGreater(len(tree[BIG_FILE][2]), 0)
        if launcher_util.ARGS.big_tree:
            # Every entry, with its bytes (the modes are the umask's).
            want = tree_of(launcher_util.ARGS.big_tree)
            self.assertEqual({rel: data for rel, (_, _, data) in tree.items()},
                             {rel: data for rel, (_, _, data) in want.items()})

    def test_a_second_signal_while_the_tree_is_taken_back(self):
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                before = tree_of(self.tmpdir)
                proc = self.start(unprivileged=True, pause_at="entries made,rolling back")
                self.stopped_at(proc)
                self.continue_with(proc, first)
                # Stopped again once the roll-back has removed one entry.
                self.stopped_at(proc)
                [tmp] = self.new_dirs(before)
                self.assertNotEqual(tree_of(tmp), {}, "the roll-back is not under way")
                self.continue_with(proc, second)
                self.assert_stopped_by(self.finish(proc), before, first)

    def test_file_size_limit_ends_by_sigxfsz(self):
        # SIGXFSZ at its default action (the test's own SIG_IGN is not
        # passed on): the signal the first write past the limit raises
        # counts as any other stop signal.
        self.launcher = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-fixture")

        def limit_file_size():
            no_core_files()
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        before = tree_of(self.tmpdir)
        run = self.run_launcher(preexec=limit_file_size)
        self.assert_stopped_by(run, before, signal.SIGXFSZ)


def closed_stderr():
    """Standard error a pipe whose reader has gone."""
    r, w = os.pipe()
    os.close(r)
    os.dup2(w, 2)
    os.close(w)


class ClosedStderrTest(CacheTestCase):
    def test_tmpdir_start_that_fails_exits_1(self):
        # A TMPDIR that does not exist: its line cannot be written.
        run = self.run_launcher(launcher=os.path.join(launcher_util.ARGS.bin_dir,
                                                      "kestrelbox-fixture"),
                                tmpdir=os.path.join(self.work, "missing"),
                                preexec=closed_stderr)
        self.assertEqual((run.out, run.err, run.code), (b"", b"", 1))
        self.assertEqual(self.opened(), [])

    def test_cached_start_still_opens_the_bundle(self):
        self.assert_opened_cached(self.run_cached())
        cases = [
            ("repairing", lambda: os.remove(os.path.join(self.tree, "Printers.zip")),
             self.tree),
            ("not using the cache", lambda: os.chmod(self.cache, 0o777), None),
        ]
        for what, change, where in cases:
            with self.subTest(what):
                before = tree_of(self.tmpdir)
                change()
                run = self.run_cached(preexec=closed_stderr)
                self.assertEqual((run.out, run.err, run.code), (b"", b"", 0))
                if where is None:
                    [tmp] = self.new_dirs(before)
                    self.assertEqual(self.opened_bundles(), [[tmp + "/App.app"]])
                else:
                    self.assert_opened_cached(run)
                    self.assert_cached_whole()


if __name__ == "__main__":
    launcher_util.main(__doc__)
