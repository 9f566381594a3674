#!/usr/bin/env python3
"""A sparse file carried end to end: a tree holding a gibibyte of zeros
(made with truncate, a hole on the disk) and an Info.plist, packed with
kestrelbox-pack, and the launcher run with a do-nothing `open`. It writes
the file as a hole of its full length, which reads back as zeros and takes
a few MiB of disk at most; and it writes it into a file system of 1 MiB,
the room check counting only the pieces written (Linux: a tmpfs in a mount
namespace of the test's own; skipped where none can be mounted).

  holes_e2e.py --pack PREFIX/bin/kestrelbox-pack [unittest arguments]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_util  # noqa: E402

ARGS = None

SIZE = 1 << 30
# What the file may take on the disk: its few written blocks and whatever
# the file system keeps beside them, never its length.
MOST_BLOCKS_BYTES = 4 << 20
PLIST = b"<plist><dict/></plist>\n"


class SparseFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="holes_e2e.")
        try:
            tree = os.path.join(cls.work, "tree")
            os.makedirs(os.path.join(tree, "App.app", "Contents"))
            with open(os.path.join(tree, "App.app", "Contents", "Info.plist"), "wb") as f:
                f.write(PLIST)
            with open(os.path.join(tree, "zeros"), "wb") as f:
                f.truncate(SIZE)
            cls.launcher = os.path.join(cls.work, "launcher")
            pack_tmp = os.path.join(cls.work, "pack-tmp")
            os.mkdir(pack_tmp)
            r = subprocess.run([ARGS.pack, tree, "-o", cls.launcher], capture_output=True,
                               text=True, env=dict(os.environ, TMPDIR=pack_tmp), timeout=600)
            if r.returncode != 0:
                raise AssertionError("kestrelbox-pack failed: " + r.stderr)
            # The source tree is not needed again.
            shutil.rmtree(tree)
            cls.bin = os.path.join(cls.work, "bin")
            os.mkdir(cls.bin)
            with open(os.path.join(cls.bin, "open"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(cls.bin, "open"), 0o755)
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def launch(self, tmpdir):
        """Runs the launcher with TMPDIR `tmpdir`: the tree it wrote there."""
        r = subprocess.run([self.launcher], capture_output=True, text=True, timeout=300,
                           env={"PATH": self.bin, "TMPDIR": tmpdir})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        dirs = os.listdir(tmpdir)
        self.assertEqual(len(dirs), 1, dirs)
        return os.path.join(tmpdir, dirs[0])

    def assert_written_as_a_hole(self, tree):
        path = os.path.join(tree, "zeros")
        st = os.stat(path)
        self.assertEqual(st.st_size, SIZE)
        self.assertLessEqual(st.st_blocks * 512, MOST_BLOCKS_BYTES)
        zero = bytes(1 << 20)
        with open(path, "rb") as f:
            for at in range(0, SIZE, len(zero)):
                if f.read(len(zero)) != zero:
                    self.fail("not zeros in the MiB at %d" % at)
            self.assertEqual(f.read(1), b"")
        with open(os.path.join(tree, "App.app", "Contents", "Info.plist"), "rb") as f:
            self.assertEqual(f.read(), PLIST)

    def test_a_gibibyte_of_zeros_lands_as_a_hole(self):
        tmpdir = tempfile.mkdtemp(prefix="tmp.", dir=self.work)
        self.addCleanup(shutil.rmtree, tmpdir, ignore_errors=True)
        self.assert_written_as_a_hole(self.launch(tmpdir))

    def test_fits_a_file_system_of_a_mebibyte(self):
        small = tempfile.mkdtemp(prefix="small.", dir=self.work)
        why = launcher_util.mount_tmpfs(small, "size=1m,mode=700")
        if why:
            self.skipTest(why)
        self.addCleanup(launcher_util.unmount, small)
        self.assert_written_as_a_hole(self.launch(small))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
