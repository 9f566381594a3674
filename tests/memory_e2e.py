#!/usr/bin/env python3
"""End-to-end sweeps of the address space (ulimit -v) over the launchers.

MemoryTest: the shipped launcher (kestrelbox) and a cached launcher
(kestrelbox-fixture-cache, a first start into an empty cache, then a later
start on a cache that holds the tree) each run as nobody under every
address-space limit in steps of 256 KiB, from the least under which the
launcher starts at all to the most it ever takes without a limit (its
VmPeak, which its `open` reads while the launcher waits for it), and in
steps of 16 KiB about that least. Every run
that starts ends with either the whole tree opened (or, whole, with no
room left to start `open` in: its one line), or one "cannot allocate
memory" line, status 1, and nothing left: an empty extraction
directory, or the cache as it was. A run ended by SIGABRT, or that says
"terminate called", fails the test at any limit. The launchers run side by
side, a bounded number at a time, each in a directory of its own on a
tmpfs (where one can be mounted).

Usage: memory_e2e.py --bin-dir <build>/bin --fixture tests/fixtures/tree
                     --manifest tests/fixtures/tree.manifest
                     --shipped-res payload/res [CLASS]
"""

import concurrent.futures
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys

import launcher_util
from launcher_util import LOG_LINE, TMP_NAME, LauncherTestCase, tree_of, write_script

STEP_KIB = 256
# The step about the least limit under which a launcher starts.
FINE_KIB = 16
# Launchers at once: enough to keep the sweep short, few enough for a
# machine that others share.
PARALLEL = max(1, min(8, len(os.sched_getaffinity(0))))

NO_MEMORY_TMP = "Error creating tmp, cannot allocate memory"
NO_MEMORY_FILES = "Error creating files, cannot allocate memory"
# The tree whole, but no room left to start `open` in.
NO_MEMORY_OPEN = re.compile(r"Error exec app, .*: Cannot allocate memory")

# Records the bundle it was given and, read while the launcher waits for
# it, the most address space the launcher has taken (VmPeak, in KiB).
PEAK_OPEN = """#!/bin/sh
PATH=/usr/bin:/bin
out="$KESTRELBOX_E2E_RECORDS/open"
{
  printf 'arg=%s\\n' "$1"
  grep '^VmPeak:' "/proc/$PPID/status"
} > "$out.part"
mv "$out.part" "$out.record"
"""


def content(root):
    """What a tree holds, without its modes: the shipped payload's files
    in the source tree carry whatever modes a checkout gave them."""
    return {p: (d, data) for p, (d, _, data) in tree_of(root).items()}


def ranges(limits):
    """`limits` (KiB, sorted) as "A-B" runs of consecutive steps."""
    out, start, prev = [], None, None
    for k in limits:
        if start is None:
            start = k
        elif k != prev + STEP_KIB:
            out.append("%d-%d" % (start, prev) if start != prev else str(start))
            start = k
        prev = k
    if start is not None:
        out.append("%d-%d" % (start, prev) if start != prev else str(start))
    return ", ".join(out) or "none"


class Outcome:
    """One run under a limit, as the sweep judges it."""

    def __init__(self, kib, code, err, started, problem, kind):
        self.kib = kib
        self.code = code
        self.err = err
        self.started = started   # the launcher's own code ran
        self.problem = problem   # what is wrong with it, None if nothing
        self.kind = kind         # "whole", "no memory" or "not started"


