#!/usr/bin/env python3
"""End-to-end tests of the launcher, run as a separate process.

They use launchers built with small payloads of their own:
kestrelbox-fixture carries tests/fixtures/tree (modes from
tests/fixtures/tree.manifest), kestrelbox-undecodable a file whose gzip
trailer does not match. Each test gets a fresh TMPDIR and a stand-in `open`
first on PATH.

Usage: launcher_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
"""

import argparse
import errno
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from launcher_util import tree_of, write_script

ARGS = None

# The modes tree.manifest gives the fixture, before the umask.
FIXTURE_MODES = {
    "App.app": 0o755,
    "App.app/Contents": 0o755,
    "App.app/Contents/Info.plist": 0o644,
    "App.app/Contents/MacOS": 0o755,
    "App.app/Contents/MacOS/run.sh": 0o755,
    "App.app/Contents/Resources": 0o755,
    "App.app/Contents/Resources/data.bin": 0o600,
    "App.app/Contents/Resources/empty": 0o644,
    "Printers.zip": 0o644,
    "Private": 0o700,
    "Private/key": 0o400,
    "Shared": 0o777,
    "Shared/notes.txt": 0o666,
    "profile settings": 0o777,
}

LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n")
TMP_NAME = re.compile(r"kestrelbox\d{9}")

# Records its arguments, working directory, where its standard streams
# point, one variable of its environment and what the bundle held when it
# ran. Sleeps first, so a launcher that did not wait for it would be seen
# to return before the record exists.
RECORDING_OPEN = """#!{python}
import json, os, sys, time

def is_devnull(fd):
    a, b = os.fstat(fd), os.stat(os.devnull)
    return (a.st_dev, a.st_ino, a.st_rdev) == (b.st_dev, b.st_ino, b.st_rdev)

app = sys.argv[1] if len(sys.argv) > 1 else ""
record = {{
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "devnull": [is_devnull(fd) for fd in (0, 1, 2)],
    "mark": os.environ.get("KESTRELBOX_E2E_MARK"),
    "bundle": sorted(os.listdir(os.path.join(app, "Contents")))
              if os.path.isdir(os.path.join(app, "Contents")) else None,
}}
time.sleep(0.3)
out = os.environ["KESTRELBOX_E2E_RECORD"]
with open(out + ".part", "w") as f:
    json.dump(record, f)
os.rename(out + ".part", out)
"""

