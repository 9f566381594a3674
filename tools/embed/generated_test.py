#!/usr/bin/env python3
"""The C++ kestrelbox-embed writes against the listing it gives of the same
tree (--list --json): every record and every member index entry agree, for
the fixture tree with each way of cutting the output and for small trees
of every kind of record and name. And generated.py, the one reader of that
C++ (which check_encoding.py uses too): names in every escape the
generator writes, parts, the member index, links, and what it refuses.

  generated_test.py PATH_TO_KESTRELBOX_EMBED FIXTURE_TREE
"""
import base64
import gzip
import os
import random
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "payload"))
import generated  # noqa: E402
import records  # noqa: E402

EMBED = FIXTURE = None


def disagreements(recs, doc):
    """Where the records read from the C++ (generated.read) and the
    listing (records.listing) of the same tree and options differ."""
    problems = []
    listed = records.by_path(doc)
    if sorted(r["Path"] for r in recs) != sorted(listed) or len(listed) != len(doc["records"]):
        return ["paths %r, listed %r" % (sorted(r["Path"] for r in recs), sorted(listed))]
    for r in recs:
        j = listed[r["Path"]]
        kind = "dir" if r["IsDir"] else "link" if r["Target"] is not None else "file"
        bits = {"dir": generated.MODE_DIR, "link": generated.MODE_SYMLINK, "file": 0}[j["kind"]]
        got = (r["Name"], kind, r["Mode"], r["ModTime"], r["Size"], r["Target"])
        want = (j["name"], j["kind"], bits | j["mode"], j["time"], j["size"], j["target"])
        if got != want:
            problems.append("%s: %r, listed %r" % (r["Path"], got, want))
        if kind == "file" and (len(r["Compressed"]), r["Members"]) != (j["encoded"], j["members"]):
            problems.append("%s: text of %d and members %r, listed %d and %r" % (
                r["Path"], len(r["Compressed"]), r["Members"], j["encoded"], j["members"]))
        if kind != "file" and ("encoded" in j or j["members"]):
            problems.append("%s: a %s listed with a text or members" % (r["Path"], kind))
    return problems


def generate(tree, out, *args, env=None):
    subprocess.run([EMBED, tree, "-o", out, *args], check=True, timeout=600, env=env)


