#!/usr/bin/env python3
"""Times vorlane-scan against the tools a user could pick instead, side by
side in alternating runs with a warm cache, and prints one table of medians,
ratios and peak resident memory.

  - each big FILE: vorlane-scan (default threads, -j 1 and --sha256),
    `cat FILE`, `rg -c -a 'flash.:/' FILE`, `grep -c -a 'flash.:/' FILE`,
    `sha256sum FILE`
  - the TREE (default /usr): vorlane-scan -r (default, --no-unpack, -j 1,
    -j 1 --no-unpack and --sha256), `rg -l -a -uuu 'flash.:/' TREE`, `grep -r -l -a
    'flash.:/' TREE`, and the bound: a minimal walker that only lists,
    opens, reads and matches; with the tail of each (the 95th percentile and
    the worst run over the median) from at least 20 alternating runs; then
    the floor of an unpacking walk (the bound's time plus the one-thread
    unpacking time, -j 1 less -j 1 --no-unpack, spread over the threads),
    and the processor time of the default run against its wall time
  - with --cold, as root: each FILE from a dropped page cache, default
    threads against -j 1
  - with --archives DIR: 1 GiB packed seven ways (1,024 members of 1 MiB,
    half random bytes and half text), made once in DIR and kept: zip, tar.gz,
    tar.xz of many blocks, tar.zst, solid 7z, tar.bz2 and single-block xz;
    vorlane-scan against `bsdtar -xOf` and each format's own tool
  - with --images DIR: a FAT32 card image of 1 GiB, those 1,024 members in
    folders of 64, made once in DIR with mkfs.vfat and mtools; vorlane-scan
    against `7z x -so`

A baseline that is not installed is skipped, and the table says so.

usage: compare.py VORLANE_SCAN FILE... [--tree DIR] [--runs N] [--cold] [--archives DIR] [--images DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time


def timed(argv):
    """Wall time in seconds of one run, its output thrown away."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(null)
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1, 2):
        raise SystemExit(f"{argv} exited with {code}")
    return elapsed


def processor_and_wall(argv):
    """User plus system time, and wall time, in seconds, of one run."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, _, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(null)
    return usage.ru_utime + usage.ru_stime, wall


def peak_rss_mib(argv):
    """Peak resident memory through GNU time: a child of this interpreter
    would count the interpreter's own pages from before the exec."""
    if not os.path.exists("/usr/bin/time"):
        return None
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    try:
        return int(out.strip().splitlines()[-1]) / 1024
    except (ValueError, IndexError):
        return None


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def make_members(folder):
    """The 1,024 members of 1 MiB, made once in FOLDER/members."""
    src = os.path.join(folder, "members")
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(os.path.join(src, "done")):
        import random
        os.makedirs(src, exist_ok=True)
        rng = random.Random(5)
        words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
        for i in range(1024):
            if i % 2 == 0:
                data = rng.randbytes(1 << 20)
            else:
                text = bytearray()
                while len(text) < 1 << 20:
                    text += b" ".join(rng.choices(words, k=12)) + b"\n"
                data = bytes(text[:1 << 20])
            with open(os.path.join(src, f"m{i:04}.bin"), "wb") as f:
                f.write(data)
        open(os.path.join(src, "done"), "w").close()
    return src, sorted(n for n in os.listdir(src) if n.endswith(".bin"))


def make_archives(folder):
    """The packings, made once: a missing one is made from the members."""
    folder = os.path.abspath(folder)
    src, names = make_members(folder)
    made = {}
    recipes = {
        "game.zip": (["zip", "-q", "-r"], "{out}", names),
        "game.tar.gz": (["bsdtar", "-czf"], "{out}", names),
        "game.tar.xz": (["sh", "-c", 'bsdtar -cf - "$@" | xz -T0 > "$0"'], "{out}", names),
        "game.tar.zst": (["bsdtar", "--zstd", "-cf"], "{out}", names),
        "game.7z": (["7z", "a", "-bd", "-ms=on", "-mmt=on"], "{out}", names),
        "game.tar.bz2": (["bsdtar", "-cjf"], "{out}", names),
        "single-block.tar.xz": (["sh", "-c", 'bsdtar -cf - "$@" | xz -T1 > "$0"'], "{out}", names),
    }
    for name, (argv, out, files) in recipes.items():
        path = os.path.join(folder, name)
        if not shutil.which(argv[0]) or (argv[0] == "sh" and not shutil.which("xz")):
            continue
        if not os.path.exists(path):
            partial = path + ".partial" + os.path.splitext(name)[1]
            print(f"making {path} (once)", flush=True)
            subprocess.run([*argv, out.format(out=partial), *files], cwd=src, check=True, stdout=subprocess.DEVNULL)
            os.rename(partial, path)
        made[name] = path
    return made


