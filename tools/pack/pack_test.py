#!/usr/bin/env python3
"""End-to-end tests of kestrelbox-pack and of the installed CMake package.

They run on a fresh installation of the build (the pack_install test makes
it): kestrelbox-pack turns tests/fixtures/tree into a launcher, lists it,
fails in each way it can; a small project (testdata/consumer) builds a
launcher through find_package(KestrelBox). Every launcher made is run with a
recording `open` first on PATH and a fresh TMPDIR.

Usage: pack_test.py --prefix P --tree T --manifest M --cxx CXX --version V
           [--cmake CMAKE --generator G --consumer DIR --work DIR] [TestClass ...]
"""

import argparse
import json
import os
import pty
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "payload"))
from launcher_util import Link, expected_tree, mount_tmpfs, read_manifest, tree_of, unmount  # noqa: E402
import records  # noqa: E402

ARGS = None

# As the superuser, permissions stop nothing: the unreadable tree is packed
# as "nobody" through setpriv.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# Records its arguments, then succeeds.
RECORDING_OPEN = """#!{python}
import json, os, sys
with open(os.environ["PACK_TEST_RECORD"], "w") as f:
    json.dump(sys.argv[1:], f)
"""

LISTING_LINE = re.compile(r"([dl-][r-][w-][x-][r-][w-][x-][r-][w-][x-]) +(\d+) +(\d+|-) (.+?)(?: -> (.+))?")
TOTALS_LINE = re.compile(
    r"(\d+) entries \((\d+) directories, (\d+) files(?:, (\d+) links)?\), (\d+) bytes, "
    r"(\d+) encoded characters")


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def unescape(shown):
    """A name as the listing shows it back to the name: control characters
    and the backslash are written as a backslash and three octal digits."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), shown)


def symbols_of(path):
    """What the executable `path` holds of what stripping leaves out: its
    local symbols (nm's lower-case letters: the linker's -x on macOS keeps
    only the global ones) and, on ELF, its symbol table and debug sections
    (readelf -S), as a set of words."""
    held = set()
    out = subprocess.run([ARGS.nm, "-P", path], capture_output=True, text=True, check=True).stdout
    if any(len(f) > 1 and f[1] in "tdb" for f in (line.split() for line in out.splitlines())):
        held.add("local symbols")
    if sys.platform.startswith("linux"):
        sections = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True,
                                  check=True).stdout
        held.update(name for name in re.findall(r"\] (\.symtab|\.debug_\w+) ", sections)
                    if name == ".symtab" or name == ".debug_info")
    return held


# What a launcher built with its symbols holds at least (its debug
# information depends on how the installation's libraries were built).
KEPT = {"local symbols", ".symtab"} if sys.platform.startswith("linux") else {"local symbols"}


def generated_encodings(embed, tree, *args, env=None):
    """Maps each file record's path (relative to "/res") to the length of
    its text, as the generator's listing (--list --json) gives them for
    `tree` with `args`."""
    return {path[len("/res/"):]: r["encoded"]
            for path, r in records.by_path(records.listing(embed, tree, "--root", "res", *args,
                                                           env=env)).items()
            if r["kind"] == "file"}


class Case(unittest.TestCase):
    """A scratch directory per test, and running packs and launchers."""

    pack_bin = property(lambda self: os.path.join(ARGS.prefix, "bin", "kestrelbox-pack"))
    embed_bin = property(lambda self: os.path.join(ARGS.prefix, "bin", "kestrelbox-embed"))

    def setUp(self):
        self.fresh()

    def fresh(self):
        """A new scratch directory with an empty output directory and TMPDIR."""
        self.work = tempfile.mkdtemp(prefix="pack_test.")
        self.addCleanup(self.remove, self.work)
        self.out_dir = self.mkdir("out")
        self.tmpdir = self.mkdir("tmp")

    @staticmethod
    def remove(work):
        for dirpath, dirnames, _ in os.walk(work):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(work, ignore_errors=True)

    def mkdir(self, name, mode=0o755):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        os.chmod(path, mode)
        return path

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if k not in ("CXX", "SOURCE_DATE_EPOCH")}
        e["TMPDIR"] = self.tmpdir
        e.update(extra)
        return {k: v for k, v in e.items() if v is not None}

    def pack(self, *args, env=None, nobody=False, **kw):
        prefix = AS_NOBODY if nobody and os.geteuid() == 0 else []
        return subprocess.run([*prefix, self.pack_bin, *args], capture_output=True, text=True,
                              env=env or self.env(), timeout=300, **kw)

    def run_launcher(self, launcher):
        """Runs `launcher` with umask 0, a recording open and a fresh
        TMPDIR; returns the process, the tree it wrote and open's arguments."""
        bin_dir = self.mkdir("open-bin")
        write_script(os.path.join(bin_dir, "open"), RECORDING_OPEN.format(python=sys.executable))
        tmp = self.mkdir("launch-tmp")
        record = os.path.join(self.work, "open.json")
        proc = subprocess.run([launcher], capture_output=True, text=True, timeout=120,
                              env={"PATH": bin_dir, "TMPDIR": tmp, "PACK_TEST_RECORD": record},
                              preexec_fn=lambda: os.umask(0))
        dirs = os.listdir(tmp)
        self.assertEqual(len(dirs), 1, dirs)
        extracted = os.path.join(tmp, dirs[0])
        argv = None
        if os.path.exists(record):
            with open(record) as f:
                argv = json.load(f)
        shutil.rmtree(bin_dir)
        return proc, extracted, argv

    def run_cached_launcher(self, launcher):
        """Runs the cached `launcher` with umask 022, a recording open, a
        fresh TMPDIR and the cache in the scratch directory; returns the
        process and open's arguments, after checking that TMPDIR was left
        alone."""
        bin_dir = self.mkdir("open-bin")
        write_script(os.path.join(bin_dir, "open"), RECORDING_OPEN.format(python=sys.executable))
        tmp = self.mkdir("cached-launch-tmp")
        if not os.path.isdir(os.path.join(self.work, "cache")):
            self.mkdir("cache", 0o700)
        record = os.path.join(self.work, "open.json")
        proc = subprocess.run([launcher], capture_output=True, text=True, timeout=120,
                              env={"PATH": bin_dir, "TMPDIR": tmp, "PACK_TEST_RECORD": record,
                                   "HOME": self.work,
                                   "XDG_CACHE_HOME": os.path.join(self.work, "cache")},
                              preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(os.listdir(tmp), [])
        with open(record) as f:
            argv = json.load(f)
        shutil.rmtree(bin_dir)
        shutil.rmtree(tmp)
        return proc, argv

    def listed_key(self, *args):
        r = self.pack(ARGS.tree, "--list", "--cache", *args)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        last = r.stdout.splitlines()[-1]
        self.assertRegex(last, "^cache key [0-9a-f]{64}$")
        return last.split()[-1]

    def assert_carries_fixture(self, launcher):
        proc, extracted, argv = self.run_launcher(launcher)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(argv, [os.path.join(extracted, "App.app")])
        want = expected_tree(ARGS.tree, ARGS.manifest)
        self.assertEqual(tree_of(extracted), want)


class PackTest(Case):
    def test_launcher_writes_the_tree_and_opens_the_bundle(self):
        # No CXX: the compiler is the c++ found on PATH (here the build's).
        bin_dir = self.mkdir("cxx-bin")
        used = os.path.join(self.work, "c++ used")
        write_script(os.path.join(bin_dir, "c++"),
                     '#!/bin/sh\ntouch "%s"\nexec "%s" "$@"\n' % (used, ARGS.cxx))
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(ARGS.tree, "-o", out,
                      env=self.env(PATH=bin_dir + os.pathsep + os.environ["PATH"]))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertTrue(os.path.exists(used), "c++ on PATH not used")
        self.assertEqual(os.listdir(self.out_dir), ["launcher"])
        self.assertEqual(os.listdir(self.tmpdir), [], "scratch files left behind")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o755)
        self.assert_carries_fixture(out)

    def test_symbols_are_left_out_unless_kept(self):
        """Linked without symbols and debug information by default, with
        them given --keep-symbols; either way the launcher works."""
        for args, stripped in (([], True), (["--keep-symbols"], False)):
            with self.subTest(args=args):
                out = os.path.join(self.out_dir, "launcher" + "".join(args))
                r = self.pack(ARGS.tree, "-o", out, *args, env=self.env(CXX=ARGS.cxx))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                held = symbols_of(out)
                if stripped:
                    self.assertEqual(held, set())
                else:
                    self.assertLessEqual(KEPT, held)
                self.assert_carries_fixture(out)
                self.remove_run_dirs()

    def test_cxx_may_hold_a_command_with_arguments(self):
        """CXX is cut into words at blanks, without a shell: a wrapper
        (as ccache) with the compiler as its first argument, a compiler
        with options of its own. Every compiler step starts with them."""
        wrapper = os.path.join(self.work, "wrapcc")
        calls = os.path.join(self.work, "calls")
        write_script(wrapper, '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "$@"\n' % calls)
        # (CXX, the words every step begins with after the wrapper)
        cases = [
            (f"{wrapper} {ARGS.cxx}", [ARGS.cxx]),
            (f" \t{wrapper}\t{ARGS.cxx}  -O1  -DKB_TEST=1 ", [ARGS.cxx, "-O1", "-DKB_TEST=1"]),
            # No shell: nothing is expanded.
            (f"{wrapper} {ARGS.cxx} -DKB_HOME=$HOME", [ARGS.cxx, "-DKB_HOME=$HOME"]),
        ]
        for cxx, want in cases:
            with self.subTest(cxx=cxx):
                if os.path.exists(calls):
                    os.unlink(calls)
                out = os.path.join(self.out_dir, "launcher")
                r = self.pack(ARGS.tree, "-o", out, env=self.env(CXX=cxx))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                with open(calls) as f:
                    steps = f.read().splitlines()
                self.assertEqual(len(steps), 2, steps)  # compiling, linking
                for step in steps:
                    self.assertEqual(step.split(" ")[:len(want)], want, step)
                self.assert_carries_fixture(out)
                self.remove_run_dirs()

    def remove_run_dirs(self):
        """Takes away what run_launcher made, for another run."""
        shutil.rmtree(os.path.join(self.work, "launch-tmp"))
        os.unlink(os.path.join(self.work, "open.json"))

    def test_cached_launcher_keeps_its_tree_in_the_cache(self):
        # Named after OUTPUT unless --cache-name says otherwise; the key is
        # the one --list --cache shows; the tree lands with its records'
        # modes whatever the umask, and the next start finds it there.
        key = self.listed_key()
        for name, extra in (("My Launcher", []), ("Other", ["--cache-name", "Other"])):
            with self.subTest(name):
                out = os.path.join(self.out_dir, "My Launcher")
                r = self.pack(ARGS.tree, "-o", out, "--cache", *extra)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                tree = os.path.join(self.work, "cache", "kestrelbox", name, key)
                for _ in range(2):
                    proc, argv = self.run_cached_launcher(out)
                    self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
                    self.assertEqual(argv, [os.path.join(tree, "App.app")])
                    self.assertEqual(tree_of(tree), expected_tree(ARGS.tree, ARGS.manifest))
        r = self.pack(ARGS.tree, "-o", os.path.join(self.out_dir, "x"), "--cache-name", "y")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "kestrelbox-pack: --cache-name is for --cache (see --help)\n"))
        r = self.pack(ARGS.tree, "-o", os.path.join(self.out_dir, "x"), "--cache",
                      "--cache-name", "..")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, "^kestrelbox-pack: kestrelbox-embed: cache name: \\.\\.: "
                                   "must be one plain path component")
        self.assertEqual(sorted(os.listdir(self.out_dir)), ["My Launcher"])

    def test_a_tree_of_several_parts(self):
        """A tree too large for the generated source alone: its parts are
        compiled and linked with it, and removed with the other scratch
        files."""
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree, symlinks=True)
        with open(os.path.join(tree, "Shared", "zeros"), "wb") as f:
            f.truncate(30 << 20)
        gen = self.mkdir("gen")
        subprocess.run([self.embed_bin, tree, "-o", os.path.join(gen, "g.cc")], check=True,
                       env=self.env())
        self.assertGreater(len(os.listdir(gen)), 1, "no parts: the tree is too small for the test")
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", out, env=self.env(CXX=ARGS.cxx))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(os.listdir(self.tmpdir), [], "scratch files left behind")
        proc, extracted, argv = self.run_launcher(out)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(tree_of(extracted), expected_tree(tree, ARGS.manifest))

    def test_generator_warnings_are_passed_on(self):
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree)
        tool = os.path.join(tree, "App.app", "Contents", "MacOS", "run.sh")
        os.chmod(tool, 0o4755)
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(tree, "-o", out, env=self.env(CXX=ARGS.cxx))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.assertEqual(r.stderr, "kestrelbox-embed: warning: %s: the setuid bit is dropped "
                                   "(the launcher writes permission bits only)\n" % tool)
        self.assertTrue(os.path.exists(out))

    def test_copy_outside_links_carries_what_they_lead_to(self):
        """--copy-outside-links: an absolute link's file and a directory out
        of the tree land in the links' places, the directory's link that
        stays in it as a link, the one that leads out of it as the file it
        leads to."""
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree, symlinks=True)
        outside = os.path.join(self.work, "outside")
        os.makedirs(os.path.join(outside, "lib"))
        write_script(os.path.join(outside, "tool"), "#!/bin/sh\n")
        os.chmod(os.path.join(outside, "tool"), 0o750)
        with open(os.path.join(outside, "lib", "libz.so.1"), "wb") as f:
            f.write(b"\x7fELF")
        os.symlink("libz.so.1", os.path.join(outside, "lib", "libz.so"))
        os.symlink("../tool", os.path.join(outside, "lib", "tool"))
        os.symlink(os.path.join(outside, "tool"), os.path.join(tree, "Shared", "tool"))
        os.symlink("../../outside/lib", os.path.join(tree, "Shared", "lib"))
        want = expected_tree(tree, ARGS.manifest)
        tool = (False, 0o750, b"#!/bin/sh\n")
        want.update({"Shared/tool": tool, "Shared/lib": (True, 0o755, None),
                     "Shared/lib/libz.so.1": (False, 0o644, b"\x7fELF"),
                     "Shared/lib/libz.so": (False, None, Link("libz.so.1")),
                     "Shared/lib/tool": tool})
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", out, env=self.env(CXX=ARGS.cxx))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 2, r.stderr)
        r = self.pack(tree, "--manifest", ARGS.manifest, "--copy-outside-links", "-o", out,
                      env=self.env(CXX=ARGS.cxx))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        proc, extracted, _ = self.run_launcher(out)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(tree_of(extracted), want)

    def test_same_tree_compiler_and_epoch_give_the_same_bytes(self):
        def pack(name, epoch):
            out = os.path.join(self.out_dir, name)
            tmp = self.mkdir("tmp-" + name)  # another scratch path each time
            r = self.pack(ARGS.tree, "-o", out,
                          env=self.env(CXX=ARGS.cxx, TMPDIR=tmp, SOURCE_DATE_EPOCH=epoch))
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            with open(out, "rb") as f:
                return f.read()

        first = pack("first", "1542269427")
        self.assertEqual(pack("second", "1542269427"), first)
        # The comparison sees the payload: another time gives other bytes.
        self.assertNotEqual(pack("third", "1542269428"), first)

    def test_progress_is_drawn_on_a_terminal_only(self):
        # Quiet when standard error is not a terminal is checked above; here
        # it is one.
        out = os.path.join(self.out_dir, "launcher")
        master, slave = pty.openpty()
        drawn = []
        reader = threading.Thread(target=self.drain, args=(master, drawn))
        reader.start()
        try:
            r = subprocess.run([self.pack_bin, ARGS.tree, "-o", out], stdout=subprocess.PIPE,
                               stderr=slave, env=self.env(CXX=ARGS.cxx), timeout=300)
        finally:
            os.close(slave)
            reader.join()
            os.close(master)
        text = b"".join(drawn).decode()
        self.assertEqual(r.returncode, 0, text)
        for step in ("1/3 generating", "2/3 compiling", "3/3 linking", " 66% "):
            self.assertIn(step, text)
        # The line is erased at the end: nothing is left on the screen.
        self.assertTrue(text.endswith("\r\033[K"), repr(text[-40:]))
        self.assertTrue(os.path.exists(out))

    @staticmethod
    def drain(fd, into):
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal closed
                return
            if not chunk:
                return
            into.append(chunk)


