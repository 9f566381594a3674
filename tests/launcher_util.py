"""Set-up shared by the launcher's end-to-end tests (launcher_e2e.py).

Every test gets a work directory of its own holding the launcher's TMPDIR
(tmp/), its working directory (cwd/, empty), a recording `open` first on
PATH (bin/) and the records that `open` writes (records/). The launchers
are built with small payloads of their own (launcher/CMakeLists.txt):
kestrelbox-fixture carries tests/fixtures/tree with the modes of
tests/fixtures/tree.manifest, kestrelbox-fixture-blocks the same tree in
gzip members of 4 KiB, kestrelbox-fixture-big a generated tree of 64 MiB
(tests/fixtures/make_big_tree.py), kestrelbox-undecodable a file whose gzip
trailer does not match. Tmpfs mounts go into a mount namespace of the test
process's own.
"""

import argparse
import calendar
import ctypes
import errno
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None  # bin_dir, fixture, manifest, shipped_res; set by main()

LOG_LINE = re.compile(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^\n]*)\n")
TMP_NAME = r"kestrelbox\d{9}"

# The launcher's local time: five and a half hours east of UTC, so that a
# stamp in UTC, or in the machine's own zone, does not pass for it.
TZ, TZ_EAST_OF_UTC = "KBT-5:30", 5 * 3600 + 30 * 60

LAUNCHER_TIMEOUT = 300

# How the copies of launchers run as nobody are named in the work directory
# (this, a dot and a few random characters).
NOBODY_COPY = "launcher-for-nobody"

# Records what it was given and what it found in a file of its own, so that
# launchers running side by side do not share one: one line a field, its
# arguments ("arg=", one line each), working directory, whether each
# standard stream is the null device, one variable of its environment and
# what the bundle held when it started. Sleeps before writing, so a
# launcher that did not wait for it would be seen to return before the
# record exists.
RECORDING_OPEN = """#!/bin/sh
PATH=/usr/bin:/bin  # the launcher's PATH holds only this script
devnull=
for fd in 0 1 2; do
  if [ /dev/fd/$fd -ef /dev/null ]; then devnull="$devnull yes"; else devnull="$devnull no"; fi
done
bundle=
if [ -d "$1/Contents" ]; then bundle=$(cd "$1/Contents" && LC_ALL=C ls -A | tr '\\n' ' '); fi
sleep 0.3
out="$KESTRELBOX_E2E_RECORDS/$$"
{
  for a in "$@"; do printf 'arg=%s\\n' "$a"; done
  printf 'cwd=%s\\n' "$(pwd -P)"
  printf 'devnull=%s\\n' "$devnull"
  printf 'mark=%s\\n' "$KESTRELBOX_E2E_MARK"
  printf 'bundle=%s\\n' "$bundle"
} > "$out.part"
mv "$out.part" "$out.record"
"""


def write_script(path, text, mode=0o755):
    """Writes `text` to `path` (making its directory) with `mode`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def write_fresh(path, data, mode=0o755):
    """Puts `data` at `path` with `mode` as a new file: written under a
    name of its own beside it, then renamed over whatever was there. A
    program that has just run from `path` may keep it busy for a moment
    after it ends (ETXTBSY): a new file is never that."""
    fd, part = tempfile.mkstemp(dir=os.path.dirname(path),
                                prefix=os.path.basename(path) + ".part.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(part, mode)
        os.replace(part, path)
    except BaseException:
        if os.path.exists(part):
            os.remove(part)
        raise


def escaped(text):
    """`text` as a log line shows it: each control character (below 0x20,
    and 0x7f) as "\\n", "\\r", "\\t" or "\\x" and two hex digits."""
    names = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(names.get(c, "\\x%02x" % ord(c)) if ord(c) < 0x20 or ord(c) == 0x7f
                   else c for c in text)


class Link(str):
    """A symbolic link's target text, as tree_of gives it in place of a
    file's bytes: never equal to bytes, so a link written as a file (or a
    file as a link) does not compare equal."""

    def __repr__(self):
        return "Link(%s)" % str.__repr__(self)


def tree_of(root):
    """Maps each path below root to (is_dir, permission bits, bytes); a
    symbolic link, never followed, to (False, None, Link(its target)), since
    its own permission bits differ between systems."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                tree[rel] = (False, None, Link(os.readlink(full)))
                continue
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            tree[rel] = (stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), data)
    return tree


