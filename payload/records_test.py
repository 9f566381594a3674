#!/usr/bin/env python3
"""The records kestrelbox-embed makes of the shipped tree res/ (with its
mode manifest res.manifest), as its listing (--list --json, read with
records.py) describes them, against the payload table: every path, name,
kind, size, mode, time and child list exactly; every encoded length within
15% of the table's; a file longer than a piece (the default block) carries
a member index of one entry per piece, at the pieces' offsets. (That the
texts the C++ carries decode to the bytes in res/, each index entry on its
own, is check_encoding.py's test, payload_check_encoding; that the C++
carries what the listing says, tools/embed/generated_test.py's.)

  records_test.py --embed <build>/bin/kestrelbox-embed --res <source>/res
"""
import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402
import table  # noqa: E402

EMBED = RES = None
LISTING = RECORDS = None


def setUpModule():
    global LISTING, RECORDS
    LISTING = records.listing(EMBED, RES, "--root", "res")
    RECORDS = LISTING["records"]


class ShippedRecords(unittest.TestCase):
    def test_records_match_table(self):
        by_path = records.by_path(LISTING)
        self.assertEqual(len(by_path), len(RECORDS), "a path occurs twice")
        self.assertEqual(sorted(by_path), sorted(row[0] for row in table.ROWS))
        self.assertEqual(RECORDS[0]["path"], "/res")
        for path, is_dir, size, mode, mtime, _ in table.ROWS:
            with self.subTest(path):
                r = by_path[path]
                kind_bits = records.MODE_DIR if r["kind"] == "dir" else 0
                got = {"Name": r["name"], "IsDir": r["kind"] == "dir", "Size": r["size"],
                       "Mode": kind_bits | r["mode"], "ModTime": r["time"]}
                want = {"Name": path.rsplit("/", 1)[1], "IsDir": is_dir, "Size": size, "Mode": mode, "ModTime": mtime}
                self.assertEqual(got, want)
                children = sorted(p for p in by_path if p.rsplit("/", 1)[0] == path)
                self.assertEqual(children, sorted(p for p, *_ in table.ROWS if p.rsplit("/", 1)[0] == path))
                if is_dir:
                    self.assertNotIn("encoded", r)

    def test_encoded_lengths_near_table(self):
        by_path = records.by_path(LISTING)
        for path, is_dir, _, _, _, encoded in table.ROWS:
            if is_dir:
                continue
            with self.subTest(path):
                got = by_path[path]["encoded"]
                self.assertLessEqual(abs(got - encoded), encoded * table.TOLERANCE,
                                     f"encoded {got}, table {encoded} ({got / encoded:.3f})")

    def test_files_longer_than_a_piece_carry_an_index_entry_per_piece(self):
        piece = LISTING["piece_bytes"]
        self.assertEqual(LISTING["max_block"], piece)
        self.assertTrue(any(r["size"] > piece for r in RECORDS), "no file longer than a piece")
        for r in RECORDS:
            if r["kind"] != "file":
                continue
            with self.subTest(r["path"]):
                pieces = max(1, -(-r["size"] // piece))
                self.assertEqual([m[2] for m in r["members"]],
                                 [k * piece for k in range(pieces)] if pieces > 1 else [])
                if r["members"]:
                    self.assertEqual(r["members"][0], (1, 0, 0))


class ReadsListingsOldAndNew(unittest.TestCase):
    # A listing made before hard links and attributes were carried, and one
    # with a later name of a file with attributes: "hard_link" is None and
    # "xattrs" empty where a record has none.
    OLD = ('{"format": 1, "root": "res", "records": [{"path": "/res", "name": "res", "kind": "dir"},'
           ' {"path": "/res/f", "name": "f", "kind": "file", "encoded": 9, "members": []}]}')
    NEW = ('{"format": 1, "root": "res", "records": [{"path": "/res/g", "name": "g", "kind": "file",'
           ' "hard_link": {"hex": "2f7265732f66ff"}, "encoded": 0, "members": [],'
           ' "xattrs": [{"name": "user.a", "size": 3}, {"name": {"hex": "757365722eff"}, "size": 0}]}]}')

    def test_hard_links_and_attributes_read_and_absent_from_old_listings(self):
        old = records.load(self.OLD)["records"]
        self.assertEqual([r["hard_link"] for r in old], [None, None])
        self.assertEqual([r["target"] for r in old], [None, None])
        self.assertEqual([r["xattrs"] for r in old], [[], []])
        [new] = records.load(self.NEW)["records"]
        self.assertEqual(os.fsencode(new["hard_link"]), b"/res/f\xff")
        self.assertEqual([(os.fsencode(n), size) for n, size in new["xattrs"]],
                         [(b"user.a", 3), (b"user.\xff", 0)])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--embed", required=True)
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args()
    EMBED, RES = os.path.abspath(args.embed), os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
