#!/usr/bin/env python3
"""Tests of the Linux stand-in for open: a bundle's executable is started
detached (XML and binary Info.plist) with the arguments after --args, -W
returns only once it has quit, and each kind of bad bundle gives its
one-line message and a non-zero status.

  open_test.py --open <build>/bin/open
"""
import argparse
import ctypes
import contextlib
import itertools
import os
import plistlib
import stat
import subprocess
import sys
import tempfile
import unittest

OPEN = None
# The version --version must print.
VERSION = None

# The bundle's executable writes how it was started to the pipe {ready},
# ending with "end", then stays until the test closes the other end of the
# pipe {release}: a stand-in that waited for it would hang until the test's
# timeout. Then it ends as {ending} says. Both pipes come through open as descriptors it inherits; /dev/fd
# names them, as the shell's own redirections stop at descriptor 9.
RECORDER = """#!/bin/sh
in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)
{{
  echo "argv0=$0"
  echo "argc=$#"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$"
  echo "stdin=$in"
  echo "stdout=$out"
  echo "stderr=$err"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  echo end
}} > /dev/fd/{ready}
read -r _ < /dev/fd/{release}
{ending}
"""


class Recorder:
    """The two pipes of a RECORDER: made on entering, every end closed on
    leaving, which releases the executable if it still waits."""

    def __init__(self, ending="exit 0"):
        self.ending = ending

    def __enter__(self):
        self.fds = {}
        self.fds["ready_r"], self.fds["ready_w"] = os.pipe()
        self.fds["release_r"], self.fds["release_w"] = os.pipe()
        return self

    def __exit__(self, *exc):
        for name in list(self.fds):
            self._close(name)

    def _close(self, name):
        fd = self.fds.pop(name, None)
        if fd is not None:
            os.close(fd)

    def text(self):
        return RECORDER.format(ready=self.fds["ready_w"], release=self.fds["release_r"], ending=self.ending)

    def open(self, *args):
        """Runs open with `args` and the executable's ends of the pipes,
        which from then on only open and what it started hold."""
        try:
            return run_open(*args, pass_fds=(self.fds["ready_w"], self.fds["release_r"]))
        finally:
            self._close_child_ends()

    def start_open(self, *args):
        """Starts open with `args` as open() runs it, without waiting."""
        try:
            return subprocess.Popen([OPEN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True,
                                    pass_fds=(self.fds["ready_w"], self.fds["release_r"]))
        finally:
            self._close_child_ends()

    def _close_child_ends(self):
        self._close("ready_w")
        self._close("release_r")

    def release(self):
        """Lets the executable go on past its wait, to its ending."""
        self._close("release_w")

    def record(self):
        """The lines the executable wrote, without "end"; None when every
        writer was gone before "end" came (it never ran, or not to the end)."""
        lines = []
        with os.fdopen(self.fds.pop("ready_r"), encoding="utf-8") as f:
            for line in f:
                if line == "end\n":
                    return lines
                lines.append(line)
        return None


def make_bundle(root, name="Test.app", plist=None, fmt=plistlib.FMT_XML, exe="run", exe_text=None, exe_mode=0o755):
    """A bundle below `root`. plist None: {"CFBundleExecutable": exe}; a
    bytes plist is written as is. exe_text None: no executable file."""
    b = os.path.join(root, name)
    os.makedirs(os.path.join(b, "Contents", "MacOS"))
    if plist is None:
        plist = {"CFBundleExecutable": exe, "CFBundlePackageType": "APPL"}
    with open(os.path.join(b, "Contents", "Info.plist"), "wb") as f:
        f.write(plist if isinstance(plist, bytes) else plistlib.dumps(plist, fmt=fmt))
    if exe_text is not None:
        path = os.path.join(b, "Contents", "MacOS", exe)
        with open(path, "w") as f:
            f.write(exe_text)
        os.chmod(path, exe_mode)
    return b


# Permissions do not stop the superuser: what depends on them runs as nobody.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def run_open(*args, unprivileged=False, pass_fds=()):
    prefix = AS_NOBODY if unprivileged and os.geteuid() == 0 else []
    return subprocess.run([*prefix, OPEN, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, pass_fds=pass_fds)


def fields_of(lines):
    """The recorded lines as a dictionary (the sid line aside) and the
    arguments, in order."""
    fields = dict(line.rstrip("\n").split("=", 1) for line in lines
                  if not line.startswith(("sid=", "arg=")))
    args = [line[4:].rstrip("\n") for line in lines if line.startswith("arg=")]
    return fields, args


@contextlib.contextmanager
def reaping_orphans():
    """Makes this process the one that orphans below it are handed to
    (PR_SET_CHILD_SUBREAPER) while the block runs, so that a process whose
    parent ended before it stays this process's child to be seen."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    try:
        yield
    finally:
        libc.prctl(pr_set_child_subreaper, 0, 0, 0, 0)


class StartsBundle(unittest.TestCase):
    def check_started(self, fmt):
        with tempfile.TemporaryDirectory() as tmp, Recorder() as rec:
            b = make_bundle(tmp, fmt=fmt, exe_text=rec.text())
            r = rec.open(b)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            lines = rec.record()
            self.assertIsNotNone(lines, "the bundle's executable did not run")
        fields, args = fields_of(lines)
        sid_line = [line for line in lines if line.startswith("sid=")][0].split()
        self.assertEqual(fields["argv0"], os.path.join(b, "Contents", "MacOS", "run"))
        self.assertEqual((fields["argc"], args), ("0", []))
        self.assertEqual(sid_line[0][4:], sid_line[1][4:], "not a session leader")
        for name in ("stdin", "stdout", "stderr"):
            self.assertEqual(fields[name], "/dev/null", name)

    def test_xml_info_plist(self):
        self.check_started(plistlib.FMT_XML)

    def test_binary_info_plist(self):
        self.check_started(plistlib.FMT_BINARY)

    def test_arguments_after_args_are_passed_unchanged(self):
        odd = ["two words", "", " lead", "-W", "--args", "*", "$HOME", "tab\there"]
        # (open's arguments before the bundle, after it, the app's argv after argv[0])
        cases = [
            ([], [], []),
            ([], ["--args"], []),
            (["-n"], ["--args", "one"], ["one"]),
            ([], ["--args", *odd], odd),
            (["-n", "-W"], ["--args", ""], [""]),
        ]
        for before, after, want in cases:
            with self.subTest(before=before, after=after), tempfile.TemporaryDirectory() as tmp, \
                    Recorder() as rec:
                b = make_bundle(tmp, exe_text=rec.text())
                if "-W" in before:
                    p = rec.start_open(*before, b, *after)
                    lines = rec.record()
                    rec.release()
                    _, err = p.communicate(timeout=30)
                    self.assertEqual((p.returncode, err), (0, ""))
                else:
                    r = rec.open(*before, b, *after)
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    lines = rec.record()
                self.assertIsNotNone(lines, "the bundle's executable did not run")
                fields, args = fields_of(lines)
                self.assertEqual(args, want)
                self.assertEqual(fields["argc"], str(len(want)))

    def test_bundle_path_with_blank_and_trailing_slash(self):
        with tempfile.TemporaryDirectory() as tmp, Recorder() as rec:
            b = make_bundle(tmp, name="My App.app", exe="My Client", exe_text=rec.text())
            r = rec.open(b + "/")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIsNotNone(rec.record(), "the bundle's executable did not run")

    def test_symbolic_links_are_followed(self):
        """BUNDLE, its Contents, Info.plist and the executable, each a link."""
        with tempfile.TemporaryDirectory() as tmp, Recorder() as rec:
            real = make_bundle(os.path.join(tmp, "real"), exe_text=rec.text())
            contents = os.path.join(tmp, "Linked.app", "Contents")
            os.makedirs(os.path.join(contents, "MacOS"))
            for rel in ("Info.plist", "MacOS/run"):
                os.symlink(os.path.join(real, "Contents", rel), os.path.join(contents, rel))
            os.mkdir(os.path.join(tmp, "Outer.app"))
            os.symlink(contents, os.path.join(tmp, "Outer.app", "Contents"))
            bundle = os.path.join(tmp, "Bundle.app")
            os.symlink("Outer.app", bundle)
            r = rec.open(bundle)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIsNotNone(rec.record(), "the bundle's executable did not run")


class WaitsForTheApp(unittest.TestCase):
    def test_wait_returns_once_the_app_has_quit(self):
        """open -W is still running while the app waits, and once it has
        returned the app is gone: open itself reaped it (had open ended
        first, the app would be handed to this process, which reaps
        orphans here). The status is 0 however the app ended."""
        # (open's options, how the app ends)
        cases = [
            (["-W"], "exit 0"),
            (["-W", "-n"], "exit 3"),
            (["-nW"], "kill -KILL $$"),
            (["--wait-apps"], "kill -TERM $$"),
        ]
        with reaping_orphans():
            for opts, ending in cases:
                with self.subTest(opts=opts, ending=ending), tempfile.TemporaryDirectory() as tmp, \
                        Recorder(ending) as rec:
                    b = make_bundle(tmp, exe_text=rec.text())
                    p = rec.start_open(*opts, b)
                    lines = rec.record()
                    self.assertIsNotNone(lines, "the bundle's executable did not run")
                    app = int([line for line in lines if line.startswith("sid=")][0].split()[1][4:])
                    self.assertIsNone(p.poll(), "open -W returned while the app still ran")
                    rec.release()
                    _, err = p.communicate(timeout=30)
                    self.assertEqual((p.returncode, err), (0, ""))
                    try:
                        left = os.waitpid(app, os.WNOHANG)
                    except ChildProcessError:
                        left = None
                    self.assertIsNone(left, "open -W returned before the app had quit")


class RefusesBadBundles(unittest.TestCase):
    def test_bad_bundles(self):
        ok_exe = "#!/bin/sh\nexit 0\n"
        plist = "{b}/Contents/Info.plist"
        # (label, bundle maker, expected stderr after "open: <path>: "); the
        # bundle is opened by an unprivileged user.
        cases = [
            ("missing path", lambda t: os.path.join(t, "Nope.app"), "not an application bundle"),
            ("plain file", lambda t: _file(t, "File.app"), "not an application bundle"),
            ("no Contents", lambda t: _dir(t, "Empty.app"), "not an application bundle"),
            ("no Info.plist", lambda t: _no_plist(t), "open " + plist + ": No such file or directory"),
            ("Info.plist unreadable", lambda t: _unreadable_plist(t), "open " + plist + ": Permission denied"),
            ("Info.plist a directory", lambda t: _plist_dir(t), "read " + plist + ": Is a directory"),
            ("Info.plist too large", lambda t: make_bundle(t, plist=b" " * (16 << 20) + b"<plist/>"),
             "read " + plist + ": File too large"),
            ("not a plist", lambda t: make_bundle(t, plist=b"CFBundleExecutable = run\n"),
             "Contents/Info.plist is not a property list"),
            ("no CFBundleExecutable", lambda t: make_bundle(t, plist={"CFBundleName": "x"}),
             "Info.plist has no CFBundleExecutable"),
            ("CFBundleExecutable not a string", lambda t: make_bundle(t, plist={"CFBundleExecutable": 7}),
             "Info.plist has no CFBundleExecutable"),
            ("plist not a dictionary", lambda t: make_bundle(t, plist=["run"]), "Info.plist has no CFBundleExecutable"),
            ("executable outside MacOS", lambda t: make_bundle(t, exe="../../x", exe_text=None),
             'CFBundleExecutable "../../x" is not a file name'),
            ("executable missing", lambda t: make_bundle(t, exe="run"),
             "stat {b}/Contents/MacOS/run: No such file or directory"),
            ("executable without x bit", lambda t: make_bundle(t, exe_text=ok_exe, exe_mode=0o644),
             "Contents/MacOS/run: not executable"),
            ("executable is a directory", lambda t: _exe_dir(t), "Contents/MacOS/run: not executable"),
            ("exec fails", lambda t: make_bundle(t, exe_text="#!/nonexistent/interpreter\n"),
             "cannot start {b}/Contents/MacOS/run: No such file or directory"),
        ]
        for (label, make, want), opts in itertools.product(cases, ([], ["-W"])):
            with self.subTest(label, opts=opts), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o755)
                b = make(tmp)
                r = run_open(*opts, b, unprivileged=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, f"open: {b}: {want.format(b=b)}\n")

    def test_help_and_version_are_asked_for_not_bundles(self):
        """--help starts with its usage line; --version is the one line
        "open VERSION". Both on standard output, status 0."""
        usage = "Usage: open [-W] [-n] BUNDLE [--args ARG...]\n"
        for opt, prefix, whole in (("--help", usage, False),
                                   ("-h", usage, False),
                                   ("--version", f"open {VERSION}\n", True)):
            with self.subTest(opt):
                r = run_open(opt)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                if whole:
                    self.assertEqual(r.stdout, prefix)
                else:
                    self.assertTrue(r.stdout.startswith(prefix), r.stdout)

    def test_usage(self):
        for args in ([], ["a.app", "b.app"], [""], ["-W"], ["-n", ""], ["-x", "a.app"], ["-Wx", "a.app"],
                     ["--wait", "a.app"], ["--", "a.app"], ["a.app", "-W"], ["--args", "x"],
                     ["a.app", "args", "x"], ["--help", "a.app"]):
            with self.subTest(args=args):
                r = run_open(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, "usage: open [-W] [-n] BUNDLE [--args ARG...]\n")


def _file(t, name):
    p = os.path.join(t, name)
    open(p, "w").close()
    return p


def _dir(t, name):
    p = os.path.join(t, name)
    os.mkdir(p)
    return p


def _no_plist(t):
    b = make_bundle(t)
    os.remove(os.path.join(b, "Contents", "Info.plist"))
    return b


def _unreadable_plist(t):
    b = make_bundle(t)
    os.chmod(os.path.join(b, "Contents", "Info.plist"), 0)
    return b


def _plist_dir(t):
    b = make_bundle(t)
    p = os.path.join(b, "Contents", "Info.plist")
    os.remove(p)
    os.mkdir(p)
    return b


def _exe_dir(t):
    b = make_bundle(t)
    os.mkdir(os.path.join(b, "Contents", "MacOS", "run"), 0o755)
    return b


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--open", required=True)
    ap.add_argument("--version", required=True, help="the version --version must print")
    args, rest = ap.parse_known_args()
    OPEN = os.path.abspath(args.open)
    VERSION = args.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