def make_card_image(folder):
    """A FAT32 image of the members in 16 folders, made once; None without
    mkfs.vfat and mtools."""
    folder = os.path.abspath(folder)
    path = os.path.join(folder, "card.img")
    if os.path.exists(path):
        return path
    if not (shutil.which("mkfs.vfat") or os.path.exists("/usr/sbin/mkfs.vfat")) or not shutil.which("mcopy"):
        return None
    src, names = make_members(folder)
    partial = path + ".partial"
    print(f"making {path} (once)", flush=True)
    mkfs = shutil.which("mkfs.vfat") or "/usr/sbin/mkfs.vfat"
    subprocess.run([mkfs, "-C", "-F", "32", partial, str(1100 << 10)], check=True, stdout=subprocess.DEVNULL)
    for k in range(0, len(names), 64):
        folder_name = f"::/d{k // 64:02}"
        subprocess.run(["mmd", "-i", partial, folder_name], check=True)
        subprocess.run(["mcopy", "-i", partial, *names[k:k + 64], folder_name], cwd=src, check=True)
    os.rename(partial, path)
    return path


def compare(work, commands, runs, prepare=None, tail=False):
    """Runs every available command in turn, `runs` times, and returns rows;
    with `tail`, each row's note gives its 95th percentile and worst run
    over its median."""
    available = {name: argv for name, argv in commands.items() if argv and shutil.which(argv[0])}
    if prepare is None:
        for argv in available.values():
            timed(argv)  # warm the cache and the binaries
    # A baseline far slower than the scan gets fewer runs.
    slow = {name for name, argv in available.items() if prepare is None and timed(argv) > 3}
    times = {name: [] for name in available}
    for i in range(runs):
        for name, argv in available.items():
            if name in slow and i >= 3:
                continue
            if prepare:
                prepare()
            times[name].append(timed(argv))
    rows = []
    base = statistics.median(times["vorlane-scan"])
    for name, argv in commands.items():
        if name not in available:
            rows.append((work, name, None, None, None, "not installed" if argv else "not applicable"))
            continue
        median = statistics.median(times[name])
        rss = peak_rss_mib(argv) if prepare is None else None
        note = f"{len(times[name])} runs"
        if tail and len(times[name]) >= 20:
            ordered = sorted(times[name])
            p95 = ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]
            note += f", p95/median {p95 / median:.2f}, worst/median {ordered[-1] / median:.2f}"
        rows.append((work, name, median, base / median, rss, note))
    return rows


