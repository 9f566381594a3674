#!/usr/bin/env python3
"""The records kestrelbox-embed makes of the shipped tree res/ (with its
mode manifest res.manifest) against the payload table: every path, name,
kind, size, mode, time and child list exactly; every encoded length within
15% of the table's; every file's text decodes to the bytes in res/.

  records_test.py --embed <build>/bin/kestrelbox-embed --res <source>/res
"""
import argparse
import base64
import os
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "payload"))
import records  # noqa: E402
import table  # noqa: E402

EMBED = RES = None
RECORDS = None


def setUpModule():
    global RECORDS
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "static.cc")
        subprocess.run([EMBED, RES, "--root", "res", "-o", out], check=True, timeout=600)
        with open(out) as f:
            RECORDS = records.parse(f.read())


class ShippedRecords(unittest.TestCase):
    def test_records_match_table(self):
        by_path = {r["Path"]: r for r in RECORDS}
        self.assertEqual(len(by_path), len(RECORDS), "a path occurs twice")
        self.assertEqual(sorted(by_path), sorted(row[0] for row in table.ROWS))
        self.assertEqual(RECORDS[0]["Path"], "/res")
        for path, is_dir, size, mode, mtime, _ in table.ROWS:
            with self.subTest(path):
                r = by_path[path]
                want = {"Name": path.rsplit("/", 1)[1], "IsDir": is_dir, "Size": size, "Mode": mode, "ModTime": mtime}
                self.assertEqual({k: r[k] for k in want}, want)
                children = sorted(RECORDS[i]["Path"] for i in r["Files"])
                self.assertEqual(children, sorted(p for p, *_ in table.ROWS if p.rsplit("/", 1)[0] == path))
                if is_dir:
                    self.assertEqual(r["Compressed"], "\n")

    def test_encoded_lengths_near_table(self):
        for path, is_dir, _, _, _, encoded in table.ROWS:
            if is_dir:
                continue
            with self.subTest(path):
                got = len(next(r for r in RECORDS if r["Path"] == path)["Compressed"])
                self.assertLessEqual(abs(got - encoded), encoded * table.TOLERANCE,
                                     f"encoded {got}, table {encoded} ({got / encoded:.3f})")

    def test_texts_decode_to_res_files(self):
        for r in RECORDS:
            if r["IsDir"]:
                continue
            with self.subTest(r["Path"]):
                text = r["Compressed"]
                self.assertTrue(text.startswith("\nH4sIAAAAAAAA/") and text.endswith("\n"))
                data = zlib.decompress(base64.b64decode(text.replace("\n", "")), 31)
                with open(os.path.join(RES, table.rel(r["Path"])), "rb") as f:
                    self.assertTrue(data == f.read(), "decoded content differs from res/")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--embed", required=True)
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args()
    EMBED, RES = os.path.abspath(args.embed), os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