class ListTest(Case):
    def listing(self, *args):
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(ARGS.tree, "--list", "-o", out, *args)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(os.listdir(self.out_dir), [], "--list wrote something")
        self.assertEqual(os.listdir(self.tmpdir), [], "--list wrote something")
        lines = r.stdout.splitlines()
        entries = {}
        for line in lines[:-1]:
            m = LISTING_LINE.fullmatch(line)
            self.assertIsNotNone(m, line)
            entries[unescape(m.group(4))] = (m.group(1), int(m.group(2)), m.group(3),
                                             m.group(5) and unescape(m.group(5)))
        totals = TOTALS_LINE.fullmatch(lines[-1])
        self.assertIsNotNone(totals, lines[-1])
        return entries, [int(g or 0) for g in totals.groups()]

    @staticmethod
    def mode_string(is_dir, mode):
        bits = "".join(c if mode & (0o400 >> i) else "-" for i, c in enumerate("rwxrwxrwx"))
        return ("d" if is_dir else "-") + bits

    def test_lists_every_entry_with_its_mode_size_and_the_totals(self):
        entries, (count, dirs, files, links, total_bytes, total_chars) = self.listing()
        want = expected_tree(ARGS.tree, ARGS.manifest)
        self.assertEqual(set(entries), set(want) | {"."})
        self.assertEqual(entries["."][0], self.mode_string(True, read_manifest(ARGS.manifest)["."][0]))
        for rel, (is_dir, mode, data) in want.items():
            shown, size, encoded, target = entries[rel]
            if isinstance(data, Link):
                self.assertEqual((shown, size, encoded, target),
                                 ("lrwxrwxrwx", len(os.fsencode(data)), "-", data), rel)
                continue
            self.assertEqual(shown, self.mode_string(is_dir, mode), rel)
            self.assertIsNone(target, rel)
            if is_dir:
                children = len(os.listdir(os.path.join(ARGS.tree, rel)))
                self.assertEqual((size, encoded), (64 + 32 * children, "-"), rel)
            else:
                self.assertEqual(size, len(data), rel)
        n_dirs = 1 + sum(1 for v in want.values() if v[0])
        n_links = sum(1 for v in want.values() if isinstance(v[2], Link))
        self.assertEqual([count, dirs, files, links],
                         [len(want) + 1, n_dirs, len(want) + 1 - n_dirs - n_links, n_links])
        self.assertEqual(total_bytes, sum(len(v[2]) for v in want.values()
                                          if not v[0] and not isinstance(v[2], Link)))
        self.assertEqual(total_chars, sum(int(e[2]) for e in entries.values() if e[2] != "-"))

    def test_encoded_sizes_are_those_of_the_generated_records(self):
        for level in (None, "0", "12"):
            with self.subTest(level=level):
                level_args = ["--level", level] if level else []
                entries, _ = self.listing(*level_args)
                generated = generated_encodings(self.embed_bin, ARGS.tree, *level_args,
                                                env=self.env())
                self.assertEqual(len(generated), sum(1 for _, _, data in tree_of(ARGS.tree).values()
                                                     if isinstance(data, bytes)))
                listed = {rel: int(e[2]) for rel, e in entries.items() if e[2] != "-"}
                self.assertEqual(listed, generated)

    def test_help_names_every_option_and_each_is_accepted(self):
        """The options --help lists are exactly those the command takes
        (--output and --list: every test here; --cache and --cache-name:
        test_cached_launcher_keeps_its_tree_in_the_cache; --keep-symbols:
        test_symbols_are_left_out_unless_kept); a listing with the others
        succeeds."""
        r = self.pack("--help")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        listed = set(re.findall(r"^  (?:-\w,)?(--[\w-]+)", r.stdout, re.M)) - {"--help", "--version"}
        values = {"--manifest": ARGS.manifest, "--level": "1", "--launch": "open"}
        self.assertEqual(listed, set(values) | {"--output", "--list", "--cache", "--cache-name",
                                                "--clean", "--keep-symbols", "--keep-times",
                                                "--copy-outside-links"})
        self.listing(*[a for opt, value in values.items() for a in (opt, value)],
                     "--copy-outside-links")

    def test_launch_settings_are_passed_to_the_generator(self):
        """--launch, --clean and --keep-times reach the generator (the
        launchers' behaviour with --keep-times: tests/keep_times_e2e.py): the listing ends with
        the settings (the executable read from the tree's Info.plist), and
        a launcher built with them links."""
        for args, line in ((["--launch", "wait"], "launch wait"),
                           (["--launch", "exec", "--clean"], "launch exec, executable run.sh, clean"),
                           (["--keep-times"], "launch open, keep times")):
            with self.subTest(args=args):
                r = self.pack(ARGS.tree, "--list", *args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout.splitlines()[-1], line)
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(ARGS.tree, "-o", out, "--launch", "exec", "--clean")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(os.access(out, os.X_OK))
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_manifest_option_replaces_the_one_beside_the_tree(self):
        manifest = os.path.join(self.work, "other.manifest")
        with open(manifest, "w") as f:
            f.write("0711 - - App.app/Contents/MacOS/run.sh\n0750 - 4096 Private\n")
        entries, _ = self.listing("--manifest", manifest)
        self.assertEqual(entries["App.app/Contents/MacOS/run.sh"][0], "-rwx--x--x")
        self.assertEqual(entries["Private"][:2], ("drwxr-x---", 4096))
        # Not the default manifest's 0400: the file's own mode.
        self.assertEqual(entries["Private/key"][0], "-rw-r--r--")


