#!/usr/bin/env python3
"""End-to-end tests of the launcher, each launcher run as a separate process.

LauncherTest: what the launcher writes, opens and prints; where TMPDIR puts
the extraction directory and how the launcher fails where it cannot be made;
the ways `open` fails.

FaultTest: a file-size limit that stops a write in the middle of a file; a
payload that does not decode (built so, or its embedded text damaged in
place in a copy of the executable); an `open` that hangs until killed from
outside; twenty launchers at once in one TMPDIR.

Set-up and checks are in launcher_util.py. Name a class after the options
to run only its tests.

Usage: launcher_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                       --manifest tests/fixtures/tree.manifest [CLASS]
"""

import base64
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import zlib

import launcher_util
from launcher_util import TMP_NAME, LauncherTestCase, escaped, tree_of, write_script

EXIT3_OPEN = "#!/bin/sh\nexit 3\n"
SIGNAL_OPEN = "#!/bin/sh\nkill -TERM $$\nsleep 5\n"

# Writes its pid where the test can find it, then waits to be killed.
HANGING_OPEN = """#!{python}
import os, time
out = os.path.join(os.environ["KESTRELBOX_E2E_RECORDS"], "pid")
with open(out + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(out + ".part", out)
time.sleep(600)
"""

# The base64 alphabet and its padding, as the standard library encodes.
B64_CHARS = frozenset(base64.standard_b64encode(bytes(range(256))))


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


class LauncherTest(LauncherTestCase):
    def test_extracts_the_tree_and_opens_the_bundle(self):
        # Under umask 0 every mode the manifest gives lands unchanged; run
        # as nobody, who cannot write into a directory the manifest makes
        # 0555 or 0500 once it has that mode, the tree lands whole under a
        # mask that takes writing away from others (022) and from everyone,
        # the owner included (0222).
        os.chmod(self.tmpdir, 0o1777)  # like /tmp: nobody may make a directory there
        for umask, unprivileged in ((0, False), (0o022, True), (0o222, True)):
            with self.subTest(umask=oct(umask), unprivileged=unprivileged):
                before = tree_of(self.tmpdir)
                run = self.run_launcher(umask=umask, unprivileged=unprivileged)
                self.assert_succeeded(run)
                [tmp] = self.new_dirs(before)
                self.assert_complete(tmp, umask=umask)
                self.assertEqual(self.opened(), [{
                    "argv": [tmp + "/App.app"],
                    "cwd": os.path.realpath(self.cwd),
                    "devnull": ["yes", "yes", "yes"],
                    "mark": "passed through",
                    "bundle": ["Info.plist", "MacOS", "Resources", "SharedFrameworks"],
                }])

    def test_tmpdir(self):
        # The extraction directory is made below the clean join of TMPDIR
        # ("/tmp" when empty); where it cannot be made, the launcher says
        # why and writes nothing.
        os.makedirs(os.path.join(self.cwd, "rel", "sub"))
        os.mkdir(os.path.join(self.cwd, "-n"))
        cwd = os.path.realpath(self.cwd)
        a_file = os.path.join(self.work, "a-file")
        with open(a_file, "w") as f:
            f.write("not a directory")
        locked = os.path.join(self.work, "locked")
        os.mkdir(locked)
        os.chmod(locked, 0o555)
        cases = [
            # TMPDIR, run unprivileged, the directory the extraction
            # directory is made in (as the launcher must join it) or mkdir's
            # error
            (self.tmpdir + "//./", False, self.tmpdir),
            # A relative TMPDIR is joined to the working directory: open is
            # handed an absolute path, never one that reads as an option.
            ("rel/./sub/..//", False, cwd + "/rel"),
            ("-n", False, cwd + "/-n"),
            ("", False, "/tmp"),
            (os.path.join(self.work, "missing"), False, errno.ENOENT),
            # The line break is logged as "\n": the message stays one line.
            (os.path.join(self.work, "missing\nline\x1b"), False, errno.ENOENT),
            (a_file, False, errno.ENOTDIR),
            (locked, True, errno.EACCES),
            # A last component longer than a file system takes, and a path
            # longer than the system takes as a whole.
            (os.path.join(self.tmpdir, "x" * 300), False, errno.ENAMETOOLONG),
            (os.path.join(self.tmpdir, *["d" * 200] * 25), False, errno.ENAMETOOLONG),
        ]
        for tmpdir, unprivileged, want in cases:
            with self.subTest(TMPDIR=tmpdir if len(tmpdir) < 100 else tmpdir[:100] + "..."):
                before = self.work_tree()
                run = self.run_launcher(tmpdir=tmpdir, unprivileged=unprivileged)
                if isinstance(want, int):
                    self.assertRegex(
                        self.log_message(run),
                        "^" + re.escape("Error creating tmp, mkdir " + escaped(tmpdir) + "/") +
                        TMP_NAME + re.escape(": " + os.strerror(want)) + "$")
                    self.assertEqual(run.code, 1)
                    # Nothing was written anywhere, and open was not run.
                    self.assertEqual(self.work_tree(), before)
                    continue
                self.assert_succeeded(run)
                bundles = self.opened_bundles()
                self.assertEqual(len(bundles), 1, bundles)
                [[app]] = bundles
                tmp = os.path.dirname(app)
                if want == "/tmp":
                    self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
                self.assertRegex(app, "^" + re.escape(want) + "/" + TMP_NAME + r"/App\.app$")
                self.assert_complete(tmp)

    def test_failures_of_open(self):
        no_open = os.path.join(self.work, "no-open")
        # Neither a file without execute permission nor a directory counts.
        write_script(os.path.join(no_open, "a", "open"), EXIT3_OPEN, 0o644)
        os.makedirs(os.path.join(no_open, "b", "open"))

        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        cases = [
            # open (None: none on PATH), set-up of the launcher, message
            (EXIT3_OPEN, None, "Error exec app, exit status 3"),
            # An ignored SIGCHLD handed down to the launcher must not cost
            # it open's exit status.
            (EXIT3_OPEN, ignore_sigchld, "Error exec app, exit status 3"),
            (SIGNAL_OPEN, None,
             "Error exec app, signal: Terminated"),
            (None, None,
             'Error exec app, exec: "open": executable file not found in $PATH'),
        ]
        for i, (script, preexec, message) in enumerate(cases):
            with self.subTest(message, preexec=preexec and preexec.__name__):
                if script:
                    path = os.path.join(self.work, "open%d" % i)
                    write_script(os.path.join(path, "open"), script)
                else:
                    path = "%s/a:%s/b" % (no_open, no_open)
                before = tree_of(self.tmpdir)
                run = self.run_launcher(path=path, preexec=preexec)
                self.assertEqual(self.log_message(run), message)
                self.assertEqual(run.code, 1)
                # The tree was written before open was run.
                [tmp] = self.new_dirs(before)
                self.assert_complete(tmp)


