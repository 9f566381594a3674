#!/usr/bin/env python3
"""The records kestrelbox-embed makes of the shipped tree res/ (with its
mode manifest res.manifest) against the payload table: every path, name,
kind, size, mode, time and child list exactly; every encoded length within
15% of the table's; every file's text decodes to the bytes in res/. And
records.py, the reader of generated records that these tests and
tools/embed/check_encoding.py share: names in every escape the generator
writes, and what it refuses.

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402
import table  # noqa: E402

EMBED = RES = None
RECORDS = None


def setUpModule():
    global RECORDS
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "static.cc")
        subprocess.run([EMBED, RES, "--root", "res", "-o", out], check=True, timeout=600)
        RECORDS = records.read(out)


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
                    self.assertEqual(r["Chunks"], [])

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


class ReaderOfGeneratedRecords(unittest.TestCase):
    """records.parse on the generator's own output for a small tree."""

    NAMES = ['q"uote', "back\\slash", "tri??=graph", "caf\u00e9 \u00fc", "sp ace ", "x\ty"]
    # The generator refuses entries whose names are not UTF-8 (macOS cannot
    # hold them); the root's name, which the launcher never writes, may be
    # any bytes, and every record's path begins with it.
    ROOT = os.fsdecode(b"tree not utf-8 \xff")

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(src, "names"))
            for n in cls.NAMES:
                with open(os.path.join(src, "names", n), "wb") as f:
                    f.write(os.fsencode(n) * 3)
            out = os.path.join(tmp, "static.cc")
            subprocess.run([EMBED, src, "-o", out, "--root", os.fsencode(cls.ROOT)], check=True,
                           timeout=60)
            with open(out) as f:
                cls.text = f.read()
            # The same in two parts, literals of at most 30 characters.
            subprocess.run([EMBED, src, "-o", out, "--root", os.fsencode(cls.ROOT), "--parts", "2",
                            "--max-literal", "30"], check=True, timeout=60)
            cls.split = [out] + [records.part_path(out, k) for k in (1, 2)]
            cls.split = [open(p).read() for p in cls.split]

    def test_names_read_back(self):
        recs = records.parse(self.text)
        prefix = "/" + self.ROOT + "/names/"
        self.assertEqual(recs[0]["Name"], self.ROOT)
        got = [r["Name"] for r in recs if r["Path"].startswith(prefix)]
        self.assertEqual(got, sorted(self.NAMES, key=os.fsencode))
        for r in recs[2:]:
            self.assertEqual(r["Path"], prefix + r["Name"])
            data = zlib.decompress(base64.b64decode(r["Compressed"].replace("\n", "")), 31)
            self.assertEqual(data, os.fsencode(r["Name"]) * 3)

    def test_parts_read_back_as_the_whole(self):
        whole = records.parse(self.text)
        split = records.parse(self.split[0], self.split[1:])
        self.assertEqual([r["Compressed"] for r in split], [r["Compressed"] for r in whole])
        self.assertTrue(all(len(c) <= 30 for r in split for c in r["Chunks"]))
        self.assertGreater(sum(len(r["Chunks"]) for r in split), len(whole))

    def test_refuses_what_is_not_the_generators_form(self):
        main, p1, p2 = self.split
        cases = [
            ("a field missing", self.text.replace(", false, Chunks(", ", Chunks(", 1), ()),
            ("count differs", self.text.replace(" records, ", "0 records, ", 1), ()),
            ("chunk count differs", self.text.replace(" content chunks", "1 content chunks", 1), ()),
            ("chunk outside the array", self.text.replace("Chunks(chunks + 0, 1)", "Chunks(chunks + 99, 1)", 1), ()),
            ("a chunk used twice", self.text.replace("Chunks(chunks + 1, 1)", "Chunks(chunks + 0, 1)", 1), ()),
            ("children outside the array", self.text.replace("Children(records + 1, 1)", "Children(records + 1, 9)", 1), ()),
            ("a record its own child", self.text.replace("Children(records + 1, 1)", "Children(records + 0, 1)", 1), ()),
            ("a directory with chunks", self.text.replace(", true, {}, Children(records + 1", ", true, Chunks(chunks + 0, 1), Children(records + 1", 1), ()),
            ("junk after a literal", self.text.replace(')kb"sv,', ')kb" "x"sv,', 1), ()),
            ("unknown escape", self.text.replace("\\042", "\\q", 1), ()),
            ("text after the end", self.text + "int x;\n", ()),
            ("a part missing", main, (p1,)),
            ("parts swapped", main, (p2, p1)),
            ("a part cut short", main, (p1, p2[:len(p2) // 2])),
            ("a part's array resized", main, (p1.replace("part1[", "part1[1", 2), p2)),
            ("no records", self.text[:self.text.index("\n// The records")], ()),
        ]
        for label, text, parts in cases:
            with self.subTest(label):
                self.assertNotEqual((text, parts), (self.text, ()))
                with self.assertRaises(ValueError):
                    records.parse(text, parts)



class ReaderOfLinks(unittest.TestCase):
    """records.parse on links the generator wrote: each kept as a link
    record with its target text, and the link forms it refuses."""

    LINKS = {  # below the tree: target
        "F.framework/Versions/Current": "A",
        "F.framework/F": "Versions/Current/F",
        "F.framework/Resources": "Versions/Current/Resources",
        "odd \"name\"": "F.framework/Versions/A/R\u00e9sum\u00e9 ?",
    }

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(src, "F.framework", "Versions", "A", "Resources"))
            for rel in ("F.framework/Versions/A/F", "F.framework/Versions/A/R\u00e9sum\u00e9 ?"):
                with open(os.path.join(src, rel), "wb") as f:
                    f.write(b"bytes")
            for rel, target in cls.LINKS.items():
                os.symlink(target, os.path.join(src, rel))
            out = os.path.join(tmp, "static.cc")
            subprocess.run([EMBED, src, "-o", out], check=True, timeout=60,
                           env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
            with open(out) as f:
                cls.text = f.read()

    def test_links_read_back_with_their_targets(self):
        recs = records.parse(self.text)
        links = {r["Path"].removeprefix("/tree/"): r for r in recs if r["Target"] is not None}
        self.assertEqual({p: r["Target"] for p, r in links.items()}, self.LINKS)
        for path, r in links.items():
            with self.subTest(path):
                self.assertEqual((r["Mode"], r["IsDir"], r["Chunks"], r["Files"]),
                                 (records.MODE_SYMLINK | 0o777, False, [], []))
                self.assertEqual(r["Size"], len(os.fsencode(self.LINKS[path])))
        self.assertTrue(all(r["Target"] is None for r in recs if r["Path"].removeprefix("/tree/")
                            not in self.LINKS))

    def test_refuses_links_not_in_the_generators_form(self):
        link = '0x80001ffu, '
        self.assertIn(link, self.text)
        cases = [
            ("a target without the link bit", self.text.replace(link, "0x1ffu, ", 1)),
            ("the link bit without a target", self.text.replace(', "A"sv}', "}", 1)),
            ("a link with chunks", self.text.replace(link + "0, false, {}, {}, ",
                                                     link + "0, false, Chunks(chunks + 0, 1), {}, ", 1)),
            ("a link as a directory", self.text.replace(link + "0, false, ", link + "0, true, ", 1)),
            ("a size that is not the target's", self.text.replace(', 1, 0x80001ffu, ', ', 2, 0x80001ffu, ', 1)),
            ("a target on a file", self.text.replace("), {}},", '), {}, "x"sv},', 1)),
        ]
        for label, text in cases:
            with self.subTest(label):
                self.assertNotEqual(text, self.text)
                with self.assertRaises(ValueError):
                    records.parse(text)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--embed", required=True)
    ap.add_argument("--res", required=True)
    args, rest = ap.parse_known_args()
    EMBED, RES = os.path.abspath(args.embed), os.path.abspath(args.res)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
