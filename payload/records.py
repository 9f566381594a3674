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
"""
import re

_RECORD = re.compile(
    r'n\[(\d+)\] = \{\n'
    r'\s*\.Path = "((?:[^"\\]|\\.)*)"sv,\n'
    r'\s*\.Name = "((?:[^"\\]|\\.)*)"sv,\n'
    r'\s*\.Size = (-?\d+),\n'
    r'\s*\.Mode = 0x([0-9a-f]+)u,\n'
    r'\s*\.ModTime = (-?\d+),\n'
    r'\s*\.IsDir = (true|false),\n'
    r'\s*\.Compressed = (.*?)sv,\n'
    r'\s*\.Files = \{([^}]*)\},\n', re.S)
_RAW = re.compile(r'R"kb\((.*?)\)kb"', re.S)


_SIMPLE = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _unescape(s):
    """C string-literal escapes: octal, the one-letter ones, and \\X = X."""
    def one(m):
        e = m.group(1)
        return chr(int(e, 8)) if e[0] in "01234567" else _SIMPLE.get(e, e)
    return re.sub(r"\\([0-7]{1,3}|.)", one, s)


def _literal(text):
    if text.startswith('"'):
        return _unescape(text[1:-1])
    return "".join(_RAW.findall(text))


def parse(source):
    """The records in source order, each a dict with Path, Name, Size, Mode,
    ModTime, IsDir, Compressed (the text) and Files (child indices)."""
    out = []
    for m in _RECORD.finditer(source):
        index = int(m.group(1))
        if index != len(out):
            raise ValueError(f"record n[{index}] out of order")
        out.append({
            "Path": _unescape(m.group(2)),
            "Name": _unescape(m.group(3)),
            "Size": int(m.group(4)),
            "Mode": int(m.group(5), 16),
            "ModTime": int(m.group(6)),
            "IsDir": m.group(7) == "true",
            "Compressed": _literal(m.group(8).strip()),
            "Files": [int(x) for x in re.findall(r"&n\[(\d+)\]", m.group(9))],
        })
    if not out:
        raise ValueError("no records found")
    return out
