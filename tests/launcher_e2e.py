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
import gzip
import os
import re
import resource
import shutil
import signal
import stat
import struct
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


def unlines(text):
    return text.replace(b"\n", b"").replace(b"\r", b"")


# A run of base64 characters and line breaks: a chunk of a text.
_CHUNK = re.compile(rb"[A-Za-z0-9+/=\n]+")


def embedded_text(binary, want):
    """Where the embedded text of the file whose bytes are `want` lies:
    [(offset, end), ...] of its chunks, one literal each, in order. A text
    starts "\\nH4sIAAAAAAAA/"; its further chunks follow in the executable,
    after no more than a few zero bytes of padding each."""
    found = []
    for m in re.finditer(re.escape(b"\nH4sIAAAAAAAA/"), binary):
        spans, pos = [], m.start()
        while True:
            r = _CHUNK.match(binary, pos)
            if not r:
                break
            spans.append((pos, r.end()))
            try:
                data = gzip.decompress(base64.b64decode(
                    unlines(b"".join(binary[a:b] for a, b in spans))))
            except (EOFError, ValueError, zlib.error, gzip.BadGzipFile):
                data = None
            if data == want:
                found.append(spans)
                break
            pos = r.end()
            while pos < len(binary) and pos - r.end() < 16 and binary[pos] == 0:
                pos += 1
            if binary.startswith(b"\nH4sI", pos):
                break
    return found


def members_of(stream):
    """[(start, end), ...] of the gzip members of `stream`, which decodes."""
    members, pos = [], 0
    while pos < len(stream):
        d = zlib.decompressobj(31)
        d.decompress(stream[pos:])
        assert d.eof, "not whole members"
        end = len(stream) - len(d.unused_data)
        members.append((pos, end))
        pos = end
    return members


def stream_verdict(stream):
    """The error pattern the launcher must report for the gzip stream
    `stream` (its members one after another; every header without flags),
    found with zlib rather than the launcher's decoder; None when it
    decodes."""
    if not stream:
        return re.escape("EOF")
    pos = 0
    while pos < len(stream):
        head = stream[pos:pos + 10]
        if len(head) < 10:
            return re.escape("unexpected EOF")
        if head[:3] != b"\x1f\x8b\x08":
            return re.escape("gzip: invalid header")
        assert head[3] == 0, "a damage to the header's flags is not modelled"
        d = zlib.decompressobj(-15)
        try:
            out = d.decompress(stream[pos + 10:])
        except zlib.error:
            return r"flate: corrupt input before offset \d+"
        if not d.eof:
            return re.escape("unexpected EOF")
        rest = d.unused_data
        if len(rest) < 8:
            return re.escape("unexpected EOF")
        crc, size = struct.unpack("<II", rest[:8])
        if crc != zlib.crc32(out) or size != len(out) & 0xffffffff:
            return re.escape("gzip: invalid checksum")
        pos = len(stream) - len(rest) + 8
    return None


def text_verdict(text):
    """The error pattern the launcher must report for the embedded text
    `text`, None when it decodes: a base64 error where the gzip stream
    decoded before it holds none of its own, else the stream's."""
    chars = unlines(text)
    bad = re.search(rb"[^A-Za-z0-9+/=]", chars)
    if bad:
        n = bad.start()
        before = stream_verdict(base64.b64decode(chars[:n // 4 * 4]))
        assert before in (re.escape("unexpected EOF"), re.escape("EOF")), \
            "damaged twice: %s before the illegal character" % before
        return re.escape("illegal base64 data at input byte %d" % n)
    whole = len(chars) // 4 * 4
    verdict = stream_verdict(base64.b64decode(chars[:whole]))
    if whole < len(chars) and verdict in (None, re.escape("unexpected EOF")):
        return re.escape("unexpected EOF")
    return verdict


def char_at(text, c):
    """The index in `text` (which is "\\n" and lines of 80 characters) of
    character c of its base64."""
    i = 1 + c + c // 80
    assert text[0] == 10 and text[i] != 10
    return i


def with_stream_bytes(text, changes):
    """The text with bytes of its gzip stream changed ({index: value}): only
    the quanta holding them are encoded again, so the length and the line
    breaks stay."""
    out = bytearray(text)
    for q in sorted({k // 3 for k in changes}):
        quantum = bytearray(base64.b64decode(bytes(
            text[char_at(text, 4 * q + j)] for j in range(4))))
        for k, value in changes.items():
            if k // 3 == q:
                quantum[k % 3] = value
        for j, c in enumerate(base64.b64encode(bytes(quantum))):
            out[char_at(text, 4 * q + j)] = c
    return bytes(out)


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

    def damaged_launcher(self, name, damage, launcher=None, tree=None,
                         rel="App.app/Contents/Resources/data.bin"):
        """A copy of a launcher (kestrelbox-fixture unless named, carrying
        `tree`, the fixture unless named) whose embedded text of the file
        `rel` has been changed in place by damage(text) -> (new text,
        message pattern); the pattern is checked against what zlib makes of
        the new text."""
        with open(launcher or self.launcher, "rb") as f:
            binary = bytearray(f.read())
        with open(os.path.join(tree or launcher_util.ARGS.fixture, rel), "rb") as f:
            want = f.read()
        found = embedded_text(bytes(binary), want)
        self.assertEqual(len(found), 1, "%s's text not found once" % rel)
        [spans] = found
        text = b"".join(binary[a:b] for a, b in spans)
        new, pattern = damage(text)
        self.assertEqual(len(new), len(text))
        self.assertNotEqual(new, text)
        self.assertEqual(text_verdict(new), pattern, "the damage is not what it claims")
        at = 0
        for a, b in spans:
            binary[a:b] = new[at:at + b - a]
            at += b - a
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
