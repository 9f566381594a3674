#!/usr/bin/env python3
"""Checks that launchers load no library beyond the system's C runtime.

A self-unpacking launcher is the one program its user cannot be asked to
install anything for: every library it names must come with the system.

    dependencies.py [--cxx-runtime] LAUNCHER...
    dependencies.py [--cxx-runtime] --pack KESTRELBOX-PACK --tree TREE

Each LAUNCHER's dynamic dependencies (readelf -d on Linux, otool -L on
macOS) must be on the allow-list: on Linux the C library, libm, libpthread,
libdl, librt and the loader; on macOS libSystem and libc++. --cxx-runtime
also allows the shared C++ runtime, for builds that do not link it in (clang
on Linux, the sanitizers). With --pack, the launcher checked is the one
KESTRELBOX-PACK makes from TREE. Exit status 1, with one line per library
not allowed, when any is found.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

LINUX = [r"libc\.so\.\d+", r"libm\.so\.\d+", r"libpthread\.so\.\d+", r"libdl\.so\.\d+",
         r"librt\.so\.\d+", r"ld-linux[-\w]*\.so\.\d+"]
LINUX_CXX = [r"libstdc\+\+\.so\.\d+", r"libgcc_s\.so\.\d+", r"libc\+\+\.so\.\d+",
             r"libc\+\+abi\.so\.\d+"]
MACOS = [r"/usr/lib/libSystem\.B\.dylib", r"/usr/lib/libc\+\+\.1\.dylib"]


def needed(path):
    """The libraries `path` names for the dynamic loader."""
    if sys.platform == "darwin":
        out = subprocess.run(["otool", "-L", path], capture_output=True, text=True, check=True)
        # The first line names the file itself.
        return [line.split(" (")[0].strip() for line in out.stdout.splitlines()[1:] if line.strip()]
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out.stdout)


def allowed(cxx_runtime):
    if sys.platform == "darwin":
        return MACOS
    return LINUX + (LINUX_CXX if cxx_runtime else [])


def check(path, patterns):
    """Lines naming each library of `path` not on the allow-list."""
    return ["%s: needs %s, which is not part of the system's C runtime" % (path, lib)
            for lib in needed(path)
            if not any(re.fullmatch(p, lib) for p in patterns)]


def pack(pack, tree, work):
    """The launcher `pack` (kestrelbox-pack) makes from `tree` in the
    directory `work`, or None, with the reason on stderr, when it fails."""
    out = os.path.join(work, "launcher")
    r = subprocess.run([pack, tree, "-o", out], capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=work), timeout=600)
    if r.returncode != 0:
        print("kestrelbox-pack failed: " + r.stderr.strip(), file=sys.stderr)
        return None
    return out


def launcher_arguments(parser):
    """Adds what names the launchers to check to `parser`: LAUNCHER..., or
    --pack KESTRELBOX-PACK --tree TREE."""
    parser.add_argument("launchers", nargs="*")
    parser.add_argument("--pack")
    parser.add_argument("--tree")


def check_launchers(parser, args, prefix, check):
    """The launchers `args` name (see launcher_arguments) and the lines
    `check` gives for them, in order; the one --pack makes is made in a
    scratch directory named with `prefix` and removed afterwards. None when
    it cannot be made."""
    if bool(args.pack) != bool(args.tree) or not (args.launchers or args.pack):
        parser.error("give launchers, or --pack and --tree")
    launchers = list(args.launchers)
    work = None
    try:
        if args.pack:
            work = tempfile.mkdtemp(prefix=prefix)
            out = pack(args.pack, args.tree, work)
            if not out:
                return None
            launchers.append(out)
        return launchers, [line for path in launchers for line in check(path)]
    finally:
        if work:
            shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    launcher_arguments(parser)
    parser.add_argument("--cxx-runtime", action="store_true")
    args = parser.parse_args()
    patterns = allowed(args.cxx_runtime)

    def report(path):
        problems = check(path, patterns)
        print("%s: %s" % (path, ", ".join(needed(path)) or "no libraries"))
        return problems

    checked = check_launchers(parser, args, "kestrelbox-deps.", report)
    if checked is None:
        return 1
    for p in checked[1]:
        print(p, file=sys.stderr)
    return 1 if checked[1] else 0


if __name__ == "__main__":
    sys.exit(main())
