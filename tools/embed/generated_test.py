#!/usr/bin/env python3
"""The C++ kestrelbox-embed writes against the listing it gives of the same
tree (--list --json): every record and every member index entry agree, for
the fixture tree with each way of cutting the output and for small trees
of every kind of record and name. And generated.py, the one reader of that
C++ (which check_encoding.py uses too): names in every escape the
generator writes, parts, the member index, links, hard links, and what it
refuses.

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
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import generated  # noqa: E402
import launcher_util  # noqa: E402  (a tmpfs of the test's own)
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
        got = (r["Name"], kind, r["Mode"], r["ModTime"], r["Size"], r["Target"], r["HardLink"])
        want = (j["name"], j["kind"], bits | j["mode"], j["time"], j["size"], j["target"],
                j["hard_link"])
        if got != want:
            problems.append("%s: %r, listed %r" % (r["Path"], got, want))
        if kind == "file" and (len(r["Compressed"]), r["Members"], r["ZeroMembers"]) != (
                j["encoded"], j["members"], j["zero_members"]):
            problems.append("%s: text of %d, members %r, zeros %r, listed %d, %r and %r" % (
                r["Path"], len(r["Compressed"]), r["Members"], r["ZeroMembers"], j["encoded"],
                j["members"], j["zero_members"]))
        if [(n, len(v)) for n, v in r["Xattrs"]] != j["xattrs"]:
            problems.append("%s: extended attributes %r, listed %r" % (
                r["Path"], [(n, len(v)) for n, v in r["Xattrs"]], j["xattrs"]))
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
        """Each mode, with and without --clean and --keep-times: the settings
        read from the C++ are the listing's, and the reader refuses them
        changed."""
        for args in ([], ["--launch", "wait"], ["--launch", "wait", "--clean"],
                     ["--launch", "exec"], ["--launch", "exec", "--clean"], ["--keep-times"],
                     ["--launch", "exec", "--clean", "--keep-times"]):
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
                mode = "Exec" if "exec" in args else "Wait" if "wait" in args else "Open"
                times = "true" if "--keep-times" in args else "false"
                cases = [
                    ("mode unlike the comment",
                     text.replace(init + mode, init + ("Wait" if mode == "Open" else "Open"))),
                    ("the kept times unlike the comment",
                     text.replace('"sv, %s};' % times, '"sv, %s};' % ("false" if times == "true" else "true"))),
                    ("clean unlike the comment", text.replace(flags + ":", flags.replace(" --clean", "") + ":")
                     if "--clean" in args else text.replace(flags + ":", flags + " --clean:")),
                    ("--keep-times in the comment unlike the settings", text.replace(" --keep-times:", ":")
                     if "--keep-times" in args else text.replace(flags + ":", flags + " --keep-times:")),
                    ("an executable without exec, or exec without one",
                     text.replace('"Larkspur - Client"sv, ', '""sv, ') if "exec" in args
                     else text.replace('""sv, %s}' % times, '"run"sv, %s}' % times)),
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


class ReaderOfZeroMarks(unittest.TestCase):
    """Blocks of nothing but zeros marked Zeros in the member index, in the
    C++ and in the listing alike: exactly those blocks, a last partial one
    among them, and never a block of zeros but one byte or a file of one
    member; the wrong marks index_problems finds, and the forms of a mark
    parse refuses."""

    BLOCK = 500
    FILES = {  # name: (bytes, the blocks marked)
        "holes": (bytes(500) + bytes(250) + b"x" + bytes(249) + random.Random(3).randbytes(500)
                  + bytes(500) + bytes(123), [0, 3, 4]),
        "zeros": (bytes(1200), [0, 1, 2]),
        "one": (bytes(100), []),
        "text": (b"no zeros here\n" * 100, []),
    }

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.tmp.name, "tree")
        os.makedirs(cls.src)
        for n, (data, _) in cls.FILES.items():
            with open(os.path.join(cls.src, n), "wb") as f:
                f.write(data)
        out = os.path.join(cls.tmp.name, "static.cc")
        generate(cls.src, out, "--max-block", str(cls.BLOCK), "--parts", "0")
        with open(out) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_marks_exactly_the_blocks_of_zeros(self):
        recs = generated.parse(self.text)
        by_name = {r["Name"]: r for r in recs}
        for n, (data, marked) in self.FILES.items():
            with self.subTest(n):
                r = by_name[n]
                self.assertEqual(r["ZeroMembers"], marked)
                self.assertEqual(generated.index_problems(r["Compressed"], r["Members"], data,
                                                          r["ZeroMembers"]), [])
        self.assertEqual(by_name["one"]["Members"], [])
        self.assertEqual(disagreements(recs, records.listing(EMBED, self.src, "--max-block",
                                                             str(self.BLOCK))), [])

    def test_wrong_marks_found(self):
        r = next(r for r in generated.parse(self.text) if r["Name"] == "holes")
        data = self.FILES["holes"][0]
        for label, marks in (("a block of zeros unmarked", [0, 4]),
                             ("the last block unmarked", [0, 3]),
                             ("zeros but one byte marked", [0, 1, 3, 4]),
                             ("noise marked", [0, 2, 3, 4])):
            with self.subTest(label):
                self.assertNotEqual(generated.index_problems(r["Compressed"], r["Members"], data,
                                                             marks), [])

    def test_refuses_marks_not_in_the_generators_form(self):
        comment = "// A member of nothing but zero bytes has Zeros, true, after them.\n"
        self.assertIn(comment, self.text)
        cases = [
            ("marks without the comment", self.text.replace(comment, "", 1)),
            ("the comment without marks", self.text.replace(", true},", "},")),
            ("a mark false", self.text.replace(", true},", ", false},", 1)),
            ("a mark twice", self.text.replace(", true},", ", true, true},", 1)),
        ]
        for label, text in cases:
            with self.subTest(label):
                self.assertNotEqual(text, self.text)
                with self.assertRaises(ValueError):
                    generated.parse(text)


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


class ReaderOfHardLinks(unittest.TestCase):
    """generated.parse on later names of files (hard links) the generator
    wrote: each names its first name and carries nothing of its own, the C++
    and the listing agree, check_encoding finds them the tree's, and the
    forms the reader refuses."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.tmp.name, "tree")
        os.makedirs(os.path.join(cls.src, "d"))
        for name, data in (("big", random.Random(3).randbytes(3000)), ("small", b"small")):
            with open(os.path.join(cls.src, "d", name), "wb") as f:
                f.write(data)
        # "B" < "d" < "e": one later name before the directory, one after.
        os.link(os.path.join(cls.src, "d", "big"), os.path.join(cls.src, "e"))
        os.link(os.path.join(cls.src, "d", "small"), os.path.join(cls.src, "B"))
        os.link(os.path.join(cls.src, "d", "small"), os.path.join(cls.src, "d", "small again"))
        cls.out = os.path.join(cls.tmp.name, "static.cc")
        generate(cls.src, cls.out, "--max-block", "1000")
        with open(cls.out) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_later_names_read_back_and_agree_with_the_listing(self):
        recs = generated.parse(self.text)
        later = {r["Path"]: r["HardLink"] for r in recs if r["HardLink"] is not None}
        # The first name in writing order carries the content: "B".
        self.assertEqual(later, {"/tree/d/small": "/tree/B", "/tree/d/small again": "/tree/B",
                                 "/tree/e": "/tree/d/big"})
        for r in recs:
            if r["HardLink"] is not None:
                self.assertEqual((r["Chunks"], r["Members"]), ([], []))
        self.assertEqual(disagreements(recs, records.listing(EMBED, self.src, "--max-block", "1000")), [])
        checked = subprocess.run([sys.executable, os.path.join(HERE, "check_encoding.py"), self.out,
                                  self.src, "1000"], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("3 hard links match it", checked.stdout)

    def test_refuses_hard_links_not_in_the_generators_form(self):
        later = ', {}, {}, {}, {}, "/tree/d/big"sv}'
        self.assertIn(later, self.text)
        cases = [
            ("naming no record", self.text.replace(later, later.replace("big", "bog"), 1)),
            ("naming a file after it", self.text.replace('"/tree/B"sv}', '"/tree/e"sv}', 1)),
            ("naming a directory", self.text.replace(later, later.replace("/d/big", "/d"), 1)),
            ("naming another later name",
             self.text.replace('"/tree/B"sv}', '"/tree/d/small"sv}', 1)),
            ("with chunks", self.text.replace(", false, {}, {}, {}, {}, ",
                                              ", false, Chunks(chunks + 0, 1), {}, {}, {}, ", 1)),
            ("another size than its first name's", self.text.replace(
                '"e"sv, 3000, ', '"e"sv, 3001, ', 1)),
            ("a defaulted field last", self.text.replace(later, ", {}, {}, {}}", 1)),
            ("a field too many", self.text.replace(later, later[:-1] + ", {}}", 1)),
        ]
        for label, text in cases:
            with self.subTest(label):
                self.assertNotEqual(text, self.text)
                with self.assertRaises(ValueError):
                    generated.parse(text)


class ReaderOfXattrs(unittest.TestCase):
    """generated.parse on extended attributes the generator carried from a
    tree on a private tmpfs: names and values of any bytes (a NUL, none,
    64 KiB) read back, the C++ and the listing agree, check_encoding finds
    them the tree's; those of other namespaces are dropped with one warning
    each; and the forms the reader refuses."""

    VALUES = {"user.bin": bytes(range(256)) + b'"\\?', "user.empty": b"",
              "user.big": bytes(random.Random(9).randrange(256) for _ in range(64 << 10))}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        fs = os.path.join(cls.tmp.name, "fs")
        os.mkdir(fs)
        cls.skip = launcher_util.mount_tmpfs(fs, "size=16m,mode=755")
        if cls.skip:
            return
        cls.src = os.path.join(fs, "tree")
        os.makedirs(os.path.join(cls.src, "d"))
        with open(os.path.join(cls.src, "d", "f"), "wb") as f:
            f.write(b"content")
        try:
            for n, v in cls.VALUES.items():
                os.setxattr(os.path.join(cls.src, "d", "f"), n, v)
            os.setxattr(os.path.join(cls.src, "d"), "user.dir", b"d")
            os.setxattr(os.path.join(cls.src, "d", "f"), "trusted.t", b"t")
            os.setxattr(os.path.join(cls.src, "d"), "trusted.t", b"t")
        except OSError as e:
            cls.skip = "this kernel's tmpfs takes no such attributes: %s" % e
            return
        cls.out = os.path.join(fs, "static.cc")
        cls.made = subprocess.run([EMBED, cls.src, "-o", cls.out], capture_output=True, text=True,
                                 timeout=60)
        with open(cls.out) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        if not cls.skip:
            launcher_util.unmount(os.path.join(cls.tmp.name, "fs"))
        cls.tmp.cleanup()

    def setUp(self):
        if self.skip:
            self.skipTest(self.skip)

    def test_attributes_read_back_and_agree_with_the_listing(self):
        self.assertEqual((self.made.returncode, self.made.stdout), (0, ""))
        self.assertEqual(self.made.stderr,
                         "kestrelbox-embed: warning: extended attribute trusted.t dropped from 2 "
                         "entries (only user. attributes are carried from Linux)\n")
        by_path = {r["Path"]: r for r in generated.parse(self.text)}
        self.assertEqual(by_path["/tree/d/f"]["Xattrs"], sorted(self.VALUES.items()))
        self.assertEqual(by_path["/tree/d"]["Xattrs"], [("user.dir", b"d")])
        self.assertEqual(by_path["/tree"]["Xattrs"], [])
        self.assertEqual(disagreements(list(by_path.values()), records.listing(EMBED, self.src)), [])
        checked = subprocess.run([sys.executable, os.path.join(HERE, "check_encoding.py"), self.out,
                                  self.src, "--embed", EMBED], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        # The checker reads the tree's: an attribute changed there is found.
        os.setxattr(os.path.join(self.src, "d"), "user.dir", b"e")
        self.addCleanup(os.setxattr, os.path.join(self.src, "d"), "user.dir", b"d")
        checked = subprocess.run([sys.executable, os.path.join(HERE, "check_encoding.py"), self.out,
                                  self.src, "--embed", EMBED], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 1)

    def test_refuses_attributes_not_in_the_generators_form(self):
        run = "Attrs(xattrs + 0, 1)"
        self.assertIn(run, self.text)
        cases = [
            ("the helper missing", self.text.replace("std::span<const Xattr> Attrs(", "std::span<const Xattr> Other(", 1)),
            ("a run outside the array", self.text.replace(run, "Attrs(xattrs + 0, 9)", 1)),
            ("a run of none", self.text.replace(run, "Attrs(xattrs + 0, 0)", 1)),
            ("a run that does not follow", self.text.replace(run, "Attrs(xattrs + 1, 1)", 1)),
            ("the count differs", self.text.replace("Xattr xattrs[4]", "Xattr xattrs[5]", 1)),
            ("names out of order", self.text.replace('{"user.big"sv', '{"user.zzz"sv', 1)),
            ("a run in the place of the target", self.text.replace(", {}, {}, {}, " + run, ", " + run, 1)),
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
