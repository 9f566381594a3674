#!/usr/bin/env python3
"""End-to-end tests of the launch modes, on launchers that kestrelbox-pack
makes from a small tree of the tests' own, each run as a separate process.

ExecTest (--launch exec): the bundle's executable gets the launcher's
arguments unchanged, its standard streams, environment, working directory
and process group, and no descriptor of the tree; the launcher exits with
its status (128 + N for a signal); the signals that ask a program to end,
sent to the launcher, reach the app, and another stop signal ends the
launcher once the app has; an executable that cannot be run is one line.

WaitTest (--launch wait): open is run as open -W -n <dir>/App.app --args
ARG..., and the launcher ends only once the app has quit, with open's
status; an open that fails is one line.

CleanTest (--clean): the tree is gone once the app has ended (or open
failed), links and read-only directories included, and a link the app
planted leaves its target alone; a clean-up that fails is one line.

CachedExecTest (--launch exec --cache): the tree's lock is held while the
app runs: a start that finds the tree damaged meanwhile sets it aside
whole, and a later clean-up removes it only once the app has ended.

The launchers are packed once, by the kestrelbox-pack of the installation
the pack_install test makes. Set-up and checks are in launcher_util.py and
cache_e2e.py.

Usage: launch_modes_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                           --manifest tests/fixtures/tree.manifest
                           --pack <prefix>/bin/kestrelbox-pack [CLASS]
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile

import launcher_util
from cache_e2e import CacheTestCase
from launcher_util import LauncherTestCase, tree_of, write_script

PACK = None  # kestrelbox-pack; set by main()
PACKED = None  # the directory the launchers and their trees are made in

INFO_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>app</string></dict></plist>
"""

# The bundle's executable. Its first argument names what it does, the rest
# are that job's:
#   report ARG...   writes what it was given and has (JSON) on standard
#                   output, after reading its standard input to the end,
#                   and a line on standard error;
#   exit N          exits with status N;
#   kill N          ends itself by signal N;
#   signals         says "ready", then, at SIGINT, SIGTERM, SIGHUP or
#                   SIGQUIT, "got N" and exits with status 100 + N;
#   block R W ARG...  (its streams are the null device under open) writes
#                   its ARGs (JSON) into the fifo R, then waits for a line
#                   from the fifo W and exits with status 7;
#   plant DIR       plants in its tree a link to DIR and a directory its
#                   owner may not write to, holding a file;
#   move PATH       renames its extraction directory to PATH;
#   hold            writes the directories it has open (JSON), then waits
#                   for a line on standard input.
APP = r"""#!{python}
import json, os, signal, stat, sys
job, args = sys.argv[1], sys.argv[2:]
top = os.path.abspath(os.path.join(sys.argv[0], "..", "..", "..", ".."))

def open_dirs():
    dirs = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if stat.S_ISDIR(os.fstat(int(name)).st_mode):
                dirs.append(os.readlink("/proc/self/fd/" + name))
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return dirs

if job == "report":
    got = sys.stdin.read()
    print(json.dumps({"argv0": sys.argv[0], "args": args, "cwd": os.getcwd(), "stdin": got,
                      "mark": os.environ.get("KESTRELBOX_E2E_MARK"),
                      "group": os.getpgrp(), "session": os.getsid(0), "dirs": open_dirs()}))
    sys.stderr.write("to stderr\n")
elif job == "exit":
    sys.exit(int(args[0]))
elif job == "kill":
    os.kill(os.getpid(), int(args[0]))
elif job == "signals":
    # The handler may run while print("ready") is still flushing: it
    # writes past Python's buffered stdout, which is not reentrant.
    def said(sig, frame):
        os.write(1, b"got %d\n" % sig)
        os._exit(100 + sig)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, said)
    print("ready", flush=True)
    while True:
        signal.pause()
elif job == "block":
    with open(args[0], "w") as f:
        f.write(json.dumps(args[2:]) + "\n")
    with open(args[1]) as f:
        f.readline()
    sys.exit(7)
elif job == "plant":
    os.symlink(args[0], os.path.join(top, "outside"))
    os.makedirs(os.path.join(top, "locked", "inner"))
    with open(os.path.join(top, "locked", "inner", "file"), "w") as f:
        f.write("x")
    os.chmod(os.path.join(top, "locked"), 0o500)
elif job == "move":
    os.rename(top, args[0])
elif job == "hold":
    print(json.dumps(open_dirs()), flush=True)
    sys.stdin.readline()
"""


# An executable without a #! line that is no program either.
NOT_A_PROGRAM = "echo not a program\n"


