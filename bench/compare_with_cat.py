#!/usr/bin/env python3
"""Times vorlane-scan against `cat FILE > /dev/null` on the same file, in
alternating runs with the file in the page cache, and reports the medians,
their ratio and the scanner's peak resident memory (through GNU time).

usage: compare_with_cat.py VORLANE_SCAN FILE... [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import statistics
import time


def timed(argv):
    """Wall time in seconds of one run."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(null)
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        raise SystemExit(f"{argv} exited with {code}")
    return elapsed


def peak_memory_mib(argv):
    """Peak resident memory through GNU time: a child of this interpreter
    would count the interpreter's own pages from before the exec."""
    if not shutil.which("/usr/bin/time"):
        return None
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    return int(out.strip().splitlines()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanner")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    worst = 0.0
    for path in args.files:
        timed(["cat", path])  # into the page cache
        cat, scan = [], []
        for _ in range(args.runs):
            cat.append(timed(["cat", path]))
            scan.append(timed([args.scanner, path]))
        rss = peak_memory_mib([args.scanner, path])
        ratio = statistics.median(scan) / statistics.median(cat)
        worst = max(worst, ratio)
        print(f"{os.path.basename(path)}: cat {statistics.median(cat):.3f} s, "
              f"vorlane-scan {statistics.median(scan):.3f} s, ratio {ratio:.2f}, "
              "peak memory " + (f"{rss:.1f} MiB" if rss is not None else "not measured (no /usr/bin/time)"))
    print(f"worst ratio {worst:.2f} (target 1.25, limit 1.5)")


if __name__ == "__main__":
    main()
