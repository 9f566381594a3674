#!/usr/bin/env python3
"""Fault tests of the built launcher, each run as a separate process.

Every test gives the launcher a TMPDIR of its own, an empty working
directory and a recording `open` first on PATH, and checks the one log line,
the exit status and what is on disk: the extraction directory and nothing
else appears under TMPDIR, and the working directory stays empty. The
launcher is kestrelbox-fixture, which carries tests/fixtures/tree.

Faults: a file-size limit that stops a write in the middle of a file; a
TMPDIR the user may not write to, or whose name is too long; the embedded text damaged in place in a
copy of the executable; an `open` that hangs until killed from outside;
twenty launchers at once in one TMPDIR; the extraction directory's mode
under every umask.

Usage: launcher_faults.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                          --manifest tests/fixtures/tree.manifest
"""

import argparse
import base64
import errno
import os
import pwd
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from launcher_util import tree_of, write_script  # noqa: E402

ARGS = None

LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n")
TMP_NAME = re.compile(r"kestrelbox\d{9}")
B64_CHARS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="

# Records its one argument in a file of its own, so that launchers running
# side by side do not share one.
RECORDING_OPEN = '#!/bin/sh\nprintf "%s" "$*" > "$KESTRELBOX_FAULT_RECORDS/$$"\n'

# Writes its pid where the test can find it, then waits to be killed.
HANGING_OPEN = """#!{python}
import os, time
out = os.path.join(os.environ["KESTRELBOX_FAULT_RECORDS"], "pid")
with open(out + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(out + ".part", out)
time.sleep(600)
"""

LAUNCHER_TIMEOUT = 300


def fixture_modes():
    """Path below the root -> permission bits, from the manifest."""
    modes = {}
    with open(ARGS.manifest) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            mode, _, _, path = line.rstrip("\n").split(" ", 3)
            if path != ".":
                modes[path] = int(mode, 8)
    return modes


def listing(root):
    """Every path below root with its type, mode, size and mtime."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            out[os.path.relpath(full, root)] = (
                st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)
    return out


def others_can_traverse(path):
    """Whether every directory from / down to `path` lets other users
    through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def find_texts(binary):
    """The embedded encoded texts: (offset, bytes) of every run that starts
    "\\nH4sIAAAAAAAA/" and goes on in base64 characters and line breaks."""
    texts = []
    start = 0
    while True:
        i = binary.find(b"\nH4sIAAAAAAAA/", start)
        if i < 0:
            return texts
        j = i
        while j < len(binary) and (binary[j] in B64_CHARS or binary[j] == 10):
            j += 1
        texts.append((i, binary[i:j]))
        start = j