def app_python():
    """A Python that the launchers run as nobody can run too: the tests'
    own, or one of the system's where nobody cannot reach that."""
    for path in (sys.executable, "/usr/bin/python3", "/usr/local/bin/python3"):
        if os.access(path, os.X_OK) and launcher_util.others_can_traverse(os.path.dirname(path)):
            return path
    return sys.executable


def setUpModule():
    global PACKED
    PACKED = tempfile.mkdtemp(prefix="launch_modes_e2e.")
    os.chmod(PACKED, 0o755)


def tearDownModule():
    shutil.rmtree(PACKED, ignore_errors=True)


_packed = {}


def packed(launch, clean=False, cache_name=None, app=APP):
    """The launcher kestrelbox-pack makes, once, of a tree holding App.app
    with `app` as its executable ("{python}" standing for a Python's path),
    with --launch `launch`, --clean and --cache --cache-name `cache_name` as
    asked: its path and its tree's."""
    key = (launch, clean, cache_name, app)
    if key not in _packed:
        n = len(_packed)
        tree = os.path.join(PACKED, "tree%d" % n)
        contents = os.path.join(tree, "App.app", "Contents")
        write_script(os.path.join(contents, "Info.plist"), INFO_PLIST, 0o644)
        write_script(os.path.join(contents, "MacOS", "app"), app.replace("{python}", app_python()))
        write_script(os.path.join(contents, "Resources", "data.txt"), "data\n", 0o644)
        write_script(os.path.join(tree, "readme.txt"), "beside the bundle\n", 0o644)
        for dirpath, _, _ in os.walk(tree):
            os.chmod(dirpath, 0o755)
        out = os.path.join(PACKED, "launcher%d" % n)
        args = [PACK, tree, "-o", out, "--launch", launch]
        if clean:
            args.append("--clean")
        if cache_name:
            args += ["--cache", "--cache-name", cache_name]
        env = {k: v for k, v in os.environ.items() if k not in ("CXX", "SOURCE_DATE_EPOCH")}
        env["TMPDIR"] = PACKED
        r = subprocess.run(args, capture_output=True, text=True, env=env,
                           timeout=launcher_util.LAUNCHER_TIMEOUT)
        if r.returncode != 0:
            raise AssertionError("kestrelbox-pack failed: " + r.stderr)
        _packed[key] = (out, tree)
    return _packed[key]


def app_path(tmp):
    return os.path.join(tmp, "App.app", "Contents", "MacOS", "app")


class ModeTestCase(LauncherTestCase):
    def setUp(self):
        super().setUp()
        # Like /tmp, for the launchers run as nobody.
        os.chmod(self.tmpdir, 0o1777)

    def fifo(self, name):
        """A new fifo in the work directory that anyone may open."""
        path = os.path.join(self.work, name)
        os.mkfifo(path)
        os.chmod(path, 0o666)
        return path

    def fake_open(self, script):
        """A directory for PATH holding an `open` that runs `script`."""
        d = os.path.join(self.work, "fake-bin")
        write_script(os.path.join(d, "open"), "#!/bin/sh\n" + script + "\n")
        return d

    def only_new_dir(self, before):
        [tmp] = self.new_dirs(before)
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        return tmp