def read_manifest(path):
    """A tree's manifest as {PATH: (mode, mtime, size)}, None where the line
    keeps the value ("-"). Lines are "MODE MTIME SIZE PATH" with blanks
    between the fields; PATH is the rest of the line, relative to the tree
    ("." the tree itself). Blank lines and lines starting "#" are skipped."""
    entries = {}
    with open(path, newline="") as f:
        for line in f:
            line = line.rstrip("\n").removesuffix("\r").lstrip(" \t")
            if not line or line.startswith("#"):
                continue
            mode, mtime, size, rel = re.split(r"[ \t]+", line, maxsplit=3)
            entries[rel] = tuple(None if v == "-" else int(v, base)
                                 for v, base in ((mode, 8), (mtime, 10), (size, 10)))
    return entries


def expected_tree(tree, manifest, umask=0):
    """`tree` as it must land when extracted under `umask`: its bytes, with
    the manifest's modes (where it gives one) less the umask; its links as
    links with the same target."""
    modes = {rel: mode for rel, (mode, _, _) in read_manifest(manifest).items()
             if mode is not None}
    return {rel: (is_dir, perm if isinstance(data, Link) else modes.get(rel, perm) & ~umask, data)
            for rel, (is_dir, perm, data) in tree_of(tree).items()}


def clock_now():
    """The time now, as a lower bound of what a program started after this
    call reads: on Linux the coarse clock, which time(), as the launcher
    stamps its lines with it, reads; the fine clock may be up to a tick
    ahead of it, even into the next second."""
    if hasattr(time, "CLOCK_REALTIME_COARSE"):
        return time.clock_gettime(time.CLOCK_REALTIME_COARSE)
    return time.time()


class Run:
    """A finished launcher: exit status, output, and when it ran."""

    def __init__(self, proc, out, err):
        self.code, self.out, self.err = proc.returncode, out, err
        self.started, self.ended = proc.started, time.time()


def writing_order(root):
    """The paths below `root` in the order the launcher makes them:
    depth-first, each directory before what it holds, siblings in byte
    order of their names; a link is not followed."""
    order = []

    def walk(rel):
        for name in sorted(os.listdir(os.fsencode(os.path.join(root, rel)))):
            sub = os.path.join(rel, os.fsdecode(name)) if rel else os.fsdecode(name)
            order.append(sub)
            full = os.path.join(root, sub)
            if os.path.isdir(full) and not os.path.islink(full):
                walk(sub)
    walk("")
    return order