def unlines(text):
    return text.replace(b"\n", b"").replace(b"\r", b"")


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="launcher_faults.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        self.tmpdir = os.path.join(self.work, "tmp")
        self.cwd = os.path.join(self.work, "cwd")
        self.records = os.path.join(self.work, "records")
        self.bin = os.path.join(self.work, "bin")
        for d in (self.tmpdir, self.cwd, self.records):
            os.mkdir(d)
        os.chmod(self.records, 0o777)
        write_script(os.path.join(self.bin, "open"), RECORDING_OPEN)
        self.launcher = os.path.join(ARGS.bin_dir, "kestrelbox-fixture")

    # Running and checking.

    def start(self, launcher=None, umask=0o022, preexec=None, tmpdir=None):
        env = {
            "PATH": self.bin,
            "TMPDIR": tmpdir or self.tmpdir,
            "KESTRELBOX_FAULT_RECORDS": self.records,
        }
        # Sanitizer options of a sanitized build reach the launcher too.
        for k, v in os.environ.items():
            if k.endswith("SAN_OPTIONS"):
                env[k] = v

        def setup():
            os.umask(umask)
            if preexec:
                preexec()
        return subprocess.Popen(
            [launcher or self.launcher], env=env, cwd=self.cwd,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)

    def run_launcher(self, **kw):
        proc = self.start(**kw)
        out, err = proc.communicate(timeout=LAUNCHER_TIMEOUT)
        return proc.returncode, out, err

    def log_message(self, out, err):
        """The one log line's message, after checking the line's form."""
        self.assertEqual(out, b"")
        m = LOG_LINE.fullmatch(err.decode())
        self.assertIsNotNone(m, "not one log line: %r" % err)
        return m.group(1)

    def new_dirs(self, before, count=1):
        """Checks that the only change below TMPDIR since `before` is
        `count` new extraction directories (with whatever they hold) and
        that the working directory is still empty; returns their paths."""
        after = listing(self.tmpdir)
        made = sorted(p for p in after if p not in before and "/" not in p)
        self.assertEqual(len(made), count, made)
        for name in made:
            self.assertRegex(name, "^" + TMP_NAME.pattern + "$")
        outside = {p: v for p, v in after.items()
                   if p.split("/")[0] not in made}
        self.assertEqual(outside, before)
        self.assertEqual(os.listdir(self.cwd), [])
        return [os.path.join(self.tmpdir, n) for n in made]

    def opened(self):
        """The bundles the recording open was given."""
        out = []
        for name in os.listdir(self.records):
            with open(os.path.join(self.records, name)) as f:
                out.append(f.read())
        return sorted(out)

    def expected_tree(self, umask):
        modes = fixture_modes()
        return {rel: (is_dir, modes[rel] & ~umask, data)
                for rel, (is_dir, _, data) in tree_of(ARGS.fixture).items()}

    def assert_complete(self, tmp, umask=0o022):
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertEqual(tree_of(tmp), self.expected_tree(umask))

    # The faults.

    def test_file_size_limit_stops_a_write_mid_file(self):
        # The limit makes write(2) fail with EFBIG instead of raising
        # SIGXFSZ, which the child inherits as ignored.
        res = "App.app/Contents/Resources"
        cases = [
            # limit, the file that hits it, what stands on disk afterwards
            (64 * 1024, res + "/data.bin",
             ["App.app", "App.app/Contents", "App.app/Contents/Info.plist",
              "App.app/Contents/MacOS", "App.app/Contents/MacOS/run.sh", res]),
            (100, "App.app/Contents/Info.plist", ["App.app", "App.app/Contents"]),
        ]
        full = tree_of(ARGS.fixture)
        for limit, failing, written in cases:
            with self.subTest(limit=limit):
                before = listing(self.tmpdir)

                def limit_file_size(limit=limit):
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                code, out, err = self.run_launcher(preexec=limit_file_size)
                [tmp] = self.new_dirs(before)
                path = os.path.join(tmp, failing)
                self.assertEqual(
                    self.log_message(out, err),
                    "Error creating files, error crating file '%s', write %s: %s "
                    % (path, path, os.strerror(errno.EFBIG)))
                self.assertEqual(code, 1)
                self.assertEqual(self.opened(), [])
                # Everything before the failing file is complete; the
                # failing file holds exactly the bytes the limit let through.
                got = tree_of(tmp)
                self.assertEqual(sorted(got), sorted(written + [failing]))
                for rel in written:
                    self.assertEqual(got[rel][2], full[rel][2], rel)
                self.assertEqual(got[failing][2], full[failing][2][:limit])

    def test_tmpdir_not_writable(self):
        if os.geteuid() == 0:
            # Root may write anywhere: run the launcher as nobody instead,
            # below a TMPDIR that root owns with mode 0755.
            scratch = self.work
            if not others_can_traverse(scratch):
                # nobody must reach the launcher and TMPDIR (root's TMPDIR
                # on macOS, below /var/folders, is closed to others): a
                # scratch directory of mode 0755 below /tmp, which is open.
                scratch = tempfile.mkdtemp(prefix="launcher_faults.", dir="/tmp")
                self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
                os.chmod(scratch, 0o755)
                self.tmpdir = os.path.join(scratch, "tmp")
                os.mkdir(self.tmpdir)
            launcher = os.path.join(scratch, "launcher")
            shutil.copy(self.launcher, launcher)
            os.chmod(launcher, 0o755)

            nobody = pwd.getpwnam("nobody")

            def drop():
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
            preexec = drop
        else:
            launcher = None
            preexec = None
        os.chmod(self.tmpdir, 0o755 if preexec else 0o555)
        self.addCleanup(os.chmod, self.tmpdir, 0o755)
        before = listing(self.tmpdir)
        code, out, err = self.run_launcher(launcher=launcher, preexec=preexec)
        self.assertRegex(
            self.log_message(out, err),
            "^" + re.escape("Error creating tmp, mkdir " + self.tmpdir + "/") +
            TMP_NAME.pattern + re.escape(": " + os.strerror(errno.EACCES)) + "$")
        self.assertEqual(code, 1)
        self.new_dirs(before, count=0)
        self.assertEqual(self.opened(), [])

    def test_tmpdir_name_too_long(self):
        # A last component longer than a file system takes, and a path
        # longer than the system takes as a whole.
        cases = [os.path.join(self.tmpdir, "x" * 300),
                 os.path.join(self.tmpdir, *["d" * 200] * 25)]
        for tmpdir in cases:
            with self.subTest(length=len(tmpdir)):
                before = listing(self.tmpdir)
                code, out, err = self.run_launcher(tmpdir=tmpdir)
                self.assertRegex(
                    self.log_message(out, err),
                    "^" + re.escape("Error creating tmp, mkdir " + tmpdir + "/") +
                    TMP_NAME.pattern +
                    re.escape(": " + os.strerror(errno.ENAMETOOLONG)) + "$")
                self.assertEqual(code, 1)
                self.new_dirs(before, count=0)
                self.assertEqual(self.opened(), [])

    def damaged_launcher(self, name, damage):
        """A copy of the fixture launcher whose embedded text of data.bin
        has been changed in place by damage(text) -> (new text, message
        pattern)."""
        with open(self.launcher, "rb") as f:
            binary = bytearray(f.read())
        with open(os.path.join(ARGS.fixture, "App.app/Contents/Resources/data.bin"),
                  "rb") as f:
            want = f.read()
        found = [(i, t) for i, t in find_texts(bytes(binary))
                 if zlib.decompress(base64.b64decode(unlines(t)), 31) == want]
        self.assertEqual(len(found), 1, "data.bin's text not found once")
        [(at, text)] = found
        new, pattern = damage(text)
        self.assertEqual(len(new), len(text))
        self.assertNotEqual(new, text)
        binary[at:at + len(text)] = new
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(binary)
        os.chmod(path, 0o755)
        if sys.platform == "darwin":
            # The changed bytes break the executable's code signature, and
            # macOS on arm64 kills a program whose signature does not hold:
            # sign the copy again, ad hoc.
            subprocess.run(["codesign", "-f", "-s", "-", path], check=True,
                           capture_output=True)
        return path, pattern

    def test_damaged_embedded_text(self):
        def header(text):
            return text.replace(b"H4sI", b"H5sI", 1), re.escape("gzip: invalid header")

        def illegal(text):
            # A character in the middle of the text, away from line breaks.
            i = len(text) // 2
            while text[i] == 10:
                i += 1
            n = len(unlines(text[:i]))
            return (text[:i] + b"*" + text[i + 1:],
                    re.escape("illegal base64 data at input byte %d" % n))

        def patch(text, k, value):
            """The text with byte k of its binary stream set to value: only
            the four characters of k's quantum are encoded again, so the
            length and the line breaks stay."""
            binary = bytearray(base64.b64decode(unlines(text)))
            binary[k] = value
            q = k // 3
            chars = base64.b64encode(bytes(binary[3 * q:3 * q + 3]))
            where = [i for i, c in enumerate(text) if c != 10][4 * q:4 * q + 4]
            out = bytearray(text)
            for i, c in zip(where, chars):
                out[i] = c
            return bytes(out)

        def deflate(text):
            # A changed byte in the deflate data that zlib, independently,
            # calls corrupt (rather than only failing the CRC).
            binary = base64.b64decode(unlines(text))
            for k in range(len(binary) // 2, len(binary) - 8):
                damaged = bytearray(binary)
                damaged[k] ^= 0x10
                try:
                    zlib.decompress(bytes(damaged[10:-8]), -15)
                except zlib.error as e:
                    if "incomplete" in str(e):
                        continue
                    return (patch(text, k, damaged[k]),
                            r"flate: corrupt input before offset \d+")
            self.fail("no damage that zlib calls corrupt")

        def trailer(k):
            def damage(text):
                binary = base64.b64decode(unlines(text))
                at = len(binary) - 8 + k
                return (patch(text, at, binary[at] ^ 1),
                        re.escape("gzip: invalid checksum"))
            return damage

        cases = [
            ("header", header),
            ("illegal-character", illegal),
            ("deflate-data", deflate),
            ("crc", trailer(1)),
            ("length", trailer(6)),
        ]
        for name, damage in cases:
            with self.subTest(name):
                launcher, pattern = self.damaged_launcher(name, damage)
                before = listing(self.tmpdir)
                code, out, err = self.run_launcher(launcher=launcher)
                self.assertRegex(self.log_message(out, err), "^" + pattern + "$")
                self.assertEqual(code, 1)
                # The store is built before anything is written: the
                # extraction directory stays empty.
                [tmp] = self.new_dirs(before)
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
                self.assertEqual(self.opened(), [])

    def test_open_killed_from_outside(self):
        write_script(os.path.join(self.bin, "open"),
                     HANGING_OPEN.format(python=sys.executable))
        pidfile = os.path.join(self.records, "pid")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                before = listing(self.tmpdir)
                proc = self.start()
                try:
                    deadline = time.monotonic() + LAUNCHER_TIMEOUT
                    while not os.path.exists(pidfile):
                        if proc.poll() is not None:
                            self.fail("launcher ended first: %r" % (proc.communicate(),))
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                    with open(pidfile) as f:
                        pid = int(f.read())
                    os.remove(pidfile)
                    os.kill(pid, sig)
                    out, err = proc.communicate(timeout=LAUNCHER_TIMEOUT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(self.log_message(out, err),
                                 "Error exec app, signal: " + signal.strsignal(sig))
                self.assertEqual(proc.returncode, 1)
                [tmp] = self.new_dirs(before)
                self.assert_complete(tmp)

    def test_twenty_launchers_at_once(self):
        before = listing(self.tmpdir)
        procs = [self.start() for _ in range(20)]
        results = [(p.communicate(timeout=LAUNCHER_TIMEOUT), p.returncode)
                   for p in procs]
        for (out, err), code in results:
            self.assertEqual((out, err, code), (b"", b"", 0))
        tmps = self.new_dirs(before, count=20)
        for tmp in tmps:
            self.assert_complete(tmp)
        self.assertEqual(self.opened(), sorted(t + "/App.app" for t in tmps))

    def test_extraction_dir_is_private_under_every_umask(self):
        for umask in (0o000, 0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                before = listing(self.tmpdir)
                code, out, err = self.run_launcher(umask=umask)
                self.assertEqual((out, err, code), (b"", b"", 0))
                [tmp] = self.new_dirs(before)
                self.assert_complete(tmp, umask)
                self.assertEqual(self.opened(), [tmp + "/App.app"])
                for name in os.listdir(self.records):
                    os.remove(os.path.join(self.records, name))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True,
                        help="directory holding kestrelbox-fixture")
    parser.add_argument("--fixture", required=True,
                        help="the tree kestrelbox-fixture carries")
    parser.add_argument("--manifest", required=True,
                        help="the modes of that tree")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin_dir = os.path.abspath(ARGS.bin_dir)
    ARGS.fixture = os.path.abspath(ARGS.fixture)
    ARGS.manifest = os.path.abspath(ARGS.manifest)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