def tree_figures(rows, work, argv):
    """The floor of an unpacking walk and the processor time per wall time
    of the default run, from the tree's rows."""
    medians = {name: median for w, name, median, *_ in rows if w == work and median is not None}
    out = []
    threads = len(os.sched_getaffinity(0))
    needed = ("vorlane-scan", "vorlane-scan -j 1", "vorlane-scan -j 1 --no-unpack", "bound (list, read, match)")
    if all(n in medians for n in needed):
        unpacking = max(0.0, medians["vorlane-scan -j 1"] - medians["vorlane-scan -j 1 --no-unpack"])
        floor = medians["bound (list, read, match)"] + unpacking / threads
        out.append((work, "floor (bound + unpacking/threads)", floor, medians["vorlane-scan"] / floor, None,
                    f"unpacking {unpacking:.3f} s on one thread, over {threads} threads"))
    ratios = sorted(cpu / wall for cpu, wall in (processor_and_wall(argv) for _ in range(5)))
    out.append((work, "processor time / wall time", None, None, None,
                f"vorlane-scan: {ratios[2]:.2f} (median of 5 runs) on {threads} threads"))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanner")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--tree", default="/usr")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--archives", default=None)
    parser.add_argument("--images", default=None)
    args = parser.parse_args()
    scanner = os.path.abspath(args.scanner)
    pattern = "flash.:/"

    rows = []
    for path in args.files:
        work = os.path.basename(path)
        rows += compare(work, {
            "vorlane-scan": [scanner, path],
            "vorlane-scan -j 1": [scanner, "-j", "1", path],
            "vorlane-scan --sha256": [scanner, "--sha256", path],
            "cat": ["cat", path],
            "rg -c -a": ["rg", "-c", "-a", pattern, path],
            "grep -c -a": ["grep", "-c", "-a", pattern, path],
            "sha256sum": ["sha256sum", path],
        }, args.runs)
    if args.tree:
        bound = os.path.join(os.path.dirname(scanner), "..", "bench", "bound_walker")
        rows += compare(f"-r {args.tree}", {
            "vorlane-scan": [scanner, "-r", args.tree],
            "vorlane-scan --no-unpack": [scanner, "--no-unpack", "-r", args.tree],
            "vorlane-scan -j 1": [scanner, "-j", "1", "-r", args.tree],
            "vorlane-scan -j 1 --no-unpack": [scanner, "-j", "1", "--no-unpack", "-r", args.tree],
            "vorlane-scan --sha256": [scanner, "--sha256", "-r", args.tree],
            "bound (list, read, match)": [os.path.abspath(bound), args.tree] if os.path.exists(bound) else None,
            "rg -l -a -uuu": ["rg", "-l", "-a", "-uuu", pattern, args.tree],
            "grep -r -l -a": ["grep", "-r", "-l", "-a", pattern, args.tree],
        }, max(20, args.runs), tail=True)
        rows += tree_figures(rows, f"-r {args.tree}", [scanner, "-r", args.tree])
    if args.archives:
        own = {
            "game.zip": ["7z", "x", "-so"],
            "game.tar.gz": ["pigz", "-dc"] if shutil.which("pigz") else ["gzip", "-dc"],
            "game.tar.xz": ["xz", "-dc", "-T0"],
            "game.tar.zst": ["zstd", "-dc"],
            "game.7z": ["7z", "x", "-so"],
            "game.tar.bz2": ["lbzip2", "-dc"] if shutil.which("lbzip2") else ["bzip2", "-dc"],
            "single-block.tar.xz": ["xz", "-dc"],
        }
        for name, path in make_archives(args.archives).items():
            rows += compare(name, {
                "vorlane-scan": [scanner, path],
                "bsdtar -xOf": ["bsdtar", "-xOf", path],
                " ".join(own[name]): [*own[name], path],
            }, max(3, args.runs // 2))
    if args.images:
        card = make_card_image(args.images)
        if card is None:
            print("card image: skipped, mkfs.vfat and mtools are not installed")
        else:
            rows += compare("card.img (FAT32, 1 GiB)", {
                "vorlane-scan": [scanner, card],
                "7z x -so": ["7z", "x", "-so", card],
            }, max(3, args.runs // 2))
    if args.cold:
        if os.geteuid() != 0:
            print("cold cache: skipped, dropping the page cache needs root")
        else:
            for path in args.files:
                rows += compare("cold " + os.path.basename(path), {
                    "vorlane-scan": [scanner, path],
                    "vorlane-scan -j 1": [scanner, "-j", "1", path],
                    "cat": ["cat", path],
                }, 5, prepare=drop_caches)

    print(f"{os.cpu_count()} cores; ratio = vorlane-scan's median time / the tool's (below 1: vorlane-scan is faster)")
    print(f"{'work':32} {'tool':26} {'median s':>9} {'ratio':>7} {'peak RSS':>10}  note")
    for work, name, median, ratio, rss, note in rows:
        m = f"{median:9.3f}" if median is not None else f"{'-':>9}"
        r = f"{ratio:7.2f}" if ratio is not None else f"{'-':>7}"
        mem = f"{rss:7.1f} MiB" if rss is not None else f"{'-':>10}"
        print(f"{work:32} {name:26} {m} {r} {mem}  {note}")


if __name__ == "__main__":
    main()
