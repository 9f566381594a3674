#!/usr/bin/env python3
"""Per-file figures of the payload: size, encoded length (the length of the
record's Compressed text), the real product's encoded length, and their
ratio.

  figures.py [--listing FILE] [--embed PROGRAM] [--res DIR]

With --listing, lengths are read from what `kestrelbox-embed DIR --list
--json` printed; with --embed, that program lists the tree; otherwise each
file is encoded here the way the generator does (libdeflate at its default
level).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoding  # noqa: E402
import records  # noqa: E402
import table  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def measured(args):
    if args.embed:
        recs = records.listing(args.embed, args.res)["records"]
        source = "kestrelbox-embed"
    elif args.listing:
        with open(args.listing, encoding="utf-8") as f:
            recs = records.load(f.read())["records"]
        source = args.listing
    else:
        lengths = {}
        for path, is_dir, *_ in table.ROWS:
            if not is_dir:
                with open(os.path.join(args.res, table.rel(path)), "rb") as f:
                    data = f.read()
                lengths[path] = (len(data), encoding.encoded_length(data))
        return lengths, f"encoded here ({encoding.COMPRESSOR}, level {encoding.DEFAULT_LEVEL})"
    # The generator names the root after the directory; compare below it.
    root = recs[0]["path"]
    return ({table.ROOT + r["path"][len(root):]: (r["size"], r["encoded"]) for r in recs if r["kind"] == "file"},
            source)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listing", help="what kestrelbox-embed --list --json printed for the tree")
    ap.add_argument("--embed", help="kestrelbox-embed program to run on the tree")
    ap.add_argument("--res", default=os.path.join(REPO, "payload", "res"), help="payload tree (default: %(default)s)")
    args = ap.parse_args()
    lengths, source = measured(args)
    print(f"# encoded lengths: {source}")
    print(f"| {'Path':<52} | {'Size':>9} | {'Encoded':>9} | {'Table':>9} | {'Ratio':>6} |")
    print(f"|{'-' * 54}|{'-' * 11}|{'-' * 11}|{'-' * 11}|{'-' * 8}|")
    total = [0, 0, 0]
    worst = 0.0
    for path, is_dir, size, _, _, want in table.ROWS:
        if is_dir:
            continue
        got_size, got = lengths[path]
        ratio = got / want
        worst = max(worst, abs(ratio - 1))
        total = [total[0] + got_size, total[1] + got, total[2] + want]
        print(f"| {path:<52} | {got_size:>9} | {got:>9} | {want:>9} | {ratio:>6.3f} |")
    print(f"| {'total':<52} | {total[0]:>9} | {total[1]:>9} | {total[2]:>9} | {total[1] / total[2]:>6.3f} |")
    print(f"# largest distance from the table: {worst:.1%} (allowed {table.TOLERANCE:.0%})")


if __name__ == "__main__":
    main()