class FailureTest(Case):
    """Each failure: status 1, one line on standard error (one per fault of
    a tree the generator refuses), OUTPUT absent (or as it was), no scratch
    files but a failed compiler step's log."""

    def copy_tree(self):
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree)
        return tree

    def missing_compiler(self):
        return [ARGS.tree], {"CXX": "/nonexistent"}, False, \
            r"kestrelbox-pack: compiler not found: /nonexistent \(set CXX to a C\+\+ compiler\)"

    def missing_compiler_with_arguments(self):
        return [ARGS.tree], {"CXX": " /nonexistent/ccache  g++ -O1"}, False, \
            r"kestrelbox-pack: compiler not found: /nonexistent/ccache \(set CXX to a C\+\+ compiler\)"

    def blank_cxx_is_no_cxx(self):
        return [ARGS.tree], {"CXX": " \t ", "PATH": self.mkdir("empty-bin")}, False, \
            r"kestrelbox-pack: compiler not found: c\+\+ \(set CXX to a C\+\+ compiler\)"

    def no_compiler_on_path(self):
        return [ARGS.tree], {"PATH": self.mkdir("empty-bin")}, False, \
            r"kestrelbox-pack: compiler not found: c\+\+ \(set CXX to a C\+\+ compiler\)"

    def unreadable_tree(self):
        tree = self.copy_tree()
        os.chmod(os.path.join(tree, "Private"), 0)
        for d in (self.work, self.out_dir):
            os.chmod(d, 0o777)
        os.chmod(self.tmpdir, 0o1777)
        private = re.escape(os.path.join(tree, "Private"))
        return [tree], {}, True, \
            r"kestrelbox-pack: kestrelbox-embed: [a-z ]+:? %s: Permission denied" % private

    def refused_tree(self):
        tree = self.copy_tree()
        fifo = os.path.join(tree, "Shared", "pipe")
        os.mkfifo(fifo)
        return [tree], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: unsupported file type: %s: FIFO.*" % re.escape(fifo)

    def tree_refused_twice(self):
        tree = self.copy_tree()
        fifo = os.path.join(tree, "Shared", "pipe")
        os.mkfifo(fifo)
        os.symlink("/etc", os.path.join(tree, "Shared", "etc"))
        return [tree], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: unsupported file type: %s: FIFO.*\n" \
            r"kestrelbox-pack: kestrelbox-embed: symbolic link %s/Shared/etc: target \"/etc\" is " \
            r"absolute" % (re.escape(fifo), re.escape(tree))

    def compiler_fails(self):
        cxx = os.path.join(self.work, "failing-c++")
        write_script(cxx, "#!/bin/sh\necho 'payload.cc:1: internal compiler error' >&2\nexit 4\n")
        return [ARGS.tree], {"CXX": cxx}, False, \
            r"kestrelbox-pack: compiling failed \(exit status 4\), log kept in (\S+)"

    def linker_fails(self):
        cxx = os.path.join(self.work, "compile-only-c++")
        write_script(cxx, "#!/bin/sh\n"
                          "for a; do [ \"$a\" = -c ] && exec '%s' \"$@\"; done\n"
                          "echo 'ld: cannot find -lsomething' >&2\nexit 1\n" % ARGS.cxx)
        return [ARGS.tree], {"CXX": cxx}, False, \
            r"kestrelbox-pack: linking failed \(exit status 1\), log kept in (\S+)"

    def no_bundle(self):
        tree = self.copy_tree()
        shutil.rmtree(os.path.join(tree, "App.app"))
        return [tree], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: missing directory: %s/App.app: the launcher needs " \
            r"the directory App.app at the tree's root" % re.escape(tree)

    def bundle_a_link(self):
        tree = self.copy_tree()
        os.rename(os.path.join(tree, "App.app"), os.path.join(tree, "Real.app"))
        os.symlink("Real.app", os.path.join(tree, "App.app"))
        return [tree], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: symbolic link: %s/App.app -> Real.app: the launcher " \
            r"needs the directory App.app itself at the tree's root, not a link" % re.escape(tree)

    def unknown_launch_mode(self):
        return [ARGS.tree, "--launch", "exe"], {}, False, \
            r"kestrelbox-pack: --launch: exe is not open, wait or exec \(see --help\)"

    def clean_with_open(self):
        # Refused before the tree is read: there is none.
        return [os.path.join(self.work, "no-such-tree"), "--clean"], {}, False, \
            r"kestrelbox-pack: --clean needs --launch wait or exec"

    def clean_with_the_cache(self):
        return [ARGS.tree, "--launch", "wait", "--clean", "--cache"], {}, False, \
            r"kestrelbox-pack: --clean cannot be used with --cache"

    def exec_without_an_executable(self):
        # Without the manifest beside the fixture, run.sh has the mode git
        # gives it, 0644.
        tree = self.copy_tree()
        os.chmod(os.path.join(tree, "App.app/Contents/MacOS/run.sh"), 0o644)
        return [tree, "--launch", "exec"], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: %s/App.app/Contents/MacOS/run.sh: not executable " \
            r"by its owner \(mode 0644\)" % re.escape(tree)

    def missing_tree(self):
        tree = os.path.join(self.work, "no-such-tree")
        return [tree], {}, False, \
            r"kestrelbox-pack: kestrelbox-embed: stat %s: No such file or directory" % re.escape(tree)

    def test_each_failure_is_named_and_leaves_no_output(self):
        cases = [self.missing_compiler, self.missing_compiler_with_arguments, self.blank_cxx_is_no_cxx,
                 self.no_compiler_on_path, self.unreadable_tree,
                 self.refused_tree, self.tree_refused_twice, self.compiler_fails, self.linker_fails,
                 self.missing_tree, self.no_bundle, self.bundle_a_link, self.unknown_launch_mode,
                 self.clean_with_open, self.clean_with_the_cache, self.exec_without_an_executable]
        for case in cases:
            for existing in (False, True):
                with self.subTest(case.__name__, existing_output=existing):
                    self.fresh()
                    args, env, nobody, want = case()
                    out = os.path.join(self.out_dir, "launcher")
                    if existing:
                        with open(out, "w") as f:
                            f.write("the previous launcher")
                    r = self.pack(*args, "-o", out, env=self.env(**env), nobody=nobody)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stdout, "")
                    m = re.fullmatch(want + "\n", r.stderr)
                    self.assertIsNotNone(m, r.stderr)
                    self.assertEqual(os.listdir(self.out_dir), ["launcher"] if existing else [])
                    if existing:
                        with open(out) as f:
                            self.assertEqual(f.read(), "the previous launcher")
                    self.assert_scratch_gone(m.group(1) if m.groups() else None)

    def assert_scratch_gone(self, kept_log):
        left = [os.path.join(d, f) for d, _, fs in os.walk(self.tmpdir) for f in fs]
        if kept_log is None:
            self.assertEqual(left, [])
            self.assertEqual(os.listdir(self.tmpdir), [])
            return
        # Only the log stays, and it holds what the compiler said.
        self.assertEqual(left, [kept_log])
        with open(kept_log) as f:
            self.assertRegex(f.read(), "internal compiler error|cannot find -lsomething")

    def test_missing_output_option(self):
        r = self.pack(ARGS.tree)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "kestrelbox-pack: --output is required (see --help)\n"))