class FaultTest(LauncherTestCase):
    def test_file_size_limit_stops_a_write_mid_file(self):
        # The limit makes write(2) fail with EFBIG instead of raising
        # SIGXFSZ, which the child inherits as ignored.
        res = "App.app/Contents/Resources"
        cases = [
            # limit, the first file in writing order that passes it
            (64 * 1024, res + "/data.bin"),
            (100, "App.app/Contents/Info.plist"),
        ]
        for limit, failing in cases:
            with self.subTest(limit=limit):
                before = tree_of(self.tmpdir)

                def limit_file_size(limit=limit):
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                run = self.run_launcher(preexec=limit_file_size)
                [tmp] = self.new_dirs(before)
                path = os.path.join(tmp, failing)
                self.assertEqual(
                    self.log_message(run),
                    "Error creating files, error crating file '%s', write %s: %s "
                    % (path, path, os.strerror(errno.EFBIG)))
                self.assertEqual(run.code, 1)
                self.assertEqual(self.opened(), [])
                # Nothing that was written stays: the extraction
                # directory is left empty, as it was made.
                self.assertEqual(tree_of(tmp), {})
                self.assertEqual(os.stat(tmp).st_mode & 0o7777, 0o700)

    def damaged_launcher(self, name, damage):
        """A copy of the fixture launcher whose embedded text of data.bin
        has been changed in place by damage(text) -> (new text, message
        pattern)."""
        with open(self.launcher, "rb") as f:
            binary = bytearray(f.read())
        data_bin = os.path.join(launcher_util.ARGS.fixture,
                                "App.app/Contents/Resources/data.bin")
        with open(data_bin, "rb") as f:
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

    def test_undecodable_payload_stops_before_extraction(self):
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

        def length(text):
            # The trailer's length of the data, one bit off.
            binary = base64.b64decode(unlines(text))
            at = len(binary) - 2
            return (patch(text, at, binary[at] ^ 1),
                    re.escape("gzip: invalid checksum"))

        cases = [
            ("header", header),
            ("illegal-character", illegal),
            ("deflate-data", deflate),
            ("length", length),
            # Built as kestrelbox-undecodable: its one file's trailer
            # carries the wrong CRC-32.
            ("crc", None),
        ]
        for name, damage in cases:
            with self.subTest(name):
                if damage:
                    launcher, pattern = self.damaged_launcher(name, damage)
                else:
                    launcher = os.path.join(launcher_util.ARGS.bin_dir,
                                            "kestrelbox-undecodable")
                    pattern = re.escape("gzip: invalid checksum")
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=launcher)
                self.assertRegex(self.log_message(run), "^" + pattern + "$")
                self.assertEqual(run.code, 1)
                # The store is built before anything is written: the
                # extraction directory stays empty.
                [tmp] = self.new_dirs(before)
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(self.opened(), [])

    def test_open_killed_from_outside(self):
        write_script(os.path.join(self.bin, "open"),
                     HANGING_OPEN.format(python=sys.executable))
        pidfile = os.path.join(self.records, "pid")
        proc = self.start()
        try:
            deadline = time.monotonic() + launcher_util.LAUNCHER_TIMEOUT
            while not os.path.exists(pidfile):
                if proc.poll() is not None:
                    self.fail("launcher ended first: %r" % (proc.communicate(),))
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            with open(pidfile) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except BaseException:
            proc.kill()
            self.finish(proc)
            raise
        run = self.finish(proc)
        self.assertEqual(self.log_message(run),
                         "Error exec app, signal: Killed")
        self.assertEqual(run.code, 1)
        [tmp] = self.new_dirs({})
        self.assert_complete(tmp)

    def test_twenty_launchers_at_once(self):
        procs = [self.start() for _ in range(20)]
        for run in [self.finish(p) for p in procs]:
            self.assert_succeeded(run)
        tmps = self.new_dirs({}, count=20)
        for tmp in tmps:
            self.assert_complete(tmp)
        self.assertEqual(self.opened_bundles(), sorted([t + "/App.app"] for t in tmps))


if __name__ == "__main__":
    launcher_util.main(__doc__)
