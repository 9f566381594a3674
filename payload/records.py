"""Reads the records out of a source file written by kestrelbox-embed.

Each record is written as

  n[I] = {
      .Path = "..."sv,
      .Name = "..."sv,
      .Size = N,
      .Mode = 0xHu,
      .ModTime = N,
      .IsDir = true|false,
      .Compressed = R"kb(...)kb"  (one or more adjacent raw literals) sv,
      .Files = {&n[J], ...},
  };

A directory's Compressed is the ordinary literal "\\n". A record that does
not have this form, or records out of order, raise ValueError: nothing is
skipped silently.
"""
import re

_HEADER = re.compile(r"^  n\[(\d+)\] = \{$", re.M)
_RECORD = re.compile(
    r'  n\[(\d+)\] = \{\n'
    r'\s*\.Path = "((?:[^"\\\n]|\\.)*)"sv,\n'
    r'\s*\.Name = "((?:[^"\\\n]|\\.)*)"sv,\n'
    r'\s*\.Size = (-?\d+),\n'
    r'\s*\.Mode = 0x([0-9a-f]+)u,\n'
    r'\s*\.ModTime = (-?\d+),\n'
    r'\s*\.IsDir = (true|false),\n'
    r'\s*\.Compressed = (.*?)sv,\n'
    r'\s*\.Files = \{([^}]*)\},\n'
    r'  \};\n', re.S)
# The generator's raw literals hold base64 and line breaks, never ")".
_RAW = re.compile(r'R"kb\(([^)]*)\)kb"')
_RAWS = re.compile(r'R"kb\([^)]*\)kb"(?:\s*R"kb\([^)]*\)kb")*')
_ESCAPE = re.compile(r"\\([0-7]{1,3}|x[0-9a-fA-F]+|.)", re.S)
_SIMPLE = {"n": 10, "t": 9, "r": 13, "a": 7, "b": 8, "f": 12, "v": 11,
           "\\": 92, '"': 34, "'": 39, "?": 63}


def unescape(body):
    """The bytes of an ordinary C++ string literal's body (without the
    quotes): octal, hexadecimal and the one-character escapes."""
    def one(m):
        e = m.group(1)
        if e[0] in "01234567":
            return bytes([int(e, 8)])
        if e[0] == "x":
            return bytes([int(e[1:], 16)])
        if e in _SIMPLE:
            return bytes([_SIMPLE[e]])
        raise ValueError(f"unknown escape \\{e} in \"{body}\"")
    parts, pos = [], 0
    for m in _ESCAPE.finditer(body):
        parts.append(body[pos:m.start()].encode("utf-8"))
        parts.append(one(m))
        pos = m.end()
    parts.append(body[pos:].encode("utf-8"))
    return b"".join(parts)


def name(body):
    """A path or name literal as a str; bytes that are not UTF-8 are kept
    as os.fsdecode keeps them (os.fsencode gives the bytes back)."""
    return unescape(body).decode("utf-8", "surrogateescape")


def _compressed(text, index):
    if text.startswith('"'):
        if not text.endswith('"'):
            raise ValueError(f"record n[{index}]: bad Compressed literal")
        return unescape(text[1:-1]).decode("ascii")
    if not _RAWS.fullmatch(text):
        raise ValueError(f"record n[{index}]: Compressed is not adjacent raw literals")
    return "".join(_RAW.findall(text))


def parse(source):
    """The records in source order, each a dict with Path and Name (str),
    Size, Mode, ModTime (int), IsDir (bool), Compressed (the text) and Files
    (child indices)."""
    out = []
    for h in _HEADER.finditer(source):
        index = int(h.group(1))
        m = _RECORD.match(source, h.start())
        if not m:
            raise ValueError(f"record n[{index}] is not in the generator's form")
        if index != len(out):
            raise ValueError(f"record n[{index}] out of order")
        out.append({
            "Path": name(m.group(2)),
            "Name": name(m.group(3)),
            "Size": int(m.group(4)),
            "Mode": int(m.group(5), 16),
            "ModTime": int(m.group(6)),
            "IsDir": m.group(7) == "true",
            "Compressed": _compressed(m.group(8).strip(), index),
            "Files": [int(x) for x in re.findall(r"&n\[(\d+)\]", m.group(9))],
        })
    if not out:
        raise ValueError("no records found")
    count = re.search(r"std::vector<DirFile> n\((\d+)\);", source)
    if not count or int(count.group(1)) != len(out):
        raise ValueError(f"{len(out)} records, but the vector is made for "
                         f"{count.group(1) if count else 'none'}")
    return out