class ConsumerTest(Case):
    def test_find_package_builds_a_working_launcher(self):
        shutil.rmtree(ARGS.work, ignore_errors=True)
        configure = subprocess.run(
            [ARGS.cmake, "-S", ARGS.consumer, "-B", ARGS.work, "-G", ARGS.generator,
             "-DCMAKE_PREFIX_PATH=" + ARGS.prefix, "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
             "-DTREE=" + ARGS.tree, "-DMANIFEST=" + ARGS.manifest, "-DCACHED=ON", "-DSYMBOLS=ON",
             "-DTIMED=ON"],
            capture_output=True, text=True, env=self.env())
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        build = subprocess.run([ARGS.cmake, "--build", ARGS.work], capture_output=True,
                               text=True, env=self.env())
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        # The installed generator made the payload, not one of the build tree.
        with open(os.path.join(ARGS.work, "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertRegex(cache, "KestrelBox_DIR:PATH=%s/" % re.escape(ARGS.prefix))
        self.assert_carries_fixture(os.path.join(ARGS.work, "MyLauncher"))
        # Linked without symbols and debug information unless KEEP_SYMBOLS.
        self.assertEqual(symbols_of(os.path.join(ARGS.work, "MyLauncher")), set())
        self.assertLessEqual(KEPT, symbols_of(os.path.join(ARGS.work, "MyLauncherWithSymbols")))
        # KEEP_TIMES: every entry but the top has the tree's time (the
        # manifest names none).
        shutil.rmtree(os.path.join(self.work, "launch-tmp"))  # MyLauncher's
        proc, extracted, _ = self.run_launcher(os.path.join(ARGS.work, "MyLauncherWithTimes"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        times = lambda top: {rel: int(os.lstat(os.path.join(top, rel)).st_mtime)
                             for rel in tree_of(top)}
        self.assertEqual(times(extracted), times(ARGS.tree))
        # kestrelbox_add_launcher(... CACHE): the tree in the cache, under
        # the launcher's name.
        proc, argv = self.run_cached_launcher(os.path.join(ARGS.work, "MyCachedLauncher"))
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        tree = os.path.join(self.work, "cache", "kestrelbox", "MyCachedLauncher",
                            self.listed_key())
        self.assertEqual(argv, [os.path.join(tree, "App.app")])
        self.assertEqual(tree_of(tree), expected_tree(ARGS.tree, ARGS.manifest))


class ConsumerNamesTest(Case):
    """A launcher built through find_package(KestrelBox) from a tree whose
    names hold what CMake lists, shells and depfiles treat specially, and a
    link out of it carried (COPY_OUTSIDE_LINKS): the launcher carries them,
    and each change to the tree or to what the link carries, a change of
    mode alone included (and only a change), makes the build run the
    generator again."""

    ODD = ["semi;colon", 'dq"uote', "dol$lar", "back\\slash", "sq'uote", "sp ace", "new\nline",
           "hash#", "tab\tand|pipe&*?"]

    def build(self, build_dir):
        r = subprocess.run([ARGS.cmake, "--build", build_dir], capture_output=True, text=True,
                           env=self.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return "Embedding " in r.stdout

    def test_any_name_is_carried_and_every_change_regenerates(self):
        tree = os.path.join(self.work, "tree")
        write_file = lambda rel, data: self.write(os.path.join(tree, rel), data)
        write_file("App.app/Contents/Info.plist", b"<plist/>\n")
        for name in self.ODD:
            write_file(name, name.encode())
            write_file(os.path.join("dir " + name.replace("\n", "_"), name), b"below " + name.encode())
        outside = os.path.join(self.work, "outside")
        self.write(os.path.join(outside, "car;ried"), b"carried")
        os.symlink("../outside", os.path.join(tree, "out link"))
        build_dir = os.path.join(self.work, "build")
        configure = subprocess.run(
            [ARGS.cmake, "-S", ARGS.consumer, "-B", build_dir, "-G", ARGS.generator,
             "-DCMAKE_PREFIX_PATH=" + ARGS.prefix, "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
             "-DTREE=" + tree, "-DCOPY_OUTSIDE_LINKS=ON"],
            capture_output=True, text=True, env=self.env())
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        self.assertTrue(self.build(build_dir), "first build did not generate")
        self.assertFalse(self.build(build_dir), "generated again with nothing changed")

        def change(rel):
            return lambda: write_file(rel, b"changed " + rel.encode())

        def remove(rel):
            return lambda: os.unlink(os.path.join(tree, rel))

        def chmod(rel, mode):
            return lambda: os.chmod(os.path.join(tree, rel), mode)

        steps = [
            ("change a file with ;", change("semi;colon")),
            ("change a file with a line break", change("new\nline")),
            ("change a file below a directory with a quote", change("dir sq'uote/sq'uote")),
            ("change a file with a backslash", change("back\\slash")),
            ("add a file with $", change("dol$lar and more")),
            ("add a file in a directory with \"", change('dir dq"uote/new \'one\'')),
            ("remove a file with \"", remove('dq"uote')),
            ("remove a file with a blank", remove("dir sp ace/sp ace")),
            ("remove a file with a line break", remove("new\nline")),
            # A mode alone: no time the build tool compares changes.
            ("make a file with ; executable", chmod("semi;colon", 0o755)),
            ("make a directory with a blank private", chmod("dir sp ace", 0o700)),
            ("the tree's root", chmod(".", 0o750)),
            ("change a file a link out of the tree carries",
             lambda: self.write(os.path.join(outside, "car;ried"), b"changed")),
            ("add a file where a link out of the tree leads",
             lambda: self.write(os.path.join(outside, "new"), b"new")),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                self.assertTrue(self.build(build_dir), "not generated again")
                self.assertFalse(self.build(build_dir), "generated again with nothing changed")

        proc, extracted, argv = self.run_launcher(os.path.join(build_dir, "MyLauncher"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(argv, [os.path.join(extracted, "App.app")])
        want = tree_of(tree)
        want["out link"] = (True, stat.S_IMODE(os.stat(outside).st_mode), None)
        want.update({os.path.join("out link", rel): entry for rel, entry in tree_of(outside).items()})
        self.assertEqual(tree_of(extracted), want)

    @staticmethod
    def write(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class ConventionsTest(Case):
    """The installed tools' --version and --help, and the documents their
    help names, which the installation must hold."""

    def run_tool(self, tool, *args):
        return subprocess.run([os.path.join(ARGS.prefix, "bin", tool), *args],
                              capture_output=True, text=True, timeout=60)

    def test_version_help_and_the_documents_help_names(self):
        for tool in ("kestrelbox-embed", "kestrelbox-pack"):
            with self.subTest(tool):
                r = self.run_tool(tool, "--version")
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, f"{tool} {ARGS.version}\n", ""))
                r = self.run_tool(tool, "--help")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith(f"Usage: {tool} "), r.stdout[:200])
                # CLI11 wraps no text: a document's name stays on one line.
                named = re.findall(r"([\w./-]*doc/[\w./-]*\w)", r.stdout)
                # Both name the cache's document, at least.
                self.assertIn("share/doc/kestrelbox/cache.md", named)
                for doc in named:
                    self.assertTrue(doc.startswith("share/doc/kestrelbox/"), doc)
                    self.assertTrue(os.path.isfile(os.path.join(ARGS.prefix, doc)), doc)


def user_attrs(root):
    """The user. extended attributes of every entry below `root`, links not
    followed: {rel: {name: value}}, entries without any left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            attrs = {n: os.getxattr(full, n, follow_symlinks=False)
                     for n in os.listxattr(full, follow_symlinks=False) if n.startswith("user.")}
            if attrs:
                out[os.path.relpath(full, root)] = attrs
    return out


class LinksAndAttributesTest(Case):
    """A tree of several names of one file (hard links), and one with
    extended attributes, packed and extracted, into TMPDIR and into the
    cache: each name is the one file, with its bytes and mode, as the
    manifest gives it for the first name; each entry has its attributes,
    values of any bytes whole. A change to either in the cache is damage,
    which the next start repairs."""

    # Later names of the fixture's Info.plist and data.bin (mode 0600 in the
    # manifest, which gives the later names no line), one in a directory that
    # denies its owner writing.
    LATER = {
        "Shared/Info.plist": "App.app/Contents/Info.plist",
        "App.app/Contents/Resources/Info copy.plist": "App.app/Contents/Info.plist",
        "Shared/data.bin": "App.app/Contents/Resources/data.bin",
    }

    def linked_tree(self):
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree, symlinks=True)
        for later, first in self.LATER.items():
            os.link(os.path.join(tree, first), os.path.join(tree, later))
        want = expected_tree(tree, ARGS.manifest)
        for later, first in self.LATER.items():
            want[later] = want[first]
        return tree, want

    def assert_one_file_per_name(self, extracted):
        for later, first in self.LATER.items():
            self.assertTrue(os.path.samestat(os.lstat(os.path.join(extracted, later)),
                                             os.lstat(os.path.join(extracted, first))),
                            "%s is not %s" % (later, first))
        # Every other file is a file of its own.
        inodes = [os.lstat(os.path.join(d, n)).st_ino for d, _, names in os.walk(extracted)
                  for n in names if os.path.isfile(os.path.join(d, n))]
        self.assertEqual(len(inodes) - len(set(inodes)), len(self.LATER))

    def test_hard_links_land_as_one_file_in_tmpdir_and_in_the_cache(self):
        tree, want = self.linked_tree()
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        proc, extracted, _ = self.run_launcher(out)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(tree_of(extracted), want)
        self.assert_one_file_per_name(extracted)

        cached = os.path.join(self.out_dir, "cached")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", cached, "--cache")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        names = os.path.join(self.work, "cache", "kestrelbox", "cached")
        for start in ("first", "warm"):
            with self.subTest(start):
                proc, _ = self.run_cached_launcher(cached)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
                [key] = os.listdir(names)
                self.assertEqual(tree_of(os.path.join(names, key)), want)
                self.assert_one_file_per_name(os.path.join(names, key))
        # A later name made a copy of its own is damage, which a start repairs.
        key_dir = os.path.join(names, key)
        copy = os.path.join(key_dir, "Shared", "Info.plist")
        with open(copy, "rb") as f:
            data = f.read()
        os.remove(copy)
        with open(copy, "wb") as f:
            f.write(data)
        os.chmod(copy, 0o644)
        proc, _ = self.run_cached_launcher(cached)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(proc.stderr, r"^\S+ \S+ Repairing the cached tree %s, Shared/Info\.plist: "
                                      r"not the same file as App\.app/Contents/Info\.plist\n$"
                         % re.escape(key_dir))
        self.assertEqual(tree_of(key_dir), want)
        self.assert_one_file_per_name(key_dir)

    def on_tmpfs(self):
        """Moves the scratch directory onto a tmpfs of the test's own (ext4
        takes about 4 KB of attributes an inode), or skips, saying why."""
        fs = self.mkdir("fs")
        why = mount_tmpfs(fs, "size=64m,mode=755")
        if why:
            self.skipTest("no tmpfs can be mounted here (%s)" % why)
        self.addCleanup(unmount, fs)
        probe = os.path.join(fs, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.probe", bytes(64 << 10))
        except OSError as e:
            self.skipTest("this kernel's tmpfs takes no user. attribute of 64 KiB (%s)" % e)
        os.remove(probe)
        self.work = fs
        self.out_dir = self.mkdir("out")
        self.tmpdir = self.mkdir("tmp")

    def test_attributes_land_in_tmpdir_and_in_the_cache(self):
        self.on_tmpfs()
        tree = os.path.join(self.work, "tree")
        shutil.copytree(ARGS.tree, tree, symlinks=True)
        want = {
            "App.app": {"user.dir": b"d"},
            "App.app/Contents/Info.plist": {"user.bin": bytes(range(256)), "user.empty": b"",
                                            "user.big": os.urandom(64 << 10)},
            "App.app/Contents/Resources/data.bin": {"user.x": b"\0x"},
            "Shared": {"user.s": b"s"},
        }
        for rel, attrs in want.items():
            for n, v in attrs.items():
                os.setxattr(os.path.join(tree, rel), n, v)
        os.setxattr(os.path.join(tree, "profile settings"), "trusted.t", b"t")
        out = os.path.join(self.out_dir, "launcher")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", out)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertEqual(r.stderr, "kestrelbox-embed: warning: extended attribute trusted.t dropped "
                                   "from 1 entry (only user. attributes are carried from Linux)\n")
        proc, extracted, _ = self.run_launcher(out)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(tree_of(extracted), expected_tree(tree, ARGS.manifest))
        self.assertEqual(user_attrs(extracted), want)

        cached = os.path.join(self.out_dir, "cached")
        r = self.pack(tree, "--manifest", ARGS.manifest, "-o", cached, "--cache")
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        names = os.path.join(self.work, "cache", "kestrelbox", "cached")
        for start in ("first", "warm"):
            with self.subTest(start):
                proc, _ = self.run_cached_launcher(cached)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
                [key] = os.listdir(names)
                self.assertEqual(user_attrs(os.path.join(names, key)), want)
        key_dir = os.path.join(names, key)
        os.removexattr(os.path.join(key_dir, "App.app/Contents/Resources/data.bin"), "user.x")
        proc, _ = self.run_cached_launcher(cached)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(proc.stderr, r"^\S+ \S+ Repairing the cached tree %s, App\.app/Contents/"
                                      r"Resources/data\.bin: extended attribute user\.x missing\n$"
                         % re.escape(key_dir))
        self.assertEqual(user_attrs(key_dir), want)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for opt in ("--prefix", "--tree", "--manifest", "--cxx", "--version"):
        parser.add_argument(opt, required=True)
    parser.add_argument("--nm", default="nm")
    for opt in ("--cmake", "--generator", "--consumer", "--work"):
        parser.add_argument(opt)
    ARGS, rest = parser.parse_known_args()
    ARGS.prefix = os.path.abspath(ARGS.prefix)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
