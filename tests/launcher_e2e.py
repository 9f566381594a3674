#!/usr/bin/env python3
"""End-to-end tests of the launcher, each launcher run as a separate process.

LauncherTest: what the launcher writes, opens and prints; where TMPDIR puts
the extraction directory and how the launcher fails where it cannot be made;
the ways `open` fails.

FaultTest: a file-size limit that stops a write in the middle of a file; a
payload that does not decode (built so, or its embedded text damaged in
place in a copy of the executable, in one member of a file of many too);
an entry that cannot be made part-way through the tree (the launcher
stopped once it has checked the room, then the inodes taken away); a tree
that cannot fit, refused before anything is written; an address space
too small for the launcher's buffers, and the shipped launcher in 45000
KiB; an `open` that hangs until killed from outside; twenty launchers at
once in one TMPDIR.

BigPayloadTest (kestrelbox-fixture-big, 64 MiB): a disk that fills in the
middle of the largest file (filled from outside once the launcher has
checked the room). Stop signals while the launcher writes are in
signals_e2e.py.

Set-up and checks are in launcher_util.py. Name a class after the options
to run only its tests.

Usage: launcher_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                       --manifest tests/fixtures/tree.manifest
                       [--shipped-res payload/res] [CLASS]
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

# Writes its pid to the pipe whose end the launcher passed on to it (the
# descriptor KESTRELBOX_E2E_PID_FD names), then waits to be killed.
HANGING_OPEN = """#!{python}
import os, signal
os.write(int(os.environ["KESTRELBOX_E2E_PID_FD"]), str(os.getpid()).encode())
while True:
    signal.pause()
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


def base64_error(chars):
    """Where the first base64 error of `chars` (line breaks dropped) lies,
    None when there is none short of a length that is not a multiple of
    four: a character outside the alphabet, an "=" where padding cannot
    begin, a padding character missing, or any character after the
    padding."""
    bad = re.search(rb"[^A-Za-z0-9+/=]", chars)
    bad = bad.start() if bad else len(chars)
    pad = chars.find(b"=", 0, bad)
    if pad < 0:
        return bad if bad < len(chars) else None
    if pad % 4 < 2:
        return pad  # "=" as a quantum's first or second character
    end = pad + 4 - pad % 4  # just after the quantum's padding
    for i in range(pad, min(end, len(chars))):
        if chars[i] != ord("="):
            return i
    return end if end < len(chars) else None


