#!/usr/bin/env python3
"""The shipped launcher of a cross build, end to end under an emulator.

Runs shipped_e2e.py's tests as they stand (the tree written byte- and
mode-equal to res/, a recording `open` first on PATH called once with the
bundle, the order of writing when strace is there) on a wrapper script that
starts the emulator on the launcher. What the launcher
starts in turn, the recording `open` (a shell script), the emulator hands to
the system, so it runs natively. A first test makes sure the emulator is
really in the way: the launcher is not built for this machine.

  shipped_emulated_e2e.py --launcher <build>/bin/kestrelbox --res <source>/res \\
      -- qemu-aarch64 -L /usr/aarch64-linux-gnu
"""
import argparse
import os
import shlex
import shutil
import struct
import sys
import tempfile
import unittest

import shipped_e2e
from shipped_e2e import ShippedLauncher  # noqa: F401  (run by unittest.main)

LAUNCHER = None


def elf_machine(path):
    """The e_machine field of the ELF file `path`, or None for another kind
    of file."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return struct.unpack("<H" if head[5] == 1 else ">H", head[18:20])[0]


class EmulatedLauncher(unittest.TestCase):
    def test_launcher_is_built_for_another_machine(self):
        machine = elf_machine(LAUNCHER)
        self.assertIsNotNone(machine, "the launcher is not an ELF file")
        self.assertNotEqual(machine, elf_machine(os.path.realpath(sys.executable)),
                            "the launcher runs natively here; nothing was emulated")


def main():
    global LAUNCHER
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit("usage: shipped_emulated_e2e.py --launcher L --res R -- EMULATOR [ARG...]")
    cut = argv.index("--")
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args(argv[:cut])
    emulator = argv[cut + 1:]
    if not emulator:
        sys.exit("shipped_emulated_e2e: no emulator given after --")
    found = shutil.which(emulator[0])
    if not found:
        sys.exit("shipped_emulated_e2e: emulator not found: %s" % emulator[0])
    LAUNCHER = os.path.abspath(args.launcher)

    wrapdir = tempfile.mkdtemp(prefix="shipped_emulated_e2e.")
    try:
        wrapper = os.path.join(wrapdir, "kestrelbox")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n"
                    % " ".join(shlex.quote(a) for a in [found, *emulator[1:], LAUNCHER]))
        os.chmod(wrapper, 0o755)
        shipped_e2e.LAUNCHER = wrapper
        shipped_e2e.RES = os.path.abspath(args.res)
        prog = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    finally:
        shutil.rmtree(wrapdir)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