class ExecTest(ModeTestCase):
    def test_the_app_gets_arguments_streams_environment_and_group(self):
        launcher, tree = packed("exec")
        before = tree_of(self.tmpdir)
        args = ["a b", "", " c ", "-x", "--", "\t"]
        proc = self.start(launcher=launcher, args=["report", *args])
        out, err = proc.communicate(b"input\nlines\n", timeout=launcher_util.LAUNCHER_TIMEOUT)
        self.assertEqual((proc.returncode, err), (0, b"to stderr\n"))
        tmp = self.only_new_dir(before)
        self.assertEqual(tree_of(tmp), tree_of(tree))
        self.assertEqual(json.loads(out), {
            "argv0": app_path(tmp), "args": args, "cwd": os.path.realpath(self.cwd),
            "stdin": "input\nlines\n", "mark": "passed through",
            "group": os.getpgrp(), "session": os.getsid(0), "dirs": []})

    def test_the_launcher_exits_with_the_apps_status(self):
        launcher, _ = packed("exec")
        cases = [(["exit", "0"], 0), (["exit", "3"], 3), (["exit", "255"], 255),
                 (["kill", str(int(signal.SIGTERM))], 128 + signal.SIGTERM),
                 (["kill", str(int(signal.SIGKILL))], 128 + signal.SIGKILL)]
        for args, status in cases:
            with self.subTest(args=args):
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=launcher, args=args)
                self.assertEqual((run.code, run.out, run.err), (status, b"", b""))
                self.only_new_dir(before)

    def test_signals_sent_to_the_launcher(self):
        # The four that ask a program to end reach the app, and the
        # launcher exits with the status the app then chooses; another stop
        # signal, caught before one of those, ends the launcher by it once
        # the app has ended.
        launcher, _ = packed("exec")
        cases = [([sig], sig, 100 + sig)
                 for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)]
        cases.append(([signal.SIGUSR1, signal.SIGTERM], signal.SIGTERM, -signal.SIGUSR1))
        for sent, heard, status in cases:
            with self.subTest(sent=[s.name for s in sent]):
                before = tree_of(self.tmpdir)
                proc = self.start(launcher=launcher, args=["signals"])
                self.assertEqual(proc.stdout.readline(), b"ready\n")
                for sig in sent:
                    proc.send_signal(sig)
                run = self.finish(proc)
                self.assertEqual((run.code, run.out, run.err),
                                 (status, b"got %d\n" % heard, b""))
                self.only_new_dir(before)

    def test_an_app_that_cannot_be_run_is_one_line(self):
        # (The generator refuses an executable without its owner's execute
        # bit: an interpreter that cannot be run stands for it.)
        interpreter = os.path.join(PACKED, "not-executable")
        write_script(interpreter, "", 0o644)
        cases = [("no #! line", packed("exec", app=NOT_A_PROGRAM)[0], "Exec format error"),
                 ("an interpreter not executable", packed("exec", app="#!" + interpreter + "\n")[0],
                  "Permission denied")]
        for what, launcher, reason in cases:
            with self.subTest(what):
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=launcher, unprivileged=True, args=["exit", "0"])
                tmp = self.only_new_dir(before)
                self.assertEqual(self.log_message(run),
                                 "Error exec app, fork/exec %s: %s" % (app_path(tmp), reason))
                self.assertEqual(run.code, 1)


class WaitTest(ModeTestCase):
    def test_the_launcher_returns_once_the_app_has_quit_with_opens_status(self):
        launcher, _ = packed("wait")
        # Both fifos opened for reading and writing here (Linux), so that
        # neither end blocks the test or the app whatever the order.
        ready, release = self.fifo("ready"), self.fifo("release")
        ready_fd = os.open(ready, os.O_RDWR)
        self.addCleanup(os.close, ready_fd)
        release_fd = os.open(release, os.O_RDWR)
        self.addCleanup(os.close, release_fd)
        before = tree_of(self.tmpdir)
        proc = self.start(launcher=launcher, path=launcher_util.ARGS.bin_dir,
                          args=["block", ready, release, "a b", ""])
        # The app's arguments once it runs, or the launcher's line (and its
        # end) should it fail first.
        if select.select([ready_fd, proc.stderr], [], [])[0] != [ready_fd]:
            self.fail("the launcher ended first: %r" % (self.finish(proc).err,))
        self.assertEqual(json.loads(os.read(ready_fd, 4096)), ["a b", ""])
        # The app runs, blocked: the launcher has not ended (its end would
        # close its standard output).
        self.assertIsNone(proc.poll())
        self.assertEqual(select.select([proc.stdout], [], [], 0)[0], [])
        os.write(release_fd, b"go\n")
        run = self.finish(proc)
        # The app's status, 7, is not open's.
        self.assertEqual((run.code, run.out, run.err), (0, b"", b""))
        self.only_new_dir(before)

    def test_open_is_given_the_bundle_and_the_arguments(self):
        launcher, _ = packed("wait")
        for args in ([], ["x y", "", "--args"]):
            with self.subTest(args=args):
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=launcher, args=args)
                self.assert_succeeded(run)
                tmp = self.only_new_dir(before)
                [record] = self.opened()
                want = ["-W", "-n", tmp + "/App.app"] + (["--args", *args] if args else [])
                self.assertEqual(record["argv"], want)
                self.assertEqual(record["devnull"], ["yes", "yes", "yes"])

    def test_an_open_that_fails_is_one_line_and_its_status(self):
        launcher, _ = packed("wait")
        cases = [("exit 5", "Error exec app, exit status 5", 5),
                 ("kill -TERM $$", "Error exec app, signal: Terminated", 128 + signal.SIGTERM)]
        for script, line, status in cases:
            with self.subTest(script):
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=launcher, path=self.fake_open(script))
                self.assertEqual(self.log_message(run), line)
                self.assertEqual(run.code, status)
                self.only_new_dir(before)
        with self.subTest("no open"):
            run = self.run_launcher(launcher=launcher, path=os.path.join(self.work, "none"))
            self.assertEqual(self.log_message(run),
                             'Error exec app, exec: "open": executable file not found in $PATH')
            self.assertEqual(run.code, 1)


