#!/usr/bin/env python3
"""Scale series: how the generator, the compilers and the launcher fare as
the payload grows in bytes and in files.

    python3 bench/scale.py --build-dir build-e                # every size
    python3 bench/scale.py --build-dir build-e --only 1MB,1000files
    python3 bench/scale.py --build-dir build-e --skip 300MB --compilers g++

Uses an existing build (kestrelbox-embed in BUILD/bin, the installed-layout
prefix BUILD/tools/pack/prefix that kestrelbox-pack's tests use, with its
pack.recipe). For each payload it makes a tree in a scratch directory:

  NMB      N MB: nine tenths incompressible (a few large random files), one
           tenth text (files of 4 to 64 KiB)
  Nfiles   N small text files (200 bytes to 4 KiB) in directories of 100

and measures, one run each (figures only, never pass or fail):

  generator   kestrelbox-embed (--parts as kestrelbox_embed() would choose:
              one per 24 MiB of the tree) wall time and peak resident set,
              against `tar -czf` of the same tree
  source      bytes of the generated files, and their number
  compile     for each compiler, the generated files compiled two at a time
              (-O2, as kestrelbox-pack does) and linked into a launcher: wall
              time, peak resident set of the largest compiler process
  launcher    its size, its wall time (median of --runs, each command under
              `chrt -f 50` when permitted, as compare.py runs them) against `cp -a` and
              `tar -xzf` of the same tree (ratios from the same run), and
              its peak resident set; the tree it wrote must equal the
              source byte for byte, or the run stops

and prints one Markdown table. Needs Python 3, /usr/bin/time, tar, gzip and
the compilers.
"""

import argparse
import concurrent.futures
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from compare import realtime_prefix

MB = 1_000_000
MiB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SIZES = ["1MB", "18MB", "100MB", "300MB", "1000files", "10000files", "50000files"]

WORDS = ("open close read write payload launcher bundle archive tree record "
         "chunk literal decode encode gzip base64 store node path name").split()


def tree_difference(want, got):
    """The first path (relative) where the trees `want` and `got` differ in
    their entries, kinds, link targets or file bytes; None when they agree."""
    for here, dirs, files in os.walk(want):
        rel = os.path.relpath(here, want)
        other = os.path.join(got, rel)
        if sorted(os.listdir(here)) != sorted(os.listdir(other)):
            return rel + "/: other entries"
        for name in dirs + files:
            a, b = os.path.join(here, name), os.path.join(other, name)
            if os.path.islink(a) or os.path.islink(b):
                if not (os.path.islink(a) and os.path.islink(b)) or os.readlink(a) != os.readlink(b):
                    return os.path.join(rel, name)
            elif os.path.isdir(a) != os.path.isdir(b):
                return os.path.join(rel, name)
            elif not os.path.isdir(a) and not filecmp.cmp(a, b, shallow=False):
                return os.path.join(rel, name)
    return None


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def text(rng, n):
    out = []
    size = 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()