class MemoryTest(LauncherTestCase):
    maxDiff = None
    def setUp(self):
        super().setUp()
        if launcher_util.ARGS.sanitized:
            self.skipTest("the sanitizers' runtime needs more address space than any limit")
        if not os.path.exists("/proc/self/status"):
            self.skipTest("no /proc/PID/status to read a launcher's VmPeak in")
        if os.geteuid() == 0:
            pw = pwd.getpwnam("nobody")
            self.user = dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
        else:
            self.user = {}
            self.uid, self.gid = os.geteuid(), os.getegid()
        write_script(os.path.join(self.bin, "open"), PEAK_OPEN)
        # The runs' directories: on a tmpfs where one can be mounted, so
        # that the trees written never reach a disk.
        self.runs = os.path.join(self.work, "runs")
        os.mkdir(self.runs)
        if not launcher_util.mount_tmpfs(self.runs, "size=%dm,mode=755" % (64 * PARALLEL)):
            self.addCleanup(launcher_util.unmount, self.runs)

    def copy_for_nobody(self, name):
        """A copy of the launcher `name`, made once, that nobody can run."""
        copy = os.path.join(self.work, name + ".for-nobody")
        tmp = copy + ".part"
        shutil.copy(os.path.join(launcher_util.ARGS.bin_dir, name), tmp)
        os.chmod(tmp, 0o755)
        os.rename(tmp, copy)
        return copy

    def run_dir(self, tag, kib):
        """A fresh directory for one run: TMPDIR (tmp/, like /tmp), records
        (records/), an empty working directory (cwd/), and HOME and
        XDG_CACHE_HOME (home/, cache/) of the launcher's user."""
        d = os.path.join(self.runs, "%s-%s" % (tag, kib))
        os.mkdir(d)
        os.chmod(d, 0o755)
        for sub, mode in (("tmp", 0o1777), ("records", 0o777), ("cwd", 0o755),
                          ("home", 0o700), ("cache", 0o700)):
            os.mkdir(os.path.join(d, sub))
            os.chmod(os.path.join(d, sub), mode)
        for sub in ("home", "cache"):
            os.chown(os.path.join(d, sub), self.uid, self.gid)
        return d

    def launch(self, launcher, d, kib):
        """Runs `launcher` as nobody in the run directory `d` with its
        address space limited to `kib` KiB (None: no limit); (exit status,
        stdout, stderr)."""
        limit = "ulimit -v %s && " % kib if kib is not None else ""
        env = {
            "PATH": self.bin,
            "TMPDIR": os.path.join(d, "tmp"),
            "HOME": os.path.join(d, "home"),
            "XDG_CACHE_HOME": os.path.join(d, "cache"),
            "TZ": launcher_util.TZ,
            "KESTRELBOX_E2E_RECORDS": os.path.join(d, "records"),
        }
        proc = subprocess.Popen(
            ["/bin/sh", "-c", limit + 'exec "$0" ignored --arguments', launcher],
            env=env, cwd=os.path.join(d, "cwd"), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, umask=0o022, **self.user)
        try:
            out, err = proc.communicate(timeout=launcher_util.LAUNCHER_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, out, err

    @staticmethod
    def opened(d):
        """What `open` recorded in the run directory `d`: {"arg": the
        bundle, "VmPeak:": "N kB"}, or None when it did not run."""
        path = os.path.join(d, "records", "open.record")
        if not os.path.exists(path):
            return None
        record = {}
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=" if line.startswith("arg=") else "\t")
                record[key] = value.strip()
        return record

    # What a run must have left.

    def tmp_outcome(self, d, code, out, err, want):
        """Judges a run of the shipped launcher in `d`: (kind, problem)."""
        tmp = os.path.join(d, "tmp")
        made = os.listdir(tmp)
        opened = self.opened(d)
        no_open = code == 1 and opened is None and self.no_room_for_open(out, err)
        if (code == 0 and out == b"" and err == b"") or no_open:
            if len(made) != 1 or not re.fullmatch(TMP_NAME, made[0]):
                return "whole", "TMPDIR holds %r" % made
            where = os.path.join(tmp, made[0])
            if not no_open and (opened is None or opened["arg"] != where + "/App.app"):
                return "whole", "open was given %r" % opened
            if stat.S_IMODE(os.lstat(where).st_mode) != 0o700:
                return "whole", "the extraction directory is not private"
            if content(where) != want:
                return "whole", "the tree written differs from the payload's"
            return "whole", None
        message = self.message(out, err)
        if opened is not None:
            return "no memory", "open ran: %r" % opened
        if code != 1:
            return "no memory", "exit status %d" % code
        if message == NO_MEMORY_TMP:
            return "no memory", None if made == [] else "TMPDIR holds %r" % made
        if message == NO_MEMORY_FILES:
            if len(made) != 1 or not re.fullmatch(TMP_NAME, made[0]):
                return "no memory", "TMPDIR holds %r" % made
            left = os.listdir(os.path.join(tmp, made[0]))
            return "no memory", None if left == [] else "left behind: %r" % left
        return "no memory", "not the line for no memory: %r" % message

    def cache_outcome(self, d, code, out, err, key, before):
        """Judges a run of the cached launcher in `d`, whose cache held
        `before` (a tree_of it): (kind, problem)."""
        cache = os.path.join(d, "cache")
        names = os.path.join(cache, "kestrelbox", "kestrelbox-fixture-cache")
        tree = os.path.join(names, key)
        opened = self.opened(d)
        if os.listdir(os.path.join(d, "tmp")) != []:
            return "?", "TMPDIR holds %r" % os.listdir(os.path.join(d, "tmp"))
        no_open = code == 1 and opened is None and self.no_room_for_open(out, err)
        if (code == 0 and out == b"" and err == b"") or no_open:
            if not no_open and (opened is None or opened["arg"] != tree + "/App.app"):
                return "whole", "open was given %r" % opened
            if os.listdir(names) != [key]:
                return "whole", "the cache holds %r" % os.listdir(names)
            if tree_of(tree) != launcher_util.expected_tree(
                    launcher_util.ARGS.fixture, launcher_util.ARGS.manifest, 0):
                return "whole", "the cached tree differs from the payload's"
            return "whole", None
        message = self.message(out, err)
        if opened is not None:
            return "no memory", "open ran: %r" % opened
        if code != 1 or message != NO_MEMORY_FILES:
            return "no memory", "exit status %d, %r" % (code, message)
        after = tree_of(cache)
        if before:
            # The tree, and its marks of use, as they were.
            return "no memory", None if after == before else "the cache changed"
        # A first start: at most the cache's own directories, empty.
        extra = sorted(p for p, (is_dir, _, _) in after.items()
                       if not is_dir or p not in ("kestrelbox", "kestrelbox/kestrelbox-fixture-cache"))
        return "no memory", None if not extra else "left in the cache: %r" % extra

    @classmethod
    def no_room_for_open(cls, out, err):
        message = cls.message(out, err)
        return message is not None and NO_MEMORY_OPEN.fullmatch(message) is not None

    @staticmethod
    def message(out, err):
        text = err.decode(errors="replace")
        m = LOG_LINE.fullmatch(text)
        return m.group(2) if m and out == b"" else None

    # The sweep.

    def sweep(self, tag, launcher, judge, prepare=None):
        """Runs `launcher` without a limit (it must succeed), then under
        every limit from one step up to its VmPeak and a step more, a
        bounded number at a time; returns the outcomes in order of limit.
        prepare(d) sets up each run directory; judge(d, code, out, err,
        prepared) -> (kind, problem)."""
        def one(kib):
            d = self.run_dir(tag, kib if kib is not None else "unlimited")
            prepared = prepare(d) if prepare else None
            code, out, err = self.launch(launcher, d, kib)
            started = ((code == 0 and out == b"" and err == b"") or
                       self.message(out, err) is not None)
            peak = None
            if started:
                kind, problem = judge(d, code, out, err, prepared)
                record = self.opened(d)
                if record and "VmPeak:" in record:
                    peak = int(record["VmPeak:"].split()[0])
            else:
                kind, problem = "not started", None
            if b"terminate called" in err or code == -signal.SIGABRT:
                problem = "aborted (status %d): %r" % (code, err[-200:])
            shutil.rmtree(d)
            got = Outcome(kib, code, err, started, problem, kind)
            got.peak = peak
            return got

        free = one(None)
        self.assertEqual((free.kind, free.problem), ("whole", None), free.err)
        self.assertIsNotNone(free.peak, "open did not read the launcher's VmPeak")
        top = -(-free.peak // STEP_KIB) * STEP_KIB + STEP_KIB
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            outcomes = list(pool.map(one, range(STEP_KIB, top + 1, STEP_KIB)))
            # Then finer about the least that starts, where what is left
            # when the launcher begins (the C++ runtime's own reserve
            # among it) changes from one page to the next.
            least = next((o.kib for o in outcomes if o.started), None)
            if least is not None:
                fine = [k for k in range(max(least - STEP_KIB, FINE_KIB), least + 4 * STEP_KIB,
                                         FINE_KIB) if k % STEP_KIB]
                outcomes += pool.map(one, fine)
        return free.peak, sorted(outcomes, key=lambda o: o.kib)

    def check(self, name, peak, outcomes):
        """Checks the outcomes of a sweep and reports where the limits
        fall."""
        least = next((o.kib for o in outcomes if o.started), None)
        self.assertIsNotNone(least, "%s never started" % name)
        fine = [o.kib for o in outcomes if o.started and o.kib % STEP_KIB]
        for o in outcomes:
            with self.subTest(launcher=name, kib=o.kib):
                self.assertIsNone(o.problem)
                if o.kib >= least:
                    self.assertTrue(o.started, "did not start, status %d: %r"
                                    % (o.code, o.err[-200:]))
        whole = [o.kib for o in outcomes if o.kind == "whole"]
        no_memory = [o.kib for o in outcomes if o.kind == "no memory" and o.kib % STEP_KIB == 0]
        self.assertTrue(any(o.kind == "no memory" for o in outcomes),
                        "%s: no limit left its memory out of reach" % name)
        self.assertEqual(outcomes[-1].kind, "whole", "%s: fails above its VmPeak" % name)
        sys.stderr.write(
            "\n%s: VmPeak %d KiB; starts from %d KiB (%d KiB in steps of %d KiB); "
            "\"cannot allocate memory\" at %s KiB; first whole tree at %d KiB; "
            "%d limits swept\n"
            % (name, peak, least, min(fine + [least]), FINE_KIB, ranges(no_memory),
               whole[0], len(outcomes)))

    def test_shipped_launcher(self):
        if not launcher_util.ARGS.shipped_res:
            self.skipTest("no --shipped-res")
        want = content(launcher_util.ARGS.shipped_res)
        launcher = self.copy_for_nobody("kestrelbox")
        peak, outcomes = self.sweep(
            "shipped", launcher,
            lambda d, code, out, err, _: self.tmp_outcome(d, code, out, err, want))
        self.check("kestrelbox", peak, outcomes)

    def test_cached_launcher(self):
        launcher = self.copy_for_nobody("kestrelbox-fixture-cache")
        key = subprocess.run(
            [os.path.join(launcher_util.ARGS.bin_dir, "kestrelbox-embed"),
             launcher_util.ARGS.fixture, "--manifest", launcher_util.ARGS.manifest,
             "--list", "--cache"], capture_output=True, text=True,
            check=True).stdout.split()[-1]
        cold = lambda d, code, out, err, before: self.cache_outcome(d, code, out, err, key, before)
        peak, outcomes = self.sweep("first", launcher, cold, prepare=lambda d: {})
        self.check("kestrelbox-fixture-cache, a first start", peak, outcomes)

        # A cache that holds the tree: made by one start, kept aside, and
        # copied into each run's cache as it stands.
        held = self.run_dir("held", "tree")
        code, out, err = self.launch(launcher, held, None)
        self.assertEqual((code, out, err), (0, b"", b""))
        kept = os.path.join(self.work, "kept-cache")
        shutil.copytree(os.path.join(held, "cache"), kept, symlinks=True)
        shutil.rmtree(held)

        def warm(d):
            cache = os.path.join(d, "cache")
            os.rmdir(cache)
            shutil.copytree(kept, cache, symlinks=True)
            for dirpath, dirnames, filenames in os.walk(cache):
                for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
                    os.lchown(n, self.uid, self.gid)
            return tree_of(cache)
        peak, outcomes = self.sweep("later", launcher, cold, prepare=warm)
        self.check("kestrelbox-fixture-cache, a later start", peak, outcomes)


if __name__ == "__main__":
    launcher_util.main(__doc__)
