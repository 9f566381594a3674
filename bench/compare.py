#!/usr/bin/env python3
"""Whole-process benchmark: the launcher against the floor and its peers.

Run from anywhere:

    python3 bench/compare.py                 # builds with `cmake --preset default`
    python3 bench/compare.py --build-dir build-bench --runs 21

It builds the launcher and the generator, packs the payload tree (res/) as a
tar.gz (`tar -czf`) and a zip (`zip -qr`), puts a do-nothing `open` (a
symbolic link to `true`) first on PATH, and then, in one run, alternating the
commands round-robin after a warm-up, times N runs of each of:

  kestrelbox   the launcher, with a fresh TMPDIR each run
  cp -a        `cp -a res <fresh dir>`: the floor, the files must be written
  tar -xzf     the tar.gz unpacked into a fresh directory
  unzip -q     the zip unpacked into a fresh directory

The machine may be shared, so every command runs under `chrt -f 50` (the
real-time FIFO class) when this user may do that; the output says so, or
says that it could not and why. `--baseline [NAME=]PATH` adds another
launcher (an older build, or one built another way) to the same
round-robin, for an A/B comparison; it may be given several times.
`--launcher PATH` times another launcher than the build's own (one built
with another payload, say; give `--payload` its tree).

Each run's output tree is removed after the run, outside the timed part. It
prints the median and minimum wall time of each, then the ratios
launcher/floor, launcher/tar and launcher/unzip (of medians). Beside them: the
launcher's peak resident set (a few extra runs under /usr/bin/time) against
the decoded payload (sum of file sizes) and the budget decoded + 6 MiB, the
encoded payload (sum of the Compressed texts, as the generator's listing,
`kestrelbox-embed res --list --json`, gives them), and
the launcher's dynamic dependencies (readelf -d, otool -L on macOS).

Last, the generator: `kestrelbox-embed res -o <fresh file>` against
`tar -czf` of res/, alternating, medians and ratio, and the total encoded
size it writes against the total of the payload table's Encoded column.

`--cache` times the cache instead (doc/cache.md). It installs the build
into a scratch prefix, packs cached launchers with its kestrelbox-pack
(the payload tree, and a tree of 1,000 small files in 10 directories), and
times in one round-robin: a warm start of each (its tree already in the
cache: found whole, marked used, opened) against `cp -a` of the same tree,
and a cold start of the payload's (a fresh XDG_CACHE_HOME each run: the tree
written, made durable and published) against the build's launcher, which
writes into a fresh TMPDIR. It prints the medians and the ratios
warm/`cp -a` (targets 0.6 for the payload, 0.3 for the small files) and
cold/TMPDIR.

Figures only: nothing here passes or fails on time. Needs Python 3 (standard
library only), CMake, Ninja, tar, gzip, zip and unzip.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The payload table (its Encoded column: each record's Compressed length) and
# the reader of the generator's listing, both beside the payload.
sys.path.insert(0, os.path.join(ROOT, "payload"))
import records  # noqa: E402
import table  # noqa: E402

MB = 1e6


def log(msg):
    print(msg, flush=True)


def realtime_prefix():
    """["chrt", "-f", "50"] when this user may run a command so, else [].

    Says which, and why not."""
    chrt = shutil.which("chrt")
    if chrt is None:
        log("chrt not found: commands run at normal priority")
        return []
    r = subprocess.run([chrt, "-f", "50", "true"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        log("chrt -f 50 not permitted here (" + r.stderr.strip() +
            "): commands run at normal priority")
        return []
    log("every command runs under chrt -f 50")
    return [chrt, "-f", "50"]


def dependencies(launcher):
    """The launcher's dynamic dependencies, as the system's tool lists them."""
    if sys.platform == "darwin":
        r = subprocess.run(["otool", "-L", launcher], capture_output=True,
                           text=True)
        return [line.split()[0] for line in r.stdout.splitlines()[1:]
                if line.strip()]
    r = subprocess.run(["readelf", "-d", launcher], capture_output=True,
                       text=True)
    if r.returncode != 0:
        return ["(readelf failed: " + r.stderr.strip() + ")"]
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)


def run_checked(args, **kw):
    r = subprocess.run(args, **kw)
    if r.returncode != 0:
        sys.exit(f"compare.py: {' '.join(args)} failed with status {r.returncode}")


def build(build_dir, everything=False):
    """Configures (when needed) and builds the launcher and the generator
    (`everything`: all that the installation holds)."""
    if build_dir is None:
        build_dir = os.path.join(ROOT, "build")
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            run_checked(["cmake", "--preset", "default"], cwd=ROOT)
    else:
        build_dir = os.path.abspath(build_dir)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            run_checked(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release"])
    jobs = str(os.cpu_count() or 2)
    targets = [] if everything else ["--target", "kestrelbox", "kestrelbox-embed"]
    run_checked(["cmake", "--build", build_dir, "-j", jobs, *targets])
    return build_dir


def timed(argv, env=None, stderr_path=os.devnull):
    """Runs argv (searched on PATH), returns (seconds, status, rusage).

    posix_spawn keeps the harness's own cost per run small and equal for
    every command; the clock covers the spawn and the wait only.
    """
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, stderr_path,
         os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    env = os.environ if env is None else env
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    t1 = time.perf_counter()
    return t1 - t0, os.waitstatus_to_exitcode(status), ru


def peak_rss(argv, env):
    """The maximum resident set of argv in bytes, through /usr/bin/time.

    Not from the harness's own wait4: a child spawned from this Python
    process carries Python's high-water mark through exec, so its ru_maxrss
    is never below Python's. /usr/bin/time forks from a small process.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        if sys.platform == "darwin":
            cmd = ["/usr/bin/time", "-l", "-o", out.name] + argv
        else:
            cmd = ["/usr/bin/time", "-f", "%M", "-o", out.name] + argv
        r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            sys.exit(f"compare.py: {' '.join(cmd)} failed: {r.stderr!r}")
        text = out.read()
    if sys.platform == "darwin":
        m = re.search(r"(\d+)\s+maximum resident set size", text)
        return int(m.group(1))
    return int(text.strip().splitlines()[-1]) * 1024


