"""The records kestrelbox-embed would carry for a tree, read from the
generator's own description of them: `kestrelbox-embed TREE --list --json`
(doc/payload_format.md, "The listing in JSON"), never from the C++ it
writes (tools/embed/generated.py is the one reader of that).

A listing is the JSON object with its texts made str and its member index
made tuples: every path, name, target, hard link, root, cache name and
executable a str (bytes that are not UTF-8, given as {"hex": ...}, are kept
as os.fsdecode keeps them: os.fsencode gives the bytes back), each record's
"members" a list of (text_at, drop, file_at), its "zero_members" the
positions in that list of the members marked "zeros" (nothing but zero
bytes), and its "xattrs" a list of (name, size), empty when it has none;
"target" and "hard_link" are None for a record that has none (a listing
older than hard links and attributes has neither "hard_link" nor
"xattrs"). A listing without "launch" (the default's, or from a generator
that did not list it) is given the default, {"mode": "open", "clean":
false, "keep_times": false}, and settings listed without "keep_times"
(from a generator before it) are given "keep_times": false. A listing of
another format version, or a text that is not one, raises ValueError.
"""
import json
import os
import subprocess
import tempfile

# The listing's version this reader knows (kListingFormat).
FORMAT = 1
# The mode word's directory and symbolic link bits, which the listing's
# "kind" stands for and its "mode" leaves out.
MODE_DIR, MODE_SYMLINK = 0x80000000, 0x08000000


def text(value):
    """A text of the listing as a str: a JSON string as it is, or the
    bytes of {"hex": ...} decoded as os.fsdecode decodes them."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and set(value) == {"hex"}:
        return bytes.fromhex(value["hex"]).decode("utf-8", "surrogateescape")
    raise ValueError("not a text of the listing: %r" % (value,))


def load(source):
    """The listing in the JSON text `source`."""
    try:
        doc = json.loads(source)
    except json.JSONDecodeError as e:
        raise ValueError("the listing is not JSON: %s" % e)
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise ValueError("not a listing of format %d" % FORMAT)
    doc["root"] = text(doc["root"])
    if "cache" in doc and "name" in doc["cache"]:
        doc["cache"]["name"] = text(doc["cache"]["name"])
    # A listing without launch settings (the default's, or one from before
    # they were listed) describes a launcher that opens its bundle.
    doc.setdefault("launch", {"mode": "open", "clean": False})
    doc["launch"].setdefault("keep_times", False)
    if "executable" in doc["launch"]:
        doc["launch"]["executable"] = text(doc["launch"]["executable"])
    for r in doc["records"]:
        for key in ("path", "name", "target", "hard_link"):
            if key in r:
                r[key] = text(r[key])
        r.setdefault("target", None)
        # Listings made before hard links and extended attributes were
        # carried have none.
        r.setdefault("hard_link", None)
        r["xattrs"] = [(text(x["name"]), x["size"]) for x in r.get("xattrs", [])]
        members = r.get("members", [])
        r["members"] = [(m["text_at"], m["drop"], m["file_at"]) for m in members]
        r["zero_members"] = [k for k, m in enumerate(members) if m.get("zeros", False)]
    return doc


def listing(embed, tree, *args, env=None, timeout=600):
    """The listing the generator `embed` gives of the directory `tree`,
    run with the further arguments `args` (--root, --max-block, --cache,
    ...) and the environment `env` (this one's when None)."""
    r = subprocess.run([embed, tree, "--list", "--json", *args], capture_output=True,
                       env=env, timeout=timeout)
    if r.returncode != 0:
        raise ValueError("%s --list --json failed: %s" % (embed, r.stderr.decode(errors="replace")))
    return load(r.stdout.decode("utf-8"))


def by_path(doc):
    """The listing's records by their store paths."""
    return {r["path"]: r for r in doc["records"]}


def piece_bytes(embed):
    """records::kPieceBytes, the generator's --max-block by default, as
    the generator `embed` gives it (from the listing of an empty tree,
    which reads nothing)."""
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty")
        os.mkdir(empty)
        return listing(embed, empty)["piece_bytes"]