def make_tree(kind, top):
    """Writes the tree named `kind` ("18MB", "1000files") below `top`/res;
    returns (files, bytes)."""
    rng = random.Random(kind)
    res = os.path.join(top, "res")
    os.makedirs(os.path.join(res, "App.app", "Contents", "MacOS"))
    files = total = 0

    def put(rel, data):
        nonlocal files, total
        p = os.path.join(res, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        files += 1
        total += len(data)

    put("App.app/Contents/Info.plist", b"<plist version=\"1.0\"><dict/></plist>\n")
    if kind.endswith("MB"):
        size = int(kind[:-2]) * MB
        big = size * 9 // 10
        pieces = max(1, big // (32 * MB) + 1)
        for i in range(pieces):
            put("App.app/Contents/Resources/blob%d.bin" % i, os.urandom(big // pieces))
        left, i = size - big, 0
        while left > 0:
            n = min(left, rng.randint(4096, 65536))
            put("docs/%03d/page%d.txt" % (i // 100, i), text(rng, n))
            left -= n
            i += 1
    else:
        for i in range(int(kind[:-5]) - 1):
            put("data/d%04d/f%05d.txt" % (i // 100, i), text(rng, rng.randint(200, 4096)))
    return files, total


def measure(argv, env=None, cwd=None):
    """Runs argv under /usr/bin/time; returns (seconds, peak bytes)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", out.name] + argv,
                           env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv), r.stderr.decode()[-2000:]))
        sec, kib = out.read().strip().splitlines()[-1].split()
    return float(sec), int(kib) * 1024


def wall(argv, env=None, cwd=None):
    t0 = time.perf_counter()
    subprocess.run(argv, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def read_recipe(prefix):
    compile_args, link_args = [], []
    with open(os.path.join(prefix, "lib", "kestrelbox", "pack.recipe")) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, arg = line.split(" ", 1)
            arg = arg.replace("<prefix>", prefix)
            (compile_args if kind == "compile" else link_args).append(arg)
    return compile_args, link_args


def parts_for(total):
    # As kestrelbox_embed() chooses at configure time.
    kib = total // 1024 + 1
    return 0 if kib <= 24576 else (kib + 24575) // 24576


def one(kind, args, embed, recipe, work):
    row = {"payload": kind}
    log("== %s" % kind)
    top = os.path.join(work, kind)
    files, total = make_tree(kind, top)
    res = os.path.join(top, "res")
    row["files"], row["bytes"] = files, total
    gen = os.path.join(top, "gen")
    os.makedirs(gen)
    out = os.path.join(gen, "payload.cc")
    parts = parts_for(total)
    row["gen_s"], row["gen_rss"] = measure([embed, res, "--root", "res", "-o", out,
                                            "--parts", str(parts)])
    row["targz_s"] = wall(["tar", "-czf", os.path.join(top, "res.tar.gz"), "-C", top, "res"])
    sources = ["payload.cc"] + ["payload.%d.cc" % k for k in range(1, parts + 1)]
    row["src_bytes"] = sum(os.path.getsize(os.path.join(gen, s)) for s in sources)
    row["src_files"] = len(sources)
    log("   %d files, %.1f MB; generator %.2f s, %.0f MiB; tar -czf %.2f s; source %.1f MB in %d files"
        % (files, total / MB, row["gen_s"], row["gen_rss"] / MiB, row["targz_s"],
           row["src_bytes"] / MB, len(sources)))
    compile_args, link_args = recipe
    launcher = None
    for cxx in args.compilers:
        objdir = os.path.join(top, "obj-" + cxx)
        os.makedirs(objdir)
        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            # Largest first, so that the two lanes end together.
            order = sorted(sources, key=lambda s: -os.path.getsize(os.path.join(gen, s)))
            results = list(pool.map(lambda s: measure(
                [cxx] + compile_args + ["-c", os.path.join(gen, s), "-o",
                                        os.path.join(objdir, s[:-3] + ".o")]), order))
        objs = [os.path.join(objdir, s[:-3] + ".o") for s in sources]
        exe = os.path.join(top, "kestrelbox-" + cxx)
        link_s, link_rss = measure([cxx] + objs + link_args + ["-o", exe])
        row["cc_" + cxx] = (time.perf_counter() - t0, max([link_rss] + [r[1] for r in results]))
        log("   %s: compile+link %.1f s (link %.1f s, %.0f MiB), peak %.0f MiB"
            % (cxx, row["cc_" + cxx][0], link_s, link_rss / MiB, row["cc_" + cxx][1] / MiB))
        launcher = launcher or exe
    row["launcher_bytes"] = os.path.getsize(launcher)

    # The launcher against cp -a and tar -xzf, round-robin.
    bindir = os.path.join(top, "bin")
    os.makedirs(bindir)
    os.symlink(shutil.which("true"), os.path.join(bindir, "open"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
    times = {"launcher": [], "cp": [], "tar": []}
    for i in range(args.runs):
        for name in times:
            dest = os.path.join(top, "run-%s-%d" % (name, i))
            os.makedirs(dest)
            if name == "launcher":
                e = dict(env, TMPDIR=dest)
                times[name].append(wall(args.rt + [launcher], env=e))
            elif name == "cp":
                times[name].append(wall(args.rt + ["cp", "-a", res, dest + "/res"]))
            else:
                times[name].append(wall(args.rt + ["tar", "-xzf", os.path.join(top, "res.tar.gz"),
                                                   "-C", dest]))
            shutil.rmtree(dest)
    for name in times:
        row[name + "_s"] = statistics.median(times[name])
    dest = os.path.join(top, "run-rss")
    os.makedirs(dest)
    _, row["launcher_rss"] = measure([launcher], env=dict(env, TMPDIR=dest))
    [extracted] = os.listdir(dest)
    differs = tree_difference(res, os.path.join(dest, extracted))
    if differs:
        sys.exit("%s: the launcher's tree differs from the source: %s" % (kind, differs))
    log("   launcher's tree equal to the source, byte for byte")
    shutil.rmtree(dest)
    log("   launcher %.1f MB: %.3f s (cp -a %.3f, tar -xzf %.3f), peak %.0f MiB"
        % (row["launcher_bytes"] / MB, row["launcher_s"], row["cp_s"], row["tar_s"],
           row["launcher_rss"] / MiB))
    shutil.rmtree(top)
    return row


def table(rows, compilers):
    head = ["payload", "files", "MB", "generator s (tar -czf s)", "generator MiB", "source MB (files)"]
    for c in compilers:
        head += ["%s compile+link s" % c, "%s peak MiB" % c]
    head += ["launcher MB", "launcher s", "/cp -a", "/tar -xzf", "launcher MiB"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        cells = [r["payload"], "%d" % r["files"], "%.1f" % (r["bytes"] / MB),
                 "%.2f (%.2f)" % (r["gen_s"], r["targz_s"]), "%.0f" % (r["gen_rss"] / MiB),
                 "%.1f (%d)" % (r["src_bytes"] / MB, r["src_files"])]
        for c in compilers:
            s, m = r["cc_" + c]
            cells += ["%.1f" % s, "%.0f" % (m / MiB)]
        cells += ["%.1f" % (r["launcher_bytes"] / MB), "%.3f" % r["launcher_s"],
                  "%.2f" % (r["launcher_s"] / r["cp_s"]), "%.2f" % (r["launcher_s"] / r["tar_s"]),
                  "%.0f" % (r["launcher_rss"] / MiB)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", help="comma-separated sizes (default: all of %s)" % ",".join(SIZES))
    ap.add_argument("--skip", default="", help="comma-separated sizes to leave out")
    ap.add_argument("--compilers", default="g++,clang++")
    ap.add_argument("--jobs", type=int, default=2, help="compilers at once (default 2)")
    ap.add_argument("--runs", type=int, default=5, help="launcher, cp and tar runs (default 5)")
    ap.add_argument("--work", help="scratch directory (default: a fresh one under $TMPDIR)")
    args = ap.parse_args()
    args.rt = realtime_prefix()  # the launcher, cp and tar runs
    args.compilers = args.compilers.split(",")
    build = os.path.abspath(args.build_dir)
    embed = os.path.join(build, "bin", "kestrelbox-embed")
    prefix = os.path.join(build, "tools", "pack", "prefix")
    recipe = read_recipe(prefix)
    sizes = args.only.split(",") if args.only else SIZES
    sizes = [s for s in sizes if s not in args.skip.split(",")]
    work = tempfile.mkdtemp(prefix="kestrelbox-scale.", dir=args.work)
    rows = []
    try:
        for kind in sizes:
            rows.append(one(kind, args, embed, recipe, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if rows:
            print(table(rows, args.compilers))


if __name__ == "__main__":
    main()