class CppAndListingAgree(unittest.TestCase):
    """The records of the C++ and of the listing, for the same tree and
    options, are the same: paths, names, kinds, modes, times, sizes,
    targets, text lengths and member indexes."""

    def check(self, tree, *args, env=None):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "static.cc")
            generate(tree, out, *args, env=env)
            recs = generated.read(out)
        doc = records.listing(EMBED, tree, *args, env=env)
        self.assertEqual(disagreements(recs, doc), [])
        self.assertEqual(doc["records"][0]["path"], recs[0]["Path"])
        return recs, doc

    def test_fixture_tree_however_the_output_is_cut(self):
        for args in ([], ["--parts", "3", "--max-literal", "100"], ["--max-block", "1000"],
                     ["--max-block", "1", "--level", "0"], ["--root", "res", "--level", "1"]):
            with self.subTest(args=args):
                recs, doc = self.check(FIXTURE, *args, env=dict(os.environ, SOURCE_DATE_EPOCH="1000000"))
                self.assertEqual(doc["totals"]["entries"], len(recs))
                if "--max-block" in args:
                    self.assertTrue(any(r["Members"] for r in recs))

    def test_links_odd_names_and_a_root_that_is_not_utf8(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(src, "d"))
            for n in ReaderOfGeneratedRecords.NAMES:
                with open(os.path.join(src, "d", n), "wb") as f:
                    f.write(os.fsencode(n) * 300)
            os.symlink("d/" + ReaderOfGeneratedRecords.NAMES[0], os.path.join(src, "l\u00e9"))
            root = ReaderOfGeneratedRecords.ROOT
            recs, doc = self.check(src, "--root", os.fsencode(root), "--max-block", "700")
            self.assertEqual((doc["root"], recs[0]["Name"]), (root, root))
            self.assertIn("/%s/l\u00e9" % root, records.by_path(doc))

    def test_the_cache_identity_is_the_one_carried(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "static.cc")
            generate(FIXTURE, out, "--cache", "--cache-name", "My App", "--parts", "0")
            with open(out) as f:
                text = f.read()
        doc = records.listing(EMBED, FIXTURE, "--cache", "--cache-name", "My App")
        self.assertEqual(doc["cache"]["name"], "My App")
        self.assertRegex(doc["cache"]["key"], "^[0-9a-f]{64}$")
        self.assertIn('{"My App"sv, "%s"sv}' % doc["cache"]["key"], text)

    def test_the_launch_settings_are_the_ones_listed(self):
        """Each mode, with and without --clean: the settings read from the
        C++ are the listing's, and the reader refuses them changed."""
        for args in ([], ["--launch", "wait"], ["--launch", "wait", "--clean"],
                     ["--launch", "exec"], ["--launch", "exec", "--clean"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "static.cc")
                generate(FIXTURE, out, "--parts", "0", *args)
                recs, settings = generated.read_with_launch(out)
                doc = records.listing(EMBED, FIXTURE, *args)
                self.assertEqual(disagreements(recs, doc), [])
                self.assertEqual(settings, doc["launch"])
                if "exec" in args:
                    self.assertEqual(settings["executable"], "Larkspur - Client")
                if not args:
                    continue
                with open(out) as f:
                    text = f.read()
                flags = " ".join(args)
                init = "launchSettings = {LaunchMode::k"
                cases = [
                    ("mode unlike the comment",
                     text.replace(init + ("Exec" if "exec" in args else "Wait"), init + "Open")),
                    ("clean unlike the comment", text.replace(flags + ":", flags.replace(" --clean", "") + ":")
                     if "--clean" in args else text.replace(flags + ":", flags + " --clean:")),
                    ("an executable without exec, or exec without one",
                     text.replace('"Larkspur - Client"sv}', '""sv}') if "exec" in args
                     else text.replace('""sv}', '"run"sv}')),
                    ("the default body with settings",
                     text.replace("  return kestrelbox_payload::launchSettings;\n",
                                  "  static constexpr LaunchSettings settings = {};\n  return settings;\n")),
                    ("settings without their comment", text.replace("// Built with ", "// Made with ")),
                ]
                for label, changed in cases:
                    with self.subTest(label):
                        self.assertNotEqual(changed, text)
                        with self.assertRaises(ValueError):
                            generated.parse(changed)

    def test_parts_and_literals_split_as_asked_read_back_as_listed(self):
        """Tiny limits: the content is cut into literals of at most
        --max-literal characters spread over exactly --parts files, and the
        records read back are the listing's."""
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "payload")
            os.makedirs(src)
            with open(os.path.join(src, "big"), "wb") as f:
                f.write(random.Random(7).randbytes(3000))
            with open(os.path.join(src, "profile"), "wb") as f:
                f.write(b"a=b\n" * 100)
            for parts, literal in ((1, 100), (3, 81), (4, 7)):
                with self.subTest(parts=parts, literal=literal):
                    recs, _ = self.check(src, "--parts", str(parts), "--max-literal", str(literal))
                    chunks = [c for r in recs for c in r["Chunks"]]
                    self.assertTrue(all(1 <= len(c) <= literal for c in chunks))
                    self.assertGreaterEqual(len(chunks), 4000 // literal)


class ReaderOfGeneratedRecords(unittest.TestCase):
    """generated.parse on the generator's own output for a small tree."""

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
            cls.split = [out] + [generated.part_path(out, k) for k in (1, 2)]
            texts = []
            for p in cls.split:
                with open(p) as f:
                    texts.append(f.read())
            cls.split = texts

    def test_names_read_back(self):
        recs = generated.parse(self.text)
        prefix = "/" + self.ROOT + "/names/"
        self.assertEqual(recs[0]["Name"], self.ROOT)
        got = [r["Name"] for r in recs if r["Path"].startswith(prefix)]
        self.assertEqual(got, sorted(self.NAMES, key=os.fsencode))
        for r in recs[2:]:
            self.assertEqual(r["Path"], prefix + r["Name"])
            data = zlib.decompress(base64.b64decode(r["Compressed"].replace("\n", "")), 31)
            self.assertEqual(data, os.fsencode(r["Name"]) * 3)

    def test_parts_read_back_as_the_whole(self):
        whole = generated.parse(self.text)
        split = generated.parse(self.split[0], self.split[1:])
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
                    generated.parse(text, parts)



class ReaderOfMemberIndex(unittest.TestCase):
    """generated.parse on files the generator cut into several gzip members,
    with literals cut inside quanta and spread over parts: each such file's
    Members read back and checking out against its text
    (generated.index_problems), the forms of the index parse refuses, and the
    faults in an index that index_problems finds."""

    FILES = {  # name: bytes, with blocks of BLOCK bytes
        "a": b"one member",
        "b": random.Random(5).randbytes(1900),
        "c": b"".join(b"line %d of the text\n" % (i % 37) for i in range(200)),
    }
    BLOCK = 500

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(src)
            for n, data in cls.FILES.items():
                with open(os.path.join(src, n), "wb") as f:
                    f.write(data)
            out = os.path.join(tmp, "static.cc")
            subprocess.run([EMBED, src, "-o", out, "--max-block", str(cls.BLOCK), "--parts", "0"],
                           check=True, timeout=60)
            with open(out) as f:
                cls.text = f.read()
            subprocess.run([EMBED, src, "-o", out, "--max-block", str(cls.BLOCK), "--parts", "2",
                            "--max-literal", "7"], check=True, timeout=60)
            cls.split = []
            for path in [out] + [generated.part_path(out, k) for k in (1, 2)]:
                with open(path) as f:
                    cls.split.append(f.read())

    def test_index_read_back_and_checks_out(self):
        for label, recs in (("whole", generated.parse(self.text)),
                            ("split", generated.parse(self.split[0], self.split[1:]))):
            by_name = {r["Name"]: r for r in recs}
            for n, data in self.FILES.items():
                with self.subTest(label + " " + n):
                    r = by_name[n]
                    blocks = -(-len(data) // self.BLOCK)
                    self.assertEqual(len(r["Members"]), blocks if blocks > 1 else 0)
                    self.assertEqual([m[2] for m in r["Members"]],
                                     [k * self.BLOCK for k in range(len(r["Members"]))])
                    self.assertEqual(gzip.decompress(base64.b64decode(r["Compressed"])), data)
                    self.assertEqual(generated.index_problems(r["Compressed"], r["Members"], data), [])
            self.assertEqual([r["Members"] for r in recs if not r["Chunks"]], [[]])

    def test_index_problems_found(self):
        r = next(r for r in generated.parse(self.text) if r["Name"] == "b")
        text, good, data = r["Compressed"], r["Members"], self.FILES["b"]
        self.assertEqual(len(good), 4)

        def changed(k, at=0, drop=0, file_at=0):
            m = list(good)
            m[k] = (m[k][0] + at, (m[k][1] + drop) % 3, m[k][2] + file_at)
            return m
        cases = [
            ("TextAt a quantum later", changed(1, at=4)),
            ("TextAt inside a quantum", changed(2, at=1)),
            ("TextAt on a line break", changed(1, at=80 - (good[1][0] - 1) % 81)),
            ("Drop one more", changed(1, drop=1)),
            ("Drop one less", changed(3, drop=2)),
            ("FileAt off", changed(2, file_at=1)),
            ("the first not the start", changed(0, at=4)),
            ("an entry missing in the middle", good[:1] + good[2:]),
            ("the last entry missing", good[:3]),
            ("entries swapped", [good[0], good[2], good[1], good[3]]),
        ]
        for label, members in cases:
            with self.subTest(label):
                self.assertNotEqual(members, good)
                self.assertNotEqual(generated.index_problems(text, members, data), [])

    def test_refuses_index_not_in_the_generators_form(self):
        text = self.text
        helper = "constexpr std::span<const Member> Members("
        head = text.index("constexpr Member members[")
        lines = text[head:text.index("};\n", head)].split("\n")
        n = len(lines) - 2  # the entries, between the array's first line and its end
        first, second, third = (line + "\n" for line in lines[1:4])
        runs = [line for line in text.split("\n") if "Members(members + " in line]
        self.assertEqual((len(runs), first), (2, "    {1, 0, 0},\n"))
        b_run = "Members(members + 0, 4)"
        c_run = "Members(members + 4, %d)" % (n - 4)
        self.assertIn(b_run, runs[0])
        self.assertIn(c_run, runs[1])
        cases = [
            ("the helper missing", text.replace(helper, "constexpr std::span<const Member> Other(", 1)),
            ("the index without its helper",
             text.replace(text[text.index(helper):text.index("\n// The content chunks")], "", 1)),
            ("the count differs", text.replace("Member members[%d]" % n, "Member members[%d]" % (n - 1), 1)),
            ("an entry more", text.replace(first, first + first, 1)),
            ("an entry and the count more",
             text.replace(first, first + first, 1).replace("Member members[%d]" % n,
                                                           "Member members[%d]" % (n + 1), 1)),
            ("a Drop of 3", text.replace(first, "    {1, 3, 0},\n", 1)),
            ("an entry of two fields", text.replace(first, "    {1, 0},\n", 1)),
            ("entries out of order", text.replace(second + third, third + second, 1)),
            ("a run that does not follow",
             text.replace(c_run, "Members(members + 3, %d)" % (n - 4), 1)),
            ("entries left over", text.replace(c_run, "Members(members + 4, %d)" % (n - 5), 1)),
            ("a run of one entry", text.replace(b_run, "Members(members + 0, 1)", 1)),
            ("a run outside the array", text.replace(c_run, "Members(members + 4, %d)" % (n - 3), 1)),
            ("no empty target before the run", text.replace("{}, {}, Members(", "{}, Members(", 1)),
            ("a directory with a run",
             text.replace("Children(records + 1, 3)}", "Children(records + 1, 3), {}, " + b_run + "}", 1)),
            ("no PayloadRoot", text[:text.index("\nconst records::DirFile& records::PayloadRoot")]),
        ]
        for label, changed in cases:
            with self.subTest(label):
                self.assertNotEqual(changed, text)
                with self.assertRaises(ValueError):
                    generated.parse(changed)


class ReaderOfLinks(unittest.TestCase):
    """generated.parse on links the generator wrote: each kept as a link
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
        recs = generated.parse(self.text)
        links = {r["Path"].removeprefix("/tree/"): r for r in recs if r["Target"] is not None}
        self.assertEqual({p: r["Target"] for p, r in links.items()}, self.LINKS)
        for path, r in links.items():
            with self.subTest(path):
                self.assertEqual((r["Mode"], r["IsDir"], r["Chunks"], r["Files"]),
                                 (generated.MODE_SYMLINK | 0o777, False, [], []))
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
                    generated.parse(text)


if __name__ == "__main__":
    FIXTURE = os.path.abspath(sys.argv.pop(2))
    EMBED = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