def text_verdict(text):
    """The error pattern the launcher must report for the embedded text
    `text`, None when it decodes: a base64 error where the gzip stream
    decoded before it holds none of its own, else the stream's."""
    chars = unlines(text)
    n = base64_error(chars)
    if n is not None:
        # Damage in the bytes decoded ahead of it is met first.
        before = stream_verdict(base64.b64decode(chars[:n // 4 * 4]))
        if before in (None, re.escape("unexpected EOF"), re.escape("EOF")):
            return re.escape("illegal base64 data at input byte %d" % n)
        return before
    whole = len(chars) // 4 * 4
    verdict = stream_verdict(base64.b64decode(chars[:whole]))
    if whole < len(chars) and verdict in (None, re.escape("EOF"), re.escape("unexpected EOF")):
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
        launcher_util.write_fresh(path, binary)  # it may have just run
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

        def after_padding(text):
            # A character after the final "=": the text's last line break
            # (data.bin's text ends with one "=" of padding).
            assert text.endswith(b"=\n"), text[-8:]
            return (text[:-1] + b"A",
                    re.escape("illegal base64 data at input byte %d" % len(unlines(text))))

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
            ("after-the-padding", after_padding),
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

    def test_damage_in_one_member_of_a_file_of_many(self):
        # The largest file's text is many members; one of them (the first, a
        # middle one or the last) damaged in place, as each decoder failure
        # that a change in place can give. Its pieces are decoded on several
        # threads and written as they check out: whatever was written goes
        # again, and the report is the sequential decoder's.
        def member(text, where):
            stream = base64.b64decode(unlines(text))
            members = members_of(stream)
            self.assertGreater(len(members), 2, "the file is not many members")
            return stream, members[{"first": 0, "middle": len(members) // 2,
                                    "last": -1}[where]]

        def header(text, where):
            stream, (start, _) = member(text, where)
            return (with_stream_bytes(text, {start: stream[start] ^ 1}),
                    re.escape("gzip: invalid header"))

        def illegal(text, where):
            _, (start, end) = member(text, where)
            c = (start + end) // 2 // 3 * 4
            i = char_at(text, c)
            return (text[:i] + b"*" + text[i + 1:],
                    re.escape("illegal base64 data at input byte %d" % c))

        def deflate(text, where):
            # The first byte of the member's deflate data that, changed,
            # makes zlib call the data corrupt.
            stream, (start, end) = member(text, where)
            for k in range(start + 10, end - 8):
                new = with_stream_bytes(text, {k: stream[k] ^ 0x10})
                if text_verdict(new) == r"flate: corrupt input before offset \d+":
                    return new, r"flate: corrupt input before offset \d+"
            self.fail("no damage that zlib calls corrupt")

        def crc(text, where):
            stream, (_, end) = member(text, where)
            return (with_stream_bytes(text, {end - 8: stream[end - 8] ^ 1}),
                    re.escape("gzip: invalid checksum"))

        def stored_length(text, where, length):
            # The length of the member's first (stored) block set to
            # `length` ("+1": one more), its complement with it.
            stream, (start, _) = member(text, where)
            self.assertEqual(stream[start + 10] & 6, 0, "not a stored block")
            now = stream[start + 11] | stream[start + 12] << 8
            n = now + 1 if length == "+1" else length
            return with_stream_bytes(text, {
                start + 11: n & 0xff, start + 12: n >> 8,
                start + 13: ~n & 0xff, start + 14: (~n >> 8) & 0xff,
            }), re.escape("unexpected EOF")

        def eof_middle(text, where):
            # Its stored block runs on past the end of the text.
            return stored_length(text, where, 0xffff)

        def eof_last(text, where):
            # Its stored block takes the first byte of its trailer, which
            # then ends a byte short.
            return stored_length(text, where, "+1")

        blocks = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-fixture-blocks")
        cases = [(blocks, None, "App.app/Contents/Resources/data.bin", where, damage)
                 for where in ("first", "middle", "last")
                 for damage in (header, illegal, deflate, crc)]
        cases += [
            (blocks, None, "App.app/Contents/Resources/data.bin", "middle", eof_middle),
            (blocks, None, "App.app/Contents/Resources/data.bin", "last", eof_last),
        ]
        # The shipped launcher: its largest file is many members of the
        # default size.
        if launcher_util.ARGS.shipped_res and not launcher_util.ARGS.sanitized:
            shipped = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox")
            cases += [(shipped, launcher_util.ARGS.shipped_res, "Printers.zip", where, damage)
                      for where, damage in (("last", crc), ("middle", deflate))]
        os.chmod(self.tmpdir, 0o1777)  # like /tmp: the launchers run as nobody
        for launcher, tree, rel, where, damage in cases:
            with self.subTest(os.path.basename(launcher), file=rel, member=where,
                              damage=damage.__name__):
                damaged, pattern = self.damaged_launcher(
                    "damaged", lambda text: damage(text, where), launcher=launcher,
                    tree=tree, rel=rel)
                before = tree_of(self.tmpdir)
                run = self.run_launcher(launcher=damaged, unprivileged=True)
                self.assertRegex(self.log_message(run), "^" + pattern + "$")
                self.assertEqual(run.code, 1)
                [tmp] = self.new_dirs(before)
                self.assertEqual(tree_of(tmp), {})
                self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
                self.assertEqual(self.opened(), [])
                shutil.rmtree(tmp)

    def test_entry_that_cannot_be_made(self):
        # TMPDIR on a tmpfs with inodes for only the entries before one: its
        # mkdirat, openat or symlinkat fails part-way through the tree, every
        # entry being made in writing order on one thread.
        order = launcher_util.writing_order(launcher_util.ARGS.fixture)
        framework = "App.app/Contents/SharedFrameworks/Foo.framework"
        cases = [
            # the entry that cannot be made, what it is, the failing call
            ("App.app/Contents/MacOS", "dir", "mkdir"),
            ("App.app/Contents/Resources/data.bin", "file", "open"),
            (framework + "/Foo", "file", "symlink"),
            # Its line break is logged as "\n": the message stays one line.
            ("odd names/line\nbreak", "file", "open"),
        ]
        for entry, kind, call in cases:
            with self.subTest(entry):
                disk = self.tmpfs("disk-%d" % order.index(entry), "size=4m,mode=755")
                self.tmpdir = os.path.join(disk, "tmp")
                os.mkdir(self.tmpdir)
                os.chmod(self.tmpdir, 0o1777)
                before = tree_of(self.tmpdir)
                # Once the launcher has found room for the whole tree (a
                # quota it cannot see), inodes for the extraction directory
                # and every entry before.
                proc = self.start(unprivileged=True, pause_at="room checked")
                self.stopped_at(proc)
                st = os.statvfs(disk)
                used = st.f_files - st.f_ffree
                why = launcher_util.remount_tmpfs(
                    disk, "nr_inodes=%d" % (used + 1 + order.index(entry)))
                proc.send_signal(signal.SIGCONT)
                run = self.finish(proc)
                if why:
                    self.skipTest(why)
                [tmp] = self.new_dirs(before)
                path = os.path.join(tmp, entry)
                self.assertEqual(
                    self.log_message(run),
                    escaped("Error creating files, error crating %s '%s', %s %s: %s "
                            % (kind, path, call, path, os.strerror(errno.ENOSPC))))
                self.assertEqual(run.code, 1)
                self.assertEqual(tree_of(tmp), {})
                self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
                self.assertEqual(self.opened(), [])
                st = os.statvfs(disk)
                self.assertEqual(st.f_files - st.f_ffree, used + 1)

    def test_tree_that_cannot_fit_is_refused_before_writing(self):
        # TMPDIR on a tmpfs too small for the tree, in bytes (the 70000
        # bytes of data.bin alone need more than 64 KiB) or in inodes: one
        # line with what the tree needs and what is free, status 1, and not
        # even the extraction directory made.
        for name, options in (("bytes", "size=64k,mode=755"),
                              ("inodes", "size=4m,nr_inodes=20,mode=755")):
            with self.subTest(name):
                disk = self.tmpfs("small-" + name, options)
                self.tmpdir = os.path.join(disk, "tmp")
                os.mkdir(self.tmpdir)
                os.chmod(self.tmpdir, 0o1777)
                want = launcher_util.no_room_line(self.tmpdir, launcher_util.ARGS.fixture, disk)
                run = self.run_launcher(unprivileged=True)
                self.assertEqual(self.log_message(run), want)
                self.assertEqual(run.code, 1)
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(self.opened(), [])

    def run_with_address_space(self, kib, launcher=None):
        """Runs a launcher as nobody with its address space limited to `kib`
        KiB; (run, tree_of TMPDIR before), or None when under that limit
        it cannot be started at all (exec, or the loader, fails)."""
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        before = tree_of(self.tmpdir)
        try:
            run = self.run_launcher(launcher=launcher, unprivileged=True, preexec=limit)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOMEM, e)
            return None
        if (run.code == 127 and run.out == b"" and
                not launcher_util.LOG_LINE.fullmatch(run.err.decode(errors="replace"))):
            return None  # the loader could not map what the launcher needs
        return run, before

    def test_address_space_too_small(self):
        # Limits on the address space (ulimit -v) from a little below the
        # least the launcher starts under to well above it, where its
        # decoding buffers cannot be had: every run that starts ends with
        # one line and status 1, never by "terminate called" and SIGABRT.
        # Before the extraction directory is made nothing is written (and
        # the stamp may be in UTC: the C library could not read TZ); after,
        # the directory is left empty.
        if launcher_util.ARGS.sanitized:
            self.skipTest("the sanitizers' runtime needs more address space than any limit")
        os.chmod(self.tmpdir, 0o1777)
        start = next((kib for kib in range(1024, 256 << 10, 256)
                      if self.run_with_address_space(kib) is not None), None)
        self.assertIsNotNone(start, "the launcher never started")
        no_memory = []
        for kib in range(max(start - 256, 8), start + 512, 8):
            got = self.run_with_address_space(kib)
            if got is None:
                continue
            run, before = got
            self.remove_new_dirs_at_end(before)
            with self.subTest(kib=kib):
                self.assertNotIn(b"terminate called", run.err)
                self.assertNotEqual(run.code, -signal.SIGABRT)
                message = self.log_message(run, utc_too=True)
                self.assertEqual(run.code, 1)
                self.assertEqual(self.opened(), [])
                if message == "Error creating tmp, cannot allocate memory":
                    self.assertEqual(tree_of(self.tmpdir), before)
                    continue
                self.assertEqual(self.log_message(run),  # its stamp in local time
                                 "Error creating files, cannot allocate memory")
                [tmp] = self.new_dirs(before)
                self.assertEqual(tree_of(tmp), {})
                self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
                shutil.rmtree(tmp)
                no_memory.append(kib)
        self.assertTrue(no_memory, "no limit left the buffers out of reach")

    def test_shipped_launcher_in_45000_kib(self):
        # ulimit -v 45000: the shipped launcher writes its whole tree.
        if not launcher_util.ARGS.shipped_res:
            self.skipTest("no --shipped-res")
        if launcher_util.ARGS.sanitized:
            self.skipTest("the sanitizers' runtime needs more address space than any limit")
        os.chmod(self.tmpdir, 0o1777)
        got = self.run_with_address_space(
            45000, launcher=os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox"))
        self.assertIsNotNone(got, "the shipped launcher does not start in 45000 KiB")
        run, before = got
        self.assert_succeeded(run)
        [tmp] = self.new_dirs(before)
        self.assertEqual(self.opened_bundles(), [[tmp + "/App.app"]])

        def content(root):
            return {p: (d, data) for p, (d, _, data) in tree_of(root).items()}
        self.assertTrue(content(tmp) == content(launcher_util.ARGS.shipped_res),
                        "the tree written differs from the shipped one")

    def test_open_killed_from_outside(self):
        # The launcher's open tells its pid over a pipe that only it (and
        # the launcher) holds open for writing: the pid, or the end of the
        # pipe when the launcher ended without starting it.
        write_script(os.path.join(self.bin, "open"),
                     HANGING_OPEN.format(python=sys.executable))
        pid_r, pid_w = os.pipe()
        self.addCleanup(os.close, pid_r)
        try:
            proc = self.start(env={"KESTRELBOX_E2E_PID_FD": str(pid_w)}, pass_fds=(pid_w,))
        finally:
            os.close(pid_w)
        try:
            pid = os.read(pid_r, 32)  # the whole of it: one short write
            self.assertNotEqual(pid, b"", "the launcher ended before open started")
            os.kill(int(pid), signal.SIGKILL)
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


class BigPayloadTest(LauncherTestCase):
    """kestrelbox-fixture-big: 40 MiB of random bytes, the first file it
    writes, then 24 MiB of text."""

    BIG_FILE = "App.app/Contents/Resources/random.bin"

    def setUp(self):
        super().setUp()
        self.launcher = os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-fixture-big")

    def test_disk_fills_in_the_middle_of_the_largest_file(self):
        # TMPDIR on a tmpfs with room for the tree when the launcher looks,
        # then, filled from outside, 16 MiB (as a quota it cannot see would
        # leave): the first file, of 40 MiB, cannot be written whole,
        # whatever else was written meanwhile.
        disk = self.tmpfs("disk", "size=80m,mode=755")
        self.tmpdir = os.path.join(disk, "tmp")
        os.mkdir(self.tmpdir)
        os.chmod(self.tmpdir, 0o1777)
        proc = self.start(unprivileged=True, pause_at="room checked")
        self.stopped_at(proc)
        st = os.statvfs(disk)
        with open(os.path.join(disk, "filler"), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize - (16 << 20))
        free = os.statvfs(disk).f_bfree
        proc.send_signal(signal.SIGCONT)
        run = self.finish(proc)
        [tmp] = self.new_dirs({})
        path = os.path.join(tmp, self.BIG_FILE)
        self.assertEqual(
            self.log_message(run),
            "Error creating files, error crating file '%s', write %s: %s "
            % (path, path, os.strerror(errno.ENOSPC)))
        self.assertEqual(run.code, 1)
        self.assertEqual(tree_of(tmp), {})
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertEqual(self.opened(), [])
        self.assertEqual(os.statvfs(disk).f_bfree, free, "the tmpfs's space is not back")


if __name__ == "__main__":
    launcher_util.main(__doc__)
