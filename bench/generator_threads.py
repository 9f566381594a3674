#!/usr/bin/env python3
"""Two generators on one tree, alternating: wall time and the most threads
each was seen to run.

    python3 bench/generator_threads.py TREE BEFORE AFTER [--cpus LIST] [--runs N]

BEFORE and AFTER are kestrelbox-embed binaries (an older build's and this
one's, say). Each run is `kestrelbox-embed TREE --root res -o <scratch>`,
under `taskset -c LIST` when --cpus is given; the threads are read from
/proc/PID/status while it runs (Linux only). Figures only, never pass or
fail.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def run(argv):
    """(seconds, the most threads seen) of argv."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv)
    most = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with status {proc.returncode}")
    return time.perf_counter() - t0, most


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tree")
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--cpus", help="taskset's CPU list for every run")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    gens = {"before": args.before, "after": args.after}
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    times = {k: [] for k in gens}
    threads = dict.fromkeys(gens, 0)
    out = tempfile.mkdtemp(prefix="kestrelbox-genbench.")
    try:
        for r in range(args.runs + 1):  # the first round warms up
            for name, gen in gens.items():
                t, most = run(prefix + [gen, args.tree, "--root", "res", "-o",
                                        os.path.join(out, name + ".cc")])
                if r:
                    times[name].append(t)
                threads[name] = max(threads[name], most)
    finally:
        shutil.rmtree(out)
    for name in gens:
        print(f"{name:7} median {statistics.median(times[name]) * 1e3:8.0f} ms, "
              f"most threads seen {threads[name]}")
    print(f"after/before {statistics.median(times['after']) / statistics.median(times['before']):.2f}")


if __name__ == "__main__":
    main()