EXIT3_OPEN = "#!/bin/sh\nexit 3\n"
SIGNAL_OPEN = "#!/bin/sh\nkill -TERM $$\nsleep 5\n"


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="launcher_e2e.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tmpdir = os.path.join(self.work, "tmp")
        os.mkdir(self.tmpdir)
        self.record = os.path.join(self.work, "record.json")
        self.bin = os.path.join(self.work, "bin")
        write_script(os.path.join(self.bin, "open"),
                     RECORDING_OPEN.format(python=sys.executable))

    def run_launcher(self, launcher="kestrelbox-fixture", tmpdir=None,
                     path=None, umask=0o022, ignore_sigchld=False):
        env = {
            "PATH": self.bin if path is None else path,
            "TMPDIR": self.tmpdir if tmpdir is None else tmpdir,
            "KESTRELBOX_E2E_RECORD": self.record,
            "KESTRELBOX_E2E_MARK": "passed through",
        }
        return subprocess.run(
            [os.path.join(ARGS.bin_dir, launcher), "ignored", "--arguments"],
            # Pipes on all three streams, so that any stream the launcher
            # passed on to open unchanged would not be the null device.
            env=env, cwd=self.work, input=b"", capture_output=True, timeout=120,
            preexec_fn=lambda: self.child_setup(umask, ignore_sigchld))

    @staticmethod
    def child_setup(umask, ignore_sigchld):
        os.umask(umask)
        if ignore_sigchld:
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    def log_message(self, proc):
        """The one log line's message, after checking the line's form."""
        text = proc.stderr.decode()
        m = LOG_LINE.fullmatch(text)
        self.assertIsNotNone(m, "not one log line: %r" % text)
        return m.group(1)

    def extraction_dirs(self, parent=None):
        parent = parent or self.tmpdir
        names = os.listdir(parent)
        for name in names:
            self.assertRegex(name, TMP_NAME)
        return [os.path.join(parent, n) for n in names]

    def assert_fixture_extracted(self, tmp, umask):
        expected = {}
        for rel, (is_dir, _, data) in tree_of(ARGS.fixture).items():
            expected[rel] = (is_dir, FIXTURE_MODES[rel] & ~umask, data)
        self.assertEqual(tree_of(tmp), expected)
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)

    def read_record(self):
        with open(self.record) as f:
            return json.load(f)

    def test_extracts_the_tree_and_opens_the_bundle(self):
        for umask in (0o022, 0o000):
            with self.subTest(umask=oct(umask)):
                shutil.rmtree(self.tmpdir)
                os.mkdir(self.tmpdir)
                proc = self.run_launcher(umask=umask)
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(proc.returncode, 0)
                [tmp] = self.extraction_dirs()
                self.assert_fixture_extracted(tmp, umask)

                record = self.read_record()
                self.assertEqual(record["argv"], [tmp + "/App.app"])
                self.assertEqual(record["devnull"], [True, True, True])
                self.assertEqual(record["cwd"], os.path.realpath(self.work))
                self.assertEqual(record["mark"], "passed through")
                self.assertEqual(record["bundle"],
                                 ["Info.plist", "MacOS", "Resources"])
                os.remove(self.record)

    def test_extraction_dir_is_the_clean_join_of_tmpdir_and_name(self):
        os.makedirs(os.path.join(self.work, "rel", "sub"))
        cases = [
            (self.tmpdir + "//./", self.tmpdir),
            ("rel/./sub/..//", "rel"),
            ("", "/tmp"),
        ]
        for tmpdir, parent in cases:
            with self.subTest(TMPDIR=tmpdir):
                proc = self.run_launcher(tmpdir=tmpdir)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                [app] = self.read_record()["argv"]
                os.remove(self.record)
                tmp = app[:-len("/App.app")]
                if parent == "/tmp":
                    self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
                self.assertRegex(app, "^" + re.escape(parent) +
                                 r"/kestrelbox\d{9}/App\.app$")
                self.assertEqual(
                    stat.S_IMODE(os.lstat(os.path.join(self.work, tmp)).st_mode),
                    0o700)

    def test_failures_of_open(self):
        no_open = os.path.join(self.work, "no-open")
        # Neither a file without execute permission nor a directory counts.
        write_script(os.path.join(no_open, "a", "open"), EXIT3_OPEN, 0o644)
        os.makedirs(os.path.join(no_open, "b", "open"))
        cases = [
            ("exit3", EXIT3_OPEN, "Error exec app, exit status 3"),
            # An ignored SIGCHLD handed down to the launcher must not cost
            # it open's exit status.
            ("exit3-sigchld-ignored", EXIT3_OPEN,
             "Error exec app, exit status 3"),
            ("signal", SIGNAL_OPEN,
             "Error exec app, signal: " + signal.strsignal(signal.SIGTERM)),
            ("missing", None,
             'Error exec app, exec: "open": executable file not found in $PATH'),
        ]
        for name, script, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.tmpdir)
                os.mkdir(self.tmpdir)
                if script:
                    path = os.path.join(self.work, name)
                    write_script(os.path.join(path, "open"), script)
                else:
                    path = "%s/a:%s/b" % (no_open, no_open)
                proc = self.run_launcher(
                    path=path, ignore_sigchld=name.endswith("sigchld-ignored"))
                self.assertEqual(self.log_message(proc), message)
                self.assertEqual(proc.returncode, 1)
                # The tree was written before open was run.
                [tmp] = self.extraction_dirs()
                self.assert_fixture_extracted(tmp, 0o022)

    def test_extraction_dir_cannot_be_made(self):
        with open(os.path.join(self.work, "a-file"), "w") as f:
            f.write("not a directory")
        cases = [
            ("missing", errno.ENOENT),
            ("a-file", errno.ENOTDIR),
        ]
        for name, err in cases:
            with self.subTest(name):
                tmpdir = os.path.join(self.work, name)
                proc = self.run_launcher(tmpdir=tmpdir)
                self.assertRegex(
                    self.log_message(proc),
                    "^" + re.escape("Error creating tmp, mkdir " + tmpdir) +
                    r"/kestrelbox\d{9}: " + re.escape(os.strerror(err)) + "$")
                self.assertEqual(proc.returncode, 1)
                self.assertFalse(os.path.exists(self.record))

    def test_undecodable_content_stops_before_extraction(self):
        proc = self.run_launcher(launcher="kestrelbox-undecodable")
        self.assertEqual(self.log_message(proc), "gzip: invalid checksum")
        self.assertEqual(proc.returncode, 1)
        [tmp] = self.extraction_dirs()
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertFalse(os.path.exists(self.record))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True,
                        help="directory holding kestrelbox-fixture and "
                             "kestrelbox-undecodable")
    parser.add_argument("--fixture", required=True,
                        help="the tree kestrelbox-fixture carries")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin_dir = os.path.abspath(ARGS.bin_dir)
    ARGS.fixture = os.path.abspath(ARGS.fixture)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