class CleanTest(ModeTestCase):
    def test_the_tree_is_gone_once_the_app_has_ended(self):
        outside = os.path.join(self.work, "outside")
        os.makedirs(os.path.join(outside, "keep"))
        write_script(os.path.join(outside, "keep", "file"), "kept\n", 0o644)
        kept = tree_of(outside)
        exec_clean, _ = packed("exec", clean=True)
        wait_clean, _ = packed("wait", clean=True)
        cases = [
            # launcher, arguments, PATH (None: the recording open), status,
            # line
            ("an app that plants a link", exec_clean, ["plant", outside], None, 0, None),
            ("an app that fails", exec_clean, ["exit", "3"], None, 3, None),
            ("an app killed", exec_clean, ["kill", str(int(signal.SIGTERM))], None, 143, None),
            ("an app that cannot be run", packed("exec", clean=True, app=NOT_A_PROGRAM)[0], [], None,
             1, re.compile(r"Error exec app, fork/exec .*: Exec format error")),
            ("open, waited for", wait_clean, [], None, 0, None),
            ("an open that fails", wait_clean, [], self.fake_open("exit 5"), 5,
             "Error exec app, exit status 5"),
        ]
        for what, launcher, args, path, status, line in cases:
            with self.subTest(what):
                run = self.run_launcher(launcher=launcher, args=args, path=path,
                                        unprivileged=True)
                if line is None:
                    self.assertEqual((run.out, run.err), (b"", b""))
                elif isinstance(line, str):
                    self.assertEqual(self.log_message(run), line)
                else:
                    self.assertRegex(self.log_message(run), line)
                self.assertEqual(run.code, status)
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(tree_of(outside), kept)
                self.opened()

    def test_a_clean_up_that_fails_is_one_line(self):
        launcher, tree = packed("exec", clean=True)
        # The app renames its tree away: it stays, and the line names the
        # path where it was.
        moved = os.path.join(self.tmpdir, "moved")
        run = self.run_launcher(launcher=launcher, args=["move", moved], unprivileged=True)
        self.addCleanup(shutil.rmtree, moved, ignore_errors=True)
        self.assertRegex(self.log_message(run),
                         "^Error removing tmp, remove " + re.escape(self.tmpdir) + "/" +
                         launcher_util.TMP_NAME + ": No such file or directory$")
        self.assertEqual(run.code, 0)
        self.assertEqual(os.listdir(self.tmpdir), ["moved"])
        self.assertEqual(tree_of(moved), tree_of(tree))


class CachedExecTest(CacheTestCase):
    name = "launch-modes-exec-cache"

    def setUp(self):
        self.packed = packed("exec", cache_name=self.name)
        super().setUp()
        self.launcher = self.packed[0]

    def tree_args(self):
        return [self.packed[1]]

    def test_a_repair_while_the_app_runs_sets_its_tree_aside(self):
        first = self.start_cached(args=["hold"])
        # The app holds no descriptor of the tree (nor of any directory):
        # the lock's is closed on exec.
        self.assertEqual(json.loads(first.stdout.readline()), [])
        held = os.lstat(self.tree)
        data = os.path.join(self.tree, "App.app/Contents/Resources/data.txt")
        os.remove(data)
        damaged = tree_of(self.tree)

        # Another start repairs the tree under the key without waiting for
        # the first, whose tree is set aside whole.
        second = self.run_cached(args=["exit", "0"])
        self.assertEqual(self.log_message(second),
                         "Repairing the cached tree %s, App.app/Contents/Resources/data.txt: "
                         "missing" % self.tree)
        self.assertEqual(second.code, 0)
        self.assertEqual(tree_of(self.tree), tree_of(self.packed[1]))
        self.assert_set_aside(held, damaged)

        # Once the first app has ended, its launcher ends too, and the next
        # start's clean-up removes the tree set aside.
        out, err = first.communicate(b"done\n", timeout=launcher_util.LAUNCHER_TIMEOUT)
        self.assertEqual((first.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.run_cached(args=["exit", "0"]).code, 0)
        self.assertEqual(os.listdir(self.names), [self.key])


def main():
    global PACK
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--pack", required=True)
    args, rest = parser.parse_known_args()
    PACK = os.path.abspath(args.pack)
    sys.argv[1:] = rest
    launcher_util.main(__doc__)


if __name__ == "__main__":
    main()
