#!/usr/bin/env python3
"""Behaviour of the bundle's executable, App.app/Contents/MacOS/installbuilder.sh.

The script is written for macOS's /bin/sh, which is bash in POSIX mode; it
uses "${v:0:1}" and "==", which Debian's /bin/sh (dash) rejects. So it runs
here as `bash --posix`, the way macOS runs it. `uname` and `id` are stubs
on PATH; osx-intel and "Larkspur - Client" are stubs in a copy of the MacOS
directory that record their arguments.

  installbuilder_test.py --res <source>/res
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RES = None

STUB_PROGRAM = """#!/bin/sh
printf '%s\\0' "$0" "$@" > "$RECORD"
exit "${STUB_STATUS:-0}"
"""
STUB_UNAME = """#!/bin/sh
case "$1" in
  -r) echo "$STUB_KERNEL" ;;
  -p) echo "$STUB_CPU" ;;
  *) echo Darwin ;;
esac
"""
STUB_ID = """#!/bin/sh
[ "$1" = "-u" ] && echo "$STUB_UID"
"""


class InstallbuilderScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.macos = os.path.join(t, "App.app", "Contents", "MacOS")
        os.makedirs(self.macos)
        shutil.copy2(os.path.join(RES, "App.app", "Contents", "MacOS", "installbuilder.sh"), self.macos)
        stubs = os.path.join(t, "stubs")
        os.mkdir(stubs)
        for d, name, text in ((self.macos, "osx-intel", STUB_PROGRAM), (self.macos, "Larkspur - Client", STUB_PROGRAM),
                              (stubs, "uname", STUB_UNAME), (stubs, "id", STUB_ID)):
            p = os.path.join(d, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)
        self.record = os.path.join(t, "record")
        self.env = {"PATH": stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "RECORD": self.record,
                    "STUB_KERNEL": "17.7.0", "STUB_CPU": "i386", "STUB_UID": "501"}

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, *args, **env):
        script = os.path.join(self.macos, "installbuilder.sh")
        r = subprocess.run(["bash", "--posix", script, *args], env=dict(self.env, **env),
                           capture_output=True, text=True, timeout=30)
        started = None
        if os.path.exists(self.record):
            with open(self.record, "rb") as f:
                started = f.read().decode().split("\0")[:-1]
            os.remove(self.record)
        return r, started

    def test_refuses_unsupported_systems(self):
        cases = [
            ("Darwin 6", {"STUB_KERNEL": "6.8"}, "Larkspur - Client requires Mac OS X 10.3 or later.\n"),
            ("kernel 6.1.0", {"STUB_KERNEL": "6.1.0"}, "Larkspur - Client requires Mac OS X 10.3 or later.\n"),
            ("kernel 60.0, still begins with 6", {"STUB_KERNEL": "60.0"},
             "Larkspur - Client requires Mac OS X 10.3 or later.\n"),
            ("x86_64 processor", {"STUB_CPU": "x86_64"}, "Larkspur - Client requires an Intel processor.\n"),
            ("PowerPC", {"STUB_CPU": "powerpc"}, "Larkspur - Client requires an Intel processor.\n"),
            ("root on PowerPC", {"STUB_CPU": "powerpc", "STUB_UID": "0"}, "Larkspur - Client requires an Intel processor.\n"),
        ]
        for label, env, message in cases:
            with self.subTest(label):
                r, started = self.run_script("--help", **env)
                self.assertEqual((r.returncode, r.stderr, started), (1, message, None))

    def test_starts_runtime(self):
        runtime = os.path.join(self.macos, "osx-intel")
        client = os.path.join(self.macos, "Larkspur - Client")
        cases = [
            # (label, uid, args, program started, its arguments)
            ("superuser", "0", ["a b", "c"], runtime, ["a b", "c"]),
            ("superuser, no arguments", "0", [], runtime, []),
            ("--help first", "501", ["--help", "x"], runtime, ["--help", "x"]),
            ("user", "501", ["a b", "c"], client, [runtime, "a b", "c"]),
            ("user, --help not first", "501", ["x", "--help"], client, [runtime, "x", "--help"]),
            ("user, no arguments", "501", [], client, [runtime]),
        ]
        for label, uid, args, program, program_args in cases:
            with self.subTest(label):
                r, started = self.run_script(*args, STUB_UID=uid, STUB_KERNEL="10.8.0")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(started, [program, *program_args])

    def test_program_status_is_the_scripts(self):
        for uid in ("0", "501"):
            with self.subTest(uid=uid):
                r, started = self.run_script("x", STUB_UID=uid, STUB_STATUS="3")
                self.assertEqual(r.returncode, 3)
                self.assertIsNotNone(started)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args()
    RES = os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