def tree_sizes(top):
    """{relative path: size} of every regular file below top."""
    out = {}
    for dirpath, _, files in os.walk(top):
        for f in files:
            p = os.path.join(dirpath, f)
            out[os.path.relpath(p, top)] = os.path.getsize(p)
    return out


def encoded_total(embed, payload):
    """Sum of the Compressed lengths the generator `embed` gives the tree
    `payload`, from its listing."""
    return records.listing(embed, payload)["totals"]["encoded"]


def summary(xs):
    return statistics.median(xs), min(xs)


def fmt_ms(s):
    return f"{s * 1e3:8.1f}"


def race(commands, runs, warmup):
    """Round-robin timing. commands: name -> (prepare, argv/env, cleanup).

    Each round starts with the next command in turn, so no command always
    follows the same one.
    """
    names = list(commands)
    times = {n: [] for n in names}
    extra = {n: [] for n in names}
    for r in range(warmup + runs):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            prepare, cleanup = commands[n]
            argv, env, err = prepare(r)
            dt, code, ru = timed(argv, env, err)
            if code != 0:
                msg = ""
                if err != os.devnull and os.path.exists(err):
                    with open(err, errors="replace") as f:
                        msg = f.read()
                sys.exit(f"compare.py: {' '.join(argv)} exited {code}\n{msg}")
            cleanup(r, r < warmup)
            if r >= warmup:
                times[n].append(dt)
                extra[n].append(ru)
    return times, extra


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", help="build directory (default: the "
                    "default preset's build/, configured when missing; a "
                    "directory given here is configured as Release)")
    ap.add_argument("--no-build", action="store_true",
                    help="use the build directory as it is")
    ap.add_argument("--runs", type=int, default=15, help="timed runs per command")
    ap.add_argument("--warmup", type=int, default=2, help="untimed rounds first")
    ap.add_argument("--gen-runs", type=int, default=5,
                    help="timed runs of the generator comparison (0: skip it)")
    ap.add_argument("--mem-runs", type=int, default=5,
                    help="runs under /usr/bin/time for the peak memory")
    ap.add_argument("--payload", default=os.path.join(ROOT, "payload", "res"),
                    help="payload tree (default: res/)")
    ap.add_argument("--launcher", help="the launcher to time (default: "
                    "the build's bin/kestrelbox)")
    ap.add_argument("--baseline", action="append", default=[],
                    help="[NAME=]PATH: another launcher carrying the same "
                    "payload, timed in the same round-robin")
    ap.add_argument("--cache", action="store_true",
                    help="time the cache's warm and cold starts instead (see above)")
    args = ap.parse_args()

    if args.no_build:
        build_dir = os.path.abspath(args.build_dir or os.path.join(ROOT, "build"))
    else:
        build_dir = build(args.build_dir, everything=args.cache)
    launcher = os.path.abspath(args.launcher) if args.launcher else \
        os.path.join(build_dir, "bin", "kestrelbox")
    embed = os.path.join(build_dir, "bin", "kestrelbox-embed")
    payload = os.path.abspath(args.payload)
    for p in (launcher, embed):
        if not os.access(p, os.X_OK):
            sys.exit(f"compare.py: {p} is missing")

    work = tempfile.mkdtemp(prefix="kestrelbox-bench-")
    try:
        if args.cache:
            cache_bench(args, build_dir, launcher, payload, work)
        else:
            bench(args, build_dir, launcher, embed, payload, work)
    finally:
        for dirpath, dirnames, _ in os.walk(work):
            for d in dirnames:
                path = os.path.join(dirpath, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        shutil.rmtree(work, ignore_errors=True)


def bench(args, build_dir, launcher, embed, payload, work):
    parent, base = os.path.split(payload)
    tgz = os.path.join(work, "payload.tar.gz")
    zipf = os.path.join(work, "payload.zip")
    run_checked(["tar", "-czf", tgz, "-C", parent, base])
    run_checked(["zip", "-qr", zipf, base], cwd=parent)

    # A do-nothing `open` first on PATH.
    bindir = os.path.join(work, "bin")
    os.mkdir(bindir)
    true = shutil.which("true") or "/bin/true"
    os.symlink(true, os.path.join(bindir, "open"))
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")

    sizes = tree_sizes(payload)
    decoded = sum(sizes.values())
    encoded = encoded_total(embed, payload)

    def fresh(r, tag):
        return os.path.join(work, f"{tag}{r}")

    def rm(tag):
        def cleanup(r, first):
            d = fresh(r, tag)
            if (tag == "tmp" or tag.startswith("base")) and first:
                check_extraction(d, sizes)
            shutil.rmtree(d)
        return cleanup

    rt = realtime_prefix()

    def prep_launcher_of(exe, tag):
        def prep(r):
            d = fresh(r, tag)
            os.mkdir(d)
            e = dict(env)
            e["TMPDIR"] = d
            return rt + [exe], e, os.path.join(work, "launcher.err")
        return prep

    prep_launcher = prep_launcher_of(launcher, "tmp")

    def prep_cp(r):
        return rt + ["cp", "-a", payload, fresh(r, "cp")], env, os.devnull

    def prep_tar(r):
        d = fresh(r, "tar")
        os.mkdir(d)
        return rt + ["tar", "-xzf", tgz, "-C", d], env, os.devnull

    def prep_unzip(r):
        return rt + ["unzip", "-q", zipf, "-d", fresh(r, "zip")], env, os.devnull

    commands = {
        "kestrelbox": (prep_launcher, rm("tmp")),
        "cp -a": (prep_cp, rm("cp")),
        "tar -xzf": (prep_tar, rm("tar")),
        "unzip -q": (prep_unzip, rm("zip")),
    }
    baselines = {}
    for i, b in enumerate(args.baseline):
        name, _, path = b.rpartition("=")
        baselines[name or ("baseline" if i == 0 else f"baseline{i + 1}")] = \
            os.path.abspath(path)
    for i, (name, path) in enumerate(baselines.items()):
        commands[name] = (prep_launcher_of(path, f"base{i}_"), rm(f"base{i}_"))
    log(f"payload: {payload} ({len(sizes)} files, {decoded / MB:.2f} MB); "
        f"{args.runs} runs each after {args.warmup} warm-up rounds")
    times, rus = race(commands, args.runs, args.warmup)

    log("")
    log(f"{'command':<12} {'median ms':>9} {'min ms':>8} "
        f"{'user ms':>8} {'sys ms':>8}")
    for n, ts in times.items():
        med, lo = summary(ts)
        user = statistics.median(ru.ru_utime for ru in rus[n])
        sys_ = statistics.median(ru.ru_stime for ru in rus[n])
        log(f"{n:<12} {fmt_ms(med)} {fmt_ms(lo)} {fmt_ms(user)} {fmt_ms(sys_)}")

    def peaks(exe):
        out = []
        for r in range(args.mem_runs):
            argv, e, _ = prep_launcher_of(exe, "tmp")(f"mem{r}")
            out.append(peak_rss(argv[len(rt):], e))
            rm("tmp")(f"mem{r}", False)
        return out

    rss = peaks(launcher)
    log("")
    log(f"peak memory of the launcher (maximum resident set, "
        f"{args.mem_runs} runs under /usr/bin/time):")
    log(f"  median {statistics.median(rss) / MB:7.2f} MB, "
        f"max {max(rss) / MB:7.2f} MB")
    for name, path in baselines.items():
        other = peaks(path)
        log(f"  {name}: median {statistics.median(other) / MB:7.2f} MB, "
            f"max {max(other) / MB:7.2f} MB")
    log(f"  decoded payload {decoded / MB:7.2f} MB")
    budget = decoded + 6 * 2**20
    log(f"  budget          {budget / MB:7.2f} MB (decoded + 6 MiB)"
        f"  -> peak/budget {max(rss) / budget:.2f}   target <= 1.0")
    log(f"  encoded payload {encoded / MB:7.2f} MB (Compressed texts, as kestrelbox-embed "
        "--list --json gives them)")
    log("")
    log("the launcher's dynamic dependencies: " +
        (", ".join(dependencies(launcher)) or "none"))

    if args.gen_runs > 0:
        generator(args, embed, payload, work)

    med = {n: statistics.median(ts) for n, ts in times.items()}
    log("")
    log("ratios (medians):")
    log(f"  launcher/floor (cp -a)  {med['kestrelbox'] / med['cp -a']:6.2f}"
        "   target <= 1.5")
    log(f"  launcher/tar -xzf       {med['kestrelbox'] / med['tar -xzf']:6.2f}"
        "   target <= 0.2")
    log(f"  launcher/unzip -q       {med['kestrelbox'] / med['unzip -q']:6.2f}")
    for name in baselines:
        log(f"  launcher/{name:<14} {med['kestrelbox'] / med[name]:6.2f}")
        log(f"  {name}/floor (cp -a)  {med[name] / med['cp -a']:6.2f}")


def small_files_tree(top, count=1000, dirs=10):
    """A bundle and `count` small files (100 to 2,000 bytes of text each)
    spread over `dirs` directories below `top`."""
    rng = random.Random(1000)
    os.makedirs(os.path.join(top, "App.app", "Contents"))
    with open(os.path.join(top, "App.app", "Contents", "Info.plist"), "w") as f:
        f.write("<plist/>\n")
    for i in range(count):
        d = os.path.join(top, "App.app", "Contents", "Resources", "d%02d" % (i % dirs))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.txt" % i), "w") as f:
            f.write("".join(rng.choice("abcdefghij \n") for _ in range(rng.randint(100, 2000))))


def cache_bench(args, build_dir, launcher, payload, work):
    prefix = os.path.join(work, "prefix")
    run_checked(["cmake", "--install", build_dir, "--prefix", prefix],
                stdout=subprocess.DEVNULL)
    pack = os.path.join(prefix, "bin", "kestrelbox-pack")
    small = os.path.join(work, "small", "res")
    small_files_tree(small)
    cached = {"payload": os.path.join(work, "cached-payload"),
              "small": os.path.join(work, "cached-small")}
    for tree, out in ((payload, cached["payload"]), (small, cached["small"])):
        log(f"packing {out} (--cache) ...")
        run_checked([pack, tree, "-o", out, "--cache"])

    bindir = os.path.join(work, "bin")
    os.mkdir(bindir)
    os.symlink(shutil.which("true") or "/bin/true", os.path.join(bindir, "open"))
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env.pop("XDG_CACHE_HOME", None)
    rt = realtime_prefix()

    def fresh(r, tag):
        return os.path.join(work, f"{tag}{r}")

    def warm(exe):
        # One cache, filled before the runs: every run finds the tree.
        base = os.path.join(work, "warm-" + os.path.basename(exe))
        os.mkdir(base, 0o700)
        e = dict(env, XDG_CACHE_HOME=base, TMPDIR=os.path.join(work, "unused"))
        run_checked([exe], env=e)

        def prep(r):
            return rt + [exe], e, os.path.join(work, "launcher.err")
        return prep, lambda r, first: None

    def cold(exe, tag):
        def prep(r):
            base = fresh(r, tag)
            os.mkdir(base, 0o700)
            return rt + [exe], dict(env, XDG_CACHE_HOME=base), \
                os.path.join(work, "launcher.err")
        return prep, remove_tree(tag)

    def tmp_mode(exe, tag):
        def prep(r):
            d = fresh(r, tag)
            os.mkdir(d)
            return rt + [exe], dict(env, TMPDIR=d), os.path.join(work, "launcher.err")
        return prep, remove_tree(tag)

    def copy(tree, tag):
        def prep(r):
            return rt + ["cp", "-a", tree, fresh(r, tag)], env, os.devnull
        return prep, remove_tree(tag)

    def remove_tree(tag):
        def cleanup(r, first):
            for dirpath, dirnames, _ in os.walk(fresh(r, tag)):
                for d in dirnames:
                    if not os.path.islink(os.path.join(dirpath, d)):
                        os.chmod(os.path.join(dirpath, d), 0o700)
            shutil.rmtree(fresh(r, tag))
        return cleanup

    commands = {
        "warm payload": warm(cached["payload"]),
        "cp -a payload": copy(payload, "cp"),
        "warm small": warm(cached["small"]),
        "cp -a small": copy(small, "cps"),
        "cold payload": cold(cached["payload"], "cold"),
        "TMPDIR payload": tmp_mode(launcher, "tmp"),
    }
    sizes = tree_sizes(payload)
    log(f"payload: {payload} ({len(sizes)} files, {sum(sizes.values()) / MB:.2f} MB); "
        f"small: 1000 files, {sum(tree_sizes(small).values()) / MB:.2f} MB; "
        f"{args.runs} runs each after {args.warmup} warm-up rounds")
    times, rus = race(commands, args.runs, args.warmup)

    log("")
    log(f"{'command':<16} {'median ms':>9} {'min ms':>8} {'user ms':>8} {'sys ms':>8}")
    for n, ts in times.items():
        med, lo = summary(ts)
        user = statistics.median(ru.ru_utime for ru in rus[n])
        sys_ = statistics.median(ru.ru_stime for ru in rus[n])
        log(f"{n:<16} {fmt_ms(med)} {fmt_ms(lo)} {fmt_ms(user)} {fmt_ms(sys_)}")
    med = {n: statistics.median(ts) for n, ts in times.items()}
    log("")
    log("ratios (medians):")
    log(f"  warm/cp -a, payload          {med['warm payload'] / med['cp -a payload']:6.2f}"
        "   target <= 0.6")
    log(f"  warm/cp -a, 1,000 small      {med['warm small'] / med['cp -a small']:6.2f}"
        "   target <= 0.3")
    log(f"  cold/TMPDIR mode, payload    {med['cold payload'] / med['TMPDIR payload']:6.2f}")


def check_extraction(tmpdir, sizes):
    """The launcher wrote one kestrelbox* directory holding the tree."""
    made = os.listdir(tmpdir)
    if len(made) != 1 or not made[0].startswith("kestrelbox"):
        sys.exit(f"compare.py: launcher left {made} in {tmpdir}")
    got = tree_sizes(os.path.join(tmpdir, made[0]))
    if got != sizes:
        sys.exit("compare.py: the extracted tree differs from the payload")


def generator(args, embed, payload, work):
    parent, base = os.path.split(payload)
    out = os.path.join(work, "gen")
    os.mkdir(out)

    def prep_embed(r):
        return [embed, payload, "-o", os.path.join(out, f"static{r}.cc")], \
            None, os.path.join(work, "embed.err")

    def prep_tar(r):
        return ["tar", "-czf", os.path.join(out, f"t{r}.tar.gz"), "-C", parent,
                base], None, os.devnull

    def keep_last(name):
        def cleanup(r, first):
            p = os.path.join(out, name.format(r))
            if r == last:
                return
            os.remove(p)
        return cleanup

    last = args.gen_runs  # one warm-up round, then gen_runs rounds
    commands = {
        "kestrelbox-embed": (prep_embed, keep_last("static{}.cc")),
        "tar -czf": (prep_tar, keep_last("t{}.tar.gz")),
    }
    times, _ = race(commands, args.gen_runs, 1)
    enc = encoded_total(embed, payload)
    tgz = os.path.getsize(os.path.join(out, f"t{last}.tar.gz"))
    want = sum(row[5] for row in table.ROWS)

    log("")
    log(f"generator ({args.gen_runs} runs each after 1 warm-up round):")
    log(f"{'command':<18} {'median ms':>9} {'min ms':>8}")
    for n, ts in times.items():
        med, lo = summary(ts)
        log(f"{n:<18} {fmt_ms(med)} {fmt_ms(lo)}")
    ratio = statistics.median(times["kestrelbox-embed"]) / \
        statistics.median(times["tar -czf"])
    log(f"  embed/tar -czf (medians)  {ratio:.2f}   target < 1.0")
    log(f"  encoded total {enc} characters; table total {want} "
        f"({enc / want:.3f} of it, target <= 1.0); tar.gz {tgz} bytes")


if __name__ == "__main__":
    main()
