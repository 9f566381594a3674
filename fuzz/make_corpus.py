#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus into fuzz/corpus/<target>/.

Small valid and damaged inputs: for the decoder, encodings in the
generator's layout and in every other layout the reader accepts, and one
damaged input per failure text; for the clean join, paths with every kind of
element; for the round trip, a level byte followed by content. Deterministic:
running it again rewrites the same files.
"""
import base64
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])


def member(data, level=9, header=HEADER, strategy=zlib.Z_DEFAULT_STRATEGY,
           zdict=None):
    if zdict:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy, zdict)
    else:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    raw = c.compress(data) + c.flush()
    return header + raw + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def lines(binary, width=80, eol="\n"):
    b = base64.b64encode(binary).decode()
    out = eol
    for i in range(0, len(b), width):
        out += b[i:i + width] + eol
    return out


def flag_header(flags, extra=b"", name=b"", comment=b""):
    h = bytes([0x1F, 0x8B, 0x08, flags, 1, 2, 3, 4, 2, 3])
    if flags & 0x04:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        h += name + b"\0"
    if flags & 0x10:
        h += comment + b"\0"
    if flags & 0x02:
        h += struct.pack("<H", zlib.crc32(h) & 0xFFFF)
    return h


def decode_seeds():
    text = b"Printers=Printers.zip\nserver=print.example:631\n" * 3
    m = member(text)
    s = {}
    s["valid_text"] = lines(m)
    s["valid_empty_content"] = lines(member(b""))
    s["valid_zeros"] = lines(member(bytes(3000)))
    s["valid_stored"] = lines(member(bytes(range(256)), level=0))
    s["valid_fixed_huffman"] = lines(member(b"abcabcabc", strategy=zlib.Z_FIXED))
    s["valid_crlf"] = lines(m, eol="\r\n")
    s["valid_odd_lines"] = lines(m, width=7)
    s["valid_one_line"] = lines(m, width=10**6).strip("\n")
    s["valid_two_members"] = lines(m + member(b"second"))
    s["valid_header_flags"] = lines(
        flag_header(0x1F, extra=b"xx\x02\x00ab", name=b"name.txt", comment=b"hi")
        + member(text)[10:])
    s["valid_fname"] = lines(flag_header(0x08, name=b"a") + member(b"x")[10:])
    # One damaged input per failure text.
    s["eof_empty"] = ""
    s["eof_line_breaks"] = "\n\r\n\n"
    s["unexpected_eof_not_quad"] = lines(m)[:-3] + "\n"
    s["unexpected_eof_truncated"] = lines(m[:len(m) // 2])
    s["unexpected_eof_in_header"] = lines(m[:6])
    s["unexpected_eof_short_tail"] = lines(m + m[:5])
    illegal = list(lines(m))
    illegal[30] = "*"
    s["illegal_character"] = "".join(illegal)
    s["illegal_after_padding"] = lines(member(b"ab")) + "QQ==\n"
    s["invalid_header_magic"] = lines(m).replace("H4sI", "H5sI", 1)
    s["invalid_header_junk_after"] = lines(m + b"0123456789abc")
    s["invalid_header_reserved_flag"] = lines(bytes([0x1F, 0x8B, 8, 0x20]) + m[4:])
    bad_hcrc = bytearray(flag_header(0x02) + member(b"x")[10:])
    bad_hcrc[10] ^= 1
    s["invalid_header_hcrc"] = lines(bytes(bad_hcrc))
    corrupt = bytearray(m)
    corrupt[10] = 0xFF  # deflate block type 3
    s["corrupt_block_type"] = lines(bytes(corrupt))
    corrupt = bytearray(m)
    corrupt[len(m) // 2] ^= 0x55
    s["corrupt_middle"] = lines(bytes(corrupt))
    # Matches that reach back before the member's start: into nothing, or
    # into the previous member's output, which a member may not see.
    s["corrupt_lookback"] = lines(member(text, zdict=text))
    s["corrupt_lookback_previous_member"] = lines(m + member(text, zdict=text))
    crc = bytearray(m)
    crc[-8] ^= 1
    s["checksum_crc"] = lines(bytes(crc))
    size = bytearray(m)
    size[-1] ^= 1
    s["checksum_length"] = lines(bytes(size))
    return {k: v.encode() for k, v in s.items()}


def path_seeds():
    paths = [
        "", "/", ".", "..", "//", "/res", "/res/", "res", "/res/./x",
        "/res/App.app/Contents/../Info.plist", "a//b/./c/", "../../x",
        "/../a", "/../../", "a/../..", "a/b/../../../c", "./", "...", "/..a/b..",
        "x/./../y/.", "tmp\0kestrelbox123456789", "\0\0/res\0App.app",
        "/tmp//\0/res\0Info.plist", "rel\0..\0..\0up",
    ]
    return {"p%02d" % i: p.encode() for i, p in enumerate(paths)}


def roundtrip_seeds():
    s = {
        "empty_level9": b"\x09",
        "text_level0": b"\x00hello, world\n",
        "text_level12": b"\x0c" + b"key=value\n" * 20,
        "zeros_level1": b"\x01" + bytes(2000),
        "bytes_level6": b"\x06" + bytes(range(256)),
        "one_byte_level3": b"\x03\xff",
        "sixty_bytes": b"\x05" + b"y" * 60,
        "sixty_one_bytes": b"\x05" + b"y" * 61,
    }
    return s


def main():
    for target, seeds in (("decode", decode_seeds()), ("path", path_seeds()),
                          ("roundtrip", roundtrip_seeds())):
        d = os.path.join(HERE, "corpus", target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in sorted(seeds.items()):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