def room_needed(tree, block):
    """What a tree needs on a file system of `block`-byte blocks, as the
    launcher counts it: every file's size rounded up to whole blocks, and
    an inode for every entry and for the directory it goes into."""
    need, inodes = 0, 1
    for dirpath, dirnames, filenames in os.walk(tree):
        for name in dirnames + filenames:
            inodes += 1
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                need += -(-os.path.getsize(path) // block) * block
    return need, inodes


def no_room_line(where, tree, disk):
    """The launcher's line for a tree that cannot fit in `where`, on the
    file system mounted at `disk` as it stands."""
    st = os.statvfs(disk)
    need, inodes = room_needed(tree, st.f_frsize)
    return ("Error creating files, not enough room in %s: the tree needs %d bytes and %d "
            "inodes, %d bytes and %d inodes are free"
            % (where, need, inodes, st.f_bavail * st.f_frsize, st.f_favail))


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


# Mounting, in a mount namespace of this process's own (Linux), so that
# nothing mounted outlives it whatever happens.
_CLONE_NEWNS = 0x00020000
_MS_NOEXEC, _MS_REMOUNT, _MS_REC, _MS_PRIVATE = 0x8, 0x20, 0x4000, 0x40000
# The options that are mount flags rather than tmpfs's own.
_FLAG_OPTIONS = {"noexec": _MS_NOEXEC}
_MNT_DETACH = 2
_private_mounts = None  # None: not tried; "": done; else why it failed


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """Moves this process (single-threaded, as the tests run) into a mount
    namespace of its own, once; "" when it is in one, else why not."""
    global _private_mounts
    if _private_mounts is None:
        libc = _libc()
        if not sys.platform.startswith("linux"):
            _private_mounts = "mount namespaces are Linux's"
        elif libc.unshare(_CLONE_NEWNS) != 0:
            _private_mounts = "unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno())
        elif libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
            _private_mounts = "making / private: " + os.strerror(ctypes.get_errno())
        else:
            _private_mounts = ""
    return _private_mounts


def mount_tmpfs(path, options):
    """Mounts a tmpfs with `options` (e.g. "size=16m,mode=755", and
    "noexec") on the directory `path`, in this process's own mount
    namespace; returns "" or why it could not."""
    why = private_mounts()
    if why:
        return why
    flags, data = 0, []
    for option in options.split(","):
        if option in _FLAG_OPTIONS:
            flags |= _FLAG_OPTIONS[option]
        else:
            data.append(option)
    if _libc().mount(b"tmpfs", os.fsencode(path), b"tmpfs", flags,
                     ",".join(data).encode()) != 0:
        return "mount -t tmpfs -o %s: %s" % (options, os.strerror(ctypes.get_errno()))
    return ""


def remount_tmpfs(path, options):
    """Mounts the tmpfs on `path` again with `options` (e.g.
    "nr_inodes=9"); returns "" or why it could not."""
    if _libc().mount(b"tmpfs", os.fsencode(path), b"tmpfs", _MS_REMOUNT,
                     options.encode()) != 0:
        return "mount -o remount,%s: %s" % (options, os.strerror(ctypes.get_errno()))
    return ""


def unmount(path):
    if _libc().umount2(os.fsencode(path), _MNT_DETACH) != 0:
        e = ctypes.get_errno()
        if e != errno.EINVAL:  # not mounted (any more)
            raise OSError(e, os.strerror(e), path)


class LauncherTestCase(unittest.TestCase):
    def setUp(self):
        # Below /tmp when nobody could not reach the temporary directory
        # (root's TMPDIR on macOS, below /var/folders, is closed to others).
        base = None if others_can_traverse(tempfile.gettempdir()) else "/tmp"
        self.work = tempfile.mkdtemp(prefix="launcher_e2e.", dir=base)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        # Open to every user: some launchers run as nobody.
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

    def tmpfs(self, name, options):
        """A tmpfs mounted with `options` on the new directory `name` in the
        work directory (unmounted when the test ends); the test is skipped
        where none can be mounted."""
        path = os.path.join(self.work, name)
        os.mkdir(path)
        why = mount_tmpfs(path, options)
        if why:
            self.skipTest("no tmpfs can be mounted here (%s)" % why)
        self.addCleanup(unmount, path)
        return path

    # Running.

    def start(self, launcher=None, tmpdir=None, path=None, umask=0o022,
              unprivileged=False, preexec=None, env=None, pause_at=None, pass_fds=(),
              args=("ignored", "--arguments")):
        """Starts a launcher (kestrelbox-fixture unless named) with pipes on
        all three streams, so that a stream passed on to open unchanged
        would not be the null device. `unprivileged` runs it as nobody when
        this process is root, who may write anywhere. `env` adds to its
        environment. `pause_at` names a moment of extract/pause.h at which
        a fixture launcher stops itself (see stopped_at). `pass_fds` are
        left open in it; `args` are its arguments."""
        extra = dict(env or {})
        if pause_at is not None:
            extra["KESTRELBOX_TEST_PAUSE_AT"] = pause_at
        env = {
            "PATH": self.bin if path is None else path,
            "TMPDIR": self.tmpdir if tmpdir is None else tmpdir,
            "TZ": TZ,
            "KESTRELBOX_E2E_RECORDS": self.records,
            "KESTRELBOX_E2E_MARK": "passed through",
        }
        env.update(extra)
        # Sanitizer options of a sanitized build reach the launcher too.
        env.update((k, v) for k, v in os.environ.items() if k.endswith("SAN_OPTIONS"))
        launcher = launcher or self.launcher
        user = {}
        if unprivileged and os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            user = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
            launcher = self.copy_for_nobody(launcher)
        started = clock_now()
        proc = subprocess.Popen(
            [launcher, *args], env=env, cwd=self.cwd,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            umask=umask, preexec_fn=preexec, pass_fds=pass_fds, **user)
        proc.started = started
        return proc

    def copy_for_nobody(self, launcher):
        """A copy of `launcher` that nobody can reach, wherever the build
        directory is: a file of a new name in the work directory at every
        call, never one written over a program that has just run."""
        fd, copy = tempfile.mkstemp(dir=self.work, prefix=NOBODY_COPY + ".")
        with os.fdopen(fd, "wb") as out, open(launcher, "rb") as src:
            shutil.copyfileobj(src, out)
        os.chmod(copy, 0o755)
        return copy

    def stopped_at(self, proc):
        """Waits until the launcher `proc`, started with `pause_at`, has
        stopped itself at that moment; fails when it ended first."""
        got = os.waitid(os.P_PID, proc.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
        self.assertEqual(got.si_code, os.CLD_STOPPED,
                         "the launcher ended before it stopped: %r" % (got,))

    def finish(self, proc):
        try:
            out, err = proc.communicate(timeout=LAUNCHER_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return Run(proc, out, err)

    def run_launcher(self, **kw):
        return self.finish(self.start(**kw))

    # Checking.

    def assert_succeeded(self, run):
        self.assertEqual((run.out, run.err, run.code), (b"", b"", 0))

    def log_message(self, run, utc_too=False):
        """The one log line's message, after checking the line's form and
        that its stamp is the launcher's local time while it ran (or, with
        `utc_too`, UTC: with no memory at all the C library cannot read TZ)."""
        self.assertEqual(run.out, b"")
        m = LOG_LINE.fullmatch(run.err.decode())
        self.assertIsNotNone(m, "not one log line: %r" % run.err)
        stamp = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
        # A second of slack below: the clock the stamp is read from and
        # the one read before the start may be a tick apart at a second's
        # turn, on a busy machine.
        if utc_too and int(run.started) - 1 <= stamp <= run.ended:
            return m.group(2)
        self.assertLessEqual(int(run.started) - 1, stamp - TZ_EAST_OF_UTC, m.group(1))
        self.assertLessEqual(stamp - TZ_EAST_OF_UTC, run.ended, m.group(1))
        return m.group(2)

    def remove_new_dirs_at_end(self, before):
        """Has what is new below TMPDIR since `before` (a tree_of it)
        removed when the test ends, whatever it finds."""
        for name in os.listdir(self.tmpdir):
            if name not in before:
                self.addCleanup(shutil.rmtree, os.path.join(self.tmpdir, name),
                                ignore_errors=True)

    def new_dirs(self, before, count=1):
        """Checks that the only change below TMPDIR since `before` (a
        tree_of it) is `count` new extraction directories, with whatever
        they hold, and that the working directory is still empty; returns
        their paths."""
        after = tree_of(self.tmpdir)
        made = sorted(p for p in after if p not in before and "/" not in p)
        self.assertEqual(len(made), count, made)
        for name in made:
            self.assertRegex(name, "^" + TMP_NAME + "$")
        outside = {p: v for p, v in after.items() if p.split("/")[0] not in made}
        self.assertEqual(outside, before)
        self.assertEqual(os.listdir(self.cwd), [])
        return [os.path.join(self.tmpdir, n) for n in made]

    def work_tree(self):
        """tree_of the work directory, but for the launchers copied there."""
        return {p: v for p, v in tree_of(self.work).items()
                if not p.startswith(NOBODY_COPY + ".")}

    def opened(self):
        """What the recording open was given and found, one record a run
        of it, ordered by its arguments; the records are taken away."""
        records = []
        for name in os.listdir(self.records):
            if not name.endswith(".record"):
                continue
            path = os.path.join(self.records, name)
            record = {"argv": []}
            with open(path) as f:
                for line in f:
                    key, value = line.rstrip("\n").split("=", 1)
                    if key == "arg":
                        record["argv"].append(value)
                    else:
                        record[key] = value.split() if key in ("devnull", "bundle") else value
            os.remove(path)
            records.append(record)
        return sorted(records, key=lambda r: r["argv"])

    def opened_bundles(self):
        return [r["argv"] for r in self.opened()]

    def expected_tree(self, umask):
        return expected_tree(ARGS.fixture, ARGS.manifest, umask)

    def assert_complete(self, tmp, umask=0o022):
        """The extraction directory `tmp` is private and holds the whole
        fixture."""
        self.assertEqual(stat.S_IMODE(os.lstat(tmp).st_mode), 0o700)
        self.assertEqual(tree_of(tmp), self.expected_tree(umask))


def main(doc):
    global ARGS
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--bin-dir", required=True,
                        help="directory holding kestrelbox-fixture and "
                             "kestrelbox-undecodable")
    parser.add_argument("--fixture", required=True,
                        help="the tree kestrelbox-fixture carries")
    parser.add_argument("--manifest", required=True,
                        help="that tree's manifest")
    parser.add_argument("--shipped-res",
                        help="the tree the shipped launcher (kestrelbox, in "
                             "--bin-dir) carries; the tests of it are skipped "
                             "without it")
    parser.add_argument("--big-tree",
                        help="the tree kestrelbox-fixture-big carries; the tests "
                             "that look at it are skipped without it")
    parser.add_argument("--sanitized", action="store_true",
                        help="the launchers are built with the sanitizers, "
                             "whose runtime reserves more address space than "
                             "any limit allows and pads every literal: the "
                             "tests of address-space limits and of damage "
                             "found in the shipped launcher's text are skipped")
    ARGS, rest = parser.parse_known_args()
    for name in ("bin_dir", "fixture", "manifest", "shipped_res", "big_tree"):
        if getattr(ARGS, name) is not None:
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)
