#!/usr/bin/env python3
"""vorlane-scan as scripts use it: lines, exit status, -r, options.

usage: cli_test.py PATH_TO_VORLANE_SCAN
"""
import base64
import fcntl
import gzip
import hashlib
import io
import json
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import zipfile
from pathlib import Path

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."
SETPRIV = shutil.which("setpriv")


def run(*args, cwd=None, stdout=subprocess.PIPE, preexec=None):
    p = subprocess.run([TOOL, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=cwd,
                       timeout=120, preexec_fn=preexec)
    return p.returncode, p.stdout, p.stderr


def run_as_user(shell_command, cwd):
    """Runs a shell command as an ordinary user: nobody when we are root."""
    if os.geteuid() != 0:
        argv = ["bash", "-c", shell_command]
    elif SETPRIV:
        argv = [SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c", shell_command]
    else:
        raise unittest.SkipTest("no setpriv to become an ordinary user")
    p = subprocess.run(argv, capture_output=True, text=True, cwd=cwd, timeout=120)
    if p.returncode == 126 or "setpriv:" in p.stderr:
        raise unittest.SkipTest("cannot run as an ordinary user here: " + p.stderr.strip())
    return p.returncode, p.stdout, p.stderr


def open_fifo_for_writing(path, seconds=60):
    """The FIFO's write end once a reader has opened it, or None after
    `seconds`: a program that never opens it cannot hang the test."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


def feed_fifo(path, data, seconds=60):
    """Writes `data` into the FIFO once a reader opens it, on a thread of
    its own."""
    def feed():
        fd = open_fifo_for_writing(path, seconds)
        if fd is None:
            return
        try:
            os.write(fd, data)
        except BrokenPipeError:
            pass
        os.close(fd)
    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    return writer


def make_deep(base, names):
    """Creates nested folders through folder handles, so no path is ever
    longer than one name; returns a handle of the deepest (caller closes)."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nxt
    return fd


def write_at(dir_fd, name, data):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
    os.write(fd, data)
    os.close(fd)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        # chmod and rm cope with any depth and path length.
        subprocess.run(["chmod", "-R", "u+rwx", str(self.dir)], capture_output=True)
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def open_to_others(self):
        """Lets an ordinary user into the fixture folder, with a copy of the
        tool there: the build folder may be closed to other users."""
        os.chmod(self.dir, 0o755)
        tool_dir = self.dir / ".tool"
        tool_dir.mkdir()
        os.chmod(tool_dir, 0o755)
        shutil.copy(TOOL, tool_dir / "vorlane-scan")
        return str(tool_dir / "vorlane-scan")

    def write(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)


class Lines(Fixture):
    def test_mixed_files_in_order_given(self):
        clean = self.write("clean.bin", b"hello world")
        bad = self.write("bad file.bin", b"0123flash\x00:/")
        missing = str(self.dir / "missing.bin")
        code, out, err = run(clean, bad, missing, str(self.dir), clean)
        self.assertEqual(out.splitlines(), [
            f"{clean}: {SAFE}",
            f"{bad}: FLASH ACCESS DETECTED! (offset 4)",
            f"{missing}: Scan Failed: File Not Found.",
            f"{self.dir}: Scan Failed: Not a File.",
            f"{clean}: {SAFE}",
        ])
        self.assertEqual(code, 1)
        self.assertEqual(err, f"vorlane-scan: {self.dir}: a folder; -r scans the files below it\n")
        self.assertFalse(os.path.exists(missing))

    def test_exit_status(self):
        clean = self.write("clean.bin", b"x")
        bad = self.write("bad.bin", b"flash1:/")
        missing = str(self.dir / "missing")
        for files, want in [([clean], 0), ([clean, missing], 2), ([missing, bad], 1), ([bad, clean], 1)]:
            with self.subTest(files=files):
                self.assertEqual(run(*files)[0], want)

    def test_name_printed_as_given(self):
        self.write("rel.bin", b"abc")
        code, out, _ = run("./rel.bin", cwd=self.dir)
        self.assertEqual((code, out), (0, f"./rel.bin: {SAFE}\n"))

    def test_many_files_keep_their_order(self):
        names = []
        for i in range(200):
            names.append(self.write(f"f{i:03}", b"flash0:/" if i % 7 == 3 else b"clean" * i))
        code, out, _ = run(*names)
        want = [f"{n}: FLASH ACCESS DETECTED! (offset 0)" if i % 7 == 3 else f"{n}: {SAFE}"
                for i, n in enumerate(names)]
        self.assertEqual(out.splitlines(), want)
        self.assertEqual(code, 1)


class Recursive(Fixture):
    def test_walks_sorted_and_skips_links_inside_folders(self):
        self.write("tree/b.bin", b"clean")
        self.write("tree/a/inner/deep.bin", b"..flash9:/")
        self.write("tree/a/z.bin", b"")
        self.write("outside/secret.bin", b"flash0:/")
        os.symlink(self.dir / "outside", self.dir / "tree" / "link-to-folder")
        os.symlink(self.dir / "outside" / "secret.bin", self.dir / "tree" / "link-to-file")
        code, out, _ = run("-r", "tree", cwd=self.dir)
        self.assertEqual(out.splitlines(), [
            "tree/a/inner/deep.bin: FLASH ACCESS DETECTED! (offset 2)",
            f"tree/a/z.bin: {SAFE}",
            f"tree/b.bin: {SAFE}",
        ])
        self.assertEqual(code, 1)

    def test_closed_folders_get_lines_and_the_walk_goes_on(self):
        # Neither a folder that cannot be listed nor one that can be listed
        # but not entered passes its files over in silence.
        self.write("tree/closed/x.bin", b"flash0:/")
        self.write("tree/listable/bad.bin", b"flash0:/")
        self.write("tree/listable/sub/y.bin", b"clean")
        self.write("tree/open.bin", b"fine")
        os.chmod(self.dir / "tree", 0o755)
        os.chmod(self.dir / "tree" / "closed", 0)
        os.chmod(self.dir / "tree" / "listable", 0o444)
        for p in ["tree/open.bin", "tree/closed/x.bin", "tree/listable/bad.bin"]:
            os.chmod(self.dir / p, 0o644)
        tool = self.open_to_others()
        code, out, err = run_as_user(f"exec '{tool}' -r tree", cwd=self.dir)
        self.assertEqual(out.splitlines(), [
            "tree/closed: Scan Failed: Access Denied.",
            "tree/listable/bad.bin: Scan Failed: Access Denied.",
            "tree/listable/sub: Scan Failed: Access Denied.",
            f"tree/open.bin: {SAFE}",
        ], err)
        self.assertEqual(code, 2)

    def test_paths_longer_than_path_max_and_deep_trees(self):
        cases = [
            ("long names", ["n" * 200] * 40, 40 * 201),  # past PATH_MAX (4096)
            ("deep tree", ["d"] * 5000, 5000 * 2),
        ]
        for label, names, length in cases:
            with self.subTest(label):
                top = self.dir / label.replace(" ", "-")
                top.mkdir()
                fd = make_deep(top, names)
                write_at(fd, "bad.bin", b"..flash0:/")
                os.close(fd)
                code, out, err = run("-r", top.name, cwd=self.dir)
                want = "/".join([top.name, *names, "bad.bin"]) + ": FLASH ACCESS DETECTED! (offset 2)\n"
                self.assertGreater(len(want), length)
                self.assertEqual((code, out, err), (1, want, ""))

    def test_jobs_give_identical_output(self):
        for i in range(60):
            self.write(f"tree/d{i % 5}/s{i % 3}/f{i}", b"flash0:/" if i % 11 == 4 else b"clean" * i)
        self.write("tree/top.bin", b"x")
        outputs = {j: run("-j", str(j), "-r", "tree", cwd=self.dir)[:2] for j in (1, 2, 8)}
        self.assertEqual(outputs[1][0], 1)
        self.assertEqual(len(outputs[1][1].splitlines()), 61)
        self.assertEqual(outputs[2], outputs[1])
        self.assertEqual(outputs[8], outputs[1])

    def test_folder_without_r_is_not_a_file_and_says_to_use_r(self):
        self.write("tree/x.bin", b"flash0:/")
        self.assertEqual(run("tree", cwd=self.dir), (2, "tree: Scan Failed: Not a File.\n",
                                                     "vorlane-scan: tree: a folder; -r scans the files below it\n"))

    def skipped_tree(self):
        """A tree with two links, a FIFO and a socket beside its files."""
        self.write("tree/a.bin", b"clean")
        self.write("tree/sub/b.bin", b"..flash0:/")
        self.write("outside/o.bin", b"flash1:/")
        os.symlink(self.dir / "outside", self.dir / "tree" / "to-folder")
        os.symlink(self.dir / "outside" / "o.bin", self.dir / "tree" / "sub" / "to-file")
        os.mkfifo(self.dir / "tree" / "fifo")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(self.dir / "tree" / "sub" / "sock"))
        self.addCleanup(sock.close)
        return self.dir / "tree"

    def test_links_and_special_files_are_counted(self):
        tree = self.skipped_tree()
        # What Python sees below the folder: the oracle for the counts.
        kinds = {"link": 0, "special": 0}
        for folder, dirs, files in os.walk(tree):
            for name in dirs + files:
                st = os.lstat(os.path.join(folder, name))
                if stat.S_ISLNK(st.st_mode):
                    kinds["link"] += 1
                elif not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode)):
                    kinds["special"] += 1
        self.assertEqual(kinds, {"link": 2, "special": 2})
        code, out, err = run("--stats", "-r", str(tree))
        self.assertEqual((code, len(out.splitlines())), (1, 2))
        self.assertIn("; 2 links not followed, 2 special files\n", err)
        _, out, _ = run("--json", "-r", str(tree))
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual((summary["links_not_followed"], summary["special_files"]), (2, 2))

    def test_follow_reads_what_find_follows(self):
        tree = self.skipped_tree()
        os.symlink(self.dir / "tree", self.dir / "tree" / "sub" / "back-up")  # a cycle
        os.symlink(self.dir / "nowhere", self.dir / "tree" / "broken")
        find = subprocess.run(["find", "-L", "tree", "-type", "f"], capture_output=True, text=True, cwd=self.dir)
        self.assertIn("loop", find.stderr)
        broken = subprocess.run(["find", "-L", "tree", "-type", "l"], capture_output=True, text=True, cwd=self.dir)
        for follow in ("-L", "--follow"):
            code, out, err = run("--json", follow, "-r", "tree", cwd=self.dir)
            results = [json.loads(line) for line in out.splitlines()]
            summary = results.pop()
            scanned = {r["path"]["text"] for r in results if r["verdict"] != "failed"}
            failed = {r["path"]["text"]: r["reason"] for r in results if r["verdict"] == "failed"}
            self.assertEqual(scanned, set(find.stdout.splitlines()))
            self.assertEqual(failed, {name: "File Not Found." for name in broken.stdout.splitlines()})
            self.assertEqual((code, summary["loops"], summary["links_not_followed"], summary["special_files"]),
                             (1, 1, 0, 2))
        self.assertIn("tree/to-folder/o.bin", scanned)

    def test_fifos_and_devices_named_are_read_as_streams(self):
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("boot.bin", b"a" * 1000 + b"flash0:/" + b"b" * 1000)
        fifo = self.dir / "pipe"
        os.mkfifo(fifo)
        writer = feed_fifo(fifo, packed.getvalue())
        clean = self.write("clean.bin", b"clean")
        with open(clean, "rb") as stdin:
            p = subprocess.run([TOOL, str(fifo), "/dev/stdin", "/dev/null"], stdin=stdin, capture_output=True,
                               text=True, timeout=60)
        writer.join()
        self.assertEqual(p.stdout.splitlines(), [f"{fifo}: FLASH ACCESS DETECTED! (offset 1000 in boot.bin)",
                                                 f"/dev/stdin: {SAFE}", f"/dev/null: {SAFE}"])
        # A shell's <(...) and a pipe on /dev/stdin, as users write them.
        p = subprocess.run(["bash", "-c", f"cat {shlex.quote(clean)} | '{TOOL}' <(printf 'x flash0:/') /dev/stdin"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stdout, r"^/dev/fd/\d+: FLASH ACCESS DETECTED! \(offset 2\)\n/dev/stdin: " + re.escape(SAFE) + "\n$")


class Names(Fixture):
    def test_names_cannot_forge_lines(self):
        forged = f"x\n{self.dir}/fake.bin: {SAFE}"
        bad = self.write(forged, b"flash0:/")
        tab = self.write("tab\there\\\x1b.bin", b"clean")
        code, out, _ = run(bad, tab)
        shown = bad.replace("\n", "\\n")
        self.assertEqual(out.splitlines(), [
            f"{shown}: FLASH ACCESS DETECTED! (offset 0)",
            f"{self.dir}/tab\\there\\\\\\x1b.bin: {SAFE}",
        ])
        self.assertEqual(code, 1)

    def test_null_separated_names_are_raw(self):
        bad = self.write("two\nlines ü.bin", b"flash0:/")
        p = subprocess.run([TOOL, "-0", bad], capture_output=True, timeout=60)
        self.assertEqual(p.stdout, os.fsencode(bad) + b"\0FLASH ACCESS DETECTED! (offset 0)\n")
        self.assertEqual(p.returncode, 1)


class Resources(Fixture):
    def test_no_thread_to_spare(self):
        # With no process left under the user's limit, no worker thread can
        # start: every file is still scanned, on the main thread.
        names = [self.write(f"files/f{i}", b"flash0:/" if i == 7 else b"clean") for i in range(20)]
        for n in names:
            os.chmod(n, 0o644)
        os.chmod(self.dir / "files", 0o755)
        tool = self.open_to_others()
        for args in ["-j 8", "-j 8 -r ."]:
            with self.subTest(args=args):
                files = " ".join(f"f{i}" for i in range(20)) if "-r" not in args else ""
                code, out, err = run_as_user(f"ulimit -u 1 && exec '{tool}' {args} {files}", cwd=self.dir / "files")
                self.assertEqual(code, 1, err)
                lines = out.splitlines()
                self.assertEqual(len(lines), 20, err)
                self.assertEqual(sum("DETECTED" in line for line in lines), 1)

    def limited_runs(self, limit, args, cwd):
        """The output under a resource limit with the default threads, with
        16 threads and with one; with one the run needs least."""
        runs = {}
        for jobs in ("", "-j 16", "-j 1"):
            p = subprocess.run(["bash", "-c", f"ulimit {limit} && exec '{TOOL}' {jobs} {args}"],
                               capture_output=True, text=True, cwd=cwd, timeout=120)
            runs[jobs] = (p.returncode, p.stdout, p.stderr)
        return runs

    def test_few_descriptors_scan_what_one_thread_scans(self):
        # With 20 descriptors, threads that each hold a file and a listing
        # run out; the lines must still be those of -j 1.
        for d in range(300):
            for i in range(4):
                self.write(f"tree/d{d // 30}/s{d}/f{i}", b"flash0:/" if (d + i) % 7 == 3 else b"clean")
        runs = self.limited_runs("-n 20", "-r tree", self.dir)
        code, out, err = runs["-j 1"]
        self.assertEqual((code, len(out.splitlines()), err), (1, 1200, ""))
        self.assertNotIn("Scan Failed", out)
        for jobs in ("", "-j 16"):
            self.assertEqual(runs[jobs], runs["-j 1"], jobs)

    def threads_while_reading(self, limit, jobs):
        """The tasks the tool has while it waits on a FIFO that a writer
        holds open, under the shell's `ulimit {limit}` and with -j `jobs`;
        then the pattern goes in, and its line and status must say it was
        found."""
        fifo = self.dir / "slow.fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        p = subprocess.Popen(["bash", "-c", f"ulimit {limit} && exec '{TOOL}' -j {jobs} '{fifo}'"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            fd = open_fifo_for_writing(fifo, 60)
            self.assertIsNotNone(fd, "the tool never opened the FIFO")
            # Counted until it holds still: the pool's threads start as the
            # run begins, and the read waits on the writer.
            tasks, deadline = -1, time.monotonic() + 30
            while time.monotonic() < deadline:
                time.sleep(0.2)
                now = len(os.listdir(f"/proc/{p.pid}/task"))
                if now == tasks:
                    break
                tasks = now
            os.write(fd, b"xxflash0:/")
            os.close(fd)
            out, err = p.communicate(timeout=60)
        finally:
            p.kill()
            p.wait()
        self.assertEqual((p.returncode, out, err), (1, f"{fifo}: FLASH ACCESS DETECTED! (offset 2)\n", ""))
        return tasks

    def test_jobs_are_the_threads_unless_a_limit_forbids_them(self):
        # What runs beside the pool's threads is the same at every -j, so
        # -j N has N - 1 more tasks than -j 1.
        roomy = "-n 4096"
        one = self.threads_while_reading(roomy, 1)
        for jobs in (2, 5, 16):
            with self.subTest(jobs=jobs):
                self.assertEqual(self.threads_while_reading(roomy, jobs) - one, jobs - 1)
        # With few descriptors, or little address space, -j 16 runs on
        # fewer threads, and still reads what it is given.
        limits = ["-n 40"]
        if not os.environ.get("VORLANE_SANITIZED"):  # the sanitizers reserve more address space
            limits.append(f"-v {self.least_address_space_kib() + 16384}")
        for limit in limits:
            with self.subTest(limit=limit):
                self.assertLess(self.threads_while_reading(limit, 16) - one, 15)

    def least_address_space_kib(self):
        """The smallest address-space limit, in 4 MiB steps, under which the
        tool starts at all: its libraries take most of it."""
        for kib in range(8192, 1 << 20, 4096):
            p = subprocess.run(["bash", "-c", f"ulimit -v {kib} && exec '{TOOL}' --version"], capture_output=True)
            if p.returncode == 0:
                return kib
        self.fail("the tool does not start under any limit tried")

    def test_scarce_memory_scans_what_one_thread_scans(self):
        if os.environ.get("VORLANE_SANITIZED"):
            self.skipTest("the sanitizers reserve more address space than the limit")
        least = self.least_address_space_kib()
        for i in range(3000):
            self.write(f"tree/d{i // 100}/f{i}", b"xxflash0:/" if i % 7 == 3 else b"clean" * 100)
        # 48 MiB beyond what starting takes: 16 threads' stacks and buffers
        # do not fit, one thread's do.
        runs = self.limited_runs(f"-v {least + 49152}", "-r tree", self.dir)
        code, out, err = runs["-j 1"]
        self.assertEqual((code, len(out.splitlines()), out.count("DETECTED"), err), (1, 3000, 429, ""))
        for jobs in ("", "-j 16"):
            self.assertEqual(runs[jobs], runs["-j 1"], jobs)
        # Two small operands with a third of that.
        runs = self.limited_runs(f"-v {least + 16384}", "tree/d0/f3 tree/d0/f4", self.dir)
        self.assertEqual(runs["-j 1"][:2], (1, f"tree/d0/f3: FLASH ACCESS DETECTED! (offset 2)\ntree/d0/f4: {SAFE}\n"))
        for jobs in ("", "-j 16"):
            self.assertEqual(runs[jobs], runs["-j 1"], jobs)

    def test_output_that_cannot_be_written(self):
        clean = self.write("clean.bin", b"clean")
        bad = self.write("bad.bin", b"flash0:/")
        with open("/dev/full", "w") as full:
            for args, want in [([clean], 2), ([clean, bad], 1), (["--help"], 2), (["--version"], 2)]:
                with self.subTest(args=args):
                    code, _, err = run(*args, stdout=full)
                    self.assertEqual(code, want)
                    self.assertEqual(err, "vorlane-scan: write error: No space left on device\n")


class JsonLines(Fixture):
    def tree_of_every_kind(self):
        """A tree with a detection, a clean file, a failure, a detection in
        an archive member, a name that is not UTF-8 and a name holding a
        newline and ': '."""
        self.write("t/bad.bin", b"..flash0:/")
        self.write("t/clean.bin", b"nothing")
        member = io.BytesIO()
        with zipfile.ZipFile(member, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("GAME/BOOT.BIN", b"code " * 200 + b"flash0:/" + b"code " * 200)
        self.write("t/game.zip", member.getvalue())
        (self.dir / "t").joinpath(os.fsdecode(b"latin-\xe9.bin")).write_bytes(b"flash1:/")
        self.write(f"t/x: {SAFE}\nforged.bin", b"flash2:/")
        closed = self.write("t/zz-closed.bin", b"x")
        os.chmod(closed, 0)
        return self.dir / "t"

    def test_json_says_what_the_text_says(self):
        tree = self.tree_of_every_kind()
        tool = self.open_to_others()
        os.chmod(tree, 0o755)
        for f in tree.iterdir():
            if f.name != "zz-closed.bin":
                os.chmod(f, 0o644)
        as_user = [SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
        if as_user and not SETPRIV:
            self.skipTest("no setpriv to become an ordinary user")
        text = subprocess.run([*as_user, tool, "-r", "t"], capture_output=True, cwd=self.dir)
        p = subprocess.run([*as_user, tool, "--json", "-r", "t"], capture_output=True, cwd=self.dir)
        self.assertEqual((p.returncode, text.returncode), (1, 1), p.stderr)
        lines = [json.loads(line) for line in p.stdout.decode("ascii").splitlines()]
        results, summary = lines[:-1], lines[-1]
        text_lines = text.stdout.split(b"\n")[:-1]
        self.assertEqual(len(results), len(text_lines))

        def name(obj):
            return obj["text"].encode() if "text" in obj else base64.b64decode(obj["bytes"], validate=True)

        for r, t in zip(results, text_lines):
            self.assertEqual(r["type"], "result")
            # The text line begins with the same name, escaped.
            self.assertTrue(t.startswith(name(r["path"]).replace(b"\n", b"\\n") + b": "), t)
            verdict = {"detected": b"FLASH ACCESS DETECTED!", "safe": SAFE.encode(), "failed": b"Scan Failed: "}
            self.assertIn(verdict[r["verdict"]], t)
            if r["verdict"] == "detected":
                where = f"offset {r['offset']}".encode()
                if "member" in r:
                    where += b" in " + b"//".join(name(m) for m in r["member"])
                self.assertTrue(t.endswith(b"(" + where + b")"), t)
            if r["verdict"] == "failed":
                self.assertTrue(t.endswith(b"Scan Failed: " + r["reason"].encode()), t)
        by_name = {name(r["path"]): r for r in results}
        self.assertEqual(by_name[b"t/latin-\xe9.bin"]["path"], {"bytes": base64.b64encode(b"t/latin-\xe9.bin").decode()})
        forged = f"t/x: {SAFE}\nforged.bin".encode()
        self.assertEqual((by_name[forged]["verdict"], by_name[forged]["offset"]), ("detected", 0))
        self.assertEqual(by_name[b"t/game.zip"]["member"], [{"text": "GAME/BOOT.BIN"}])
        self.assertEqual(by_name[b"t/zz-closed.bin"]["reason"], "Access Denied.")
        self.assertEqual(summary["type"], "summary")
        self.assertEqual((summary["files"], summary["detected"], summary["failed"], summary["safe"]), (6, 4, 1, 1))
        self.assertEqual(summary["bytes_read"], sum(f.stat().st_size for f in tree.iterdir() if f.name != "zz-closed.bin"))
        self.assertGreater(summary["bytes_unpacked"], 2000)
        self.assertGreaterEqual(summary["elapsed_seconds"], 0)

    def test_summary_and_stats_of_a_clean_run(self):
        self.write("a.bin", b"abc")
        p = subprocess.run([TOOL, "--json", "--stats", str(self.dir / "a.bin")], capture_output=True, text=True)
        summary = json.loads(p.stdout.splitlines()[-1])
        self.assertEqual((p.returncode, summary["files"], summary["safe"], summary["bytes_read"]), (0, 1, 1, 3))
        self.assertRegex(p.stderr, r"^vorlane-scan: 1 file scanned: 0 with flash access detected, 0 failed, 1 safe\n"
                                   r"vorlane-scan: 3 B read and 0 B unpacked in \d+\.\d\d s on 1 thread \(.*/s\)\n$")

    def test_threads_follow_the_processors_this_process_may_use(self):
        if not shutil.which("taskset") or (os.cpu_count() or 1) < 2:
            self.skipTest("needs taskset and two processors")
        # Reads slowed to 5 ms each (a knob for tests only): a second of
        # work that the second thread surely takes part in, even on a
        # machine busy with other tests.
        for i in range(64):
            self.write(f"tree/d{i}/f", bytes(1 << 20))
        slow = dict(os.environ, VORLANE_TEST_READ_DELAY_MS="5")
        for cpus, threads in [("0", "1 thread "), ("0,1", "2 threads")]:
            p = subprocess.run(["taskset", "-c", cpus, TOOL, "--stats", "-r", str(self.dir / "tree")],
                               capture_output=True, text=True, timeout=60, env=slow)
            self.assertIn(f" on {threads}", p.stderr, cpus)

    def test_stats_count_the_threads_that_read_one_large_file(self):
        # Written, not sparse, so that it is in the page cache and read in
        # ranges even on a rotational disk.
        # Its 16 ranges of 16 reads each take a second on one thread, with
        # the reads slowed: the others surely take part.
        big = self.dir / "big.bin"
        with open(big, "wb") as f:
            for _ in range(16):
                f.write(bytes(4 << 20))
        slow = dict(os.environ, VORLANE_TEST_READ_DELAY_MS="4")
        p = subprocess.run([TOOL, "--stats", "-j", "4", str(big)], capture_output=True, text=True, timeout=120,
                           env=slow)
        self.assertEqual(p.returncode, 0, p.stderr)
        threads = int(re.search(r" on (\d+) threads? ", p.stderr).group(1))
        self.assertTrue(2 <= threads <= 4, p.stderr)

    def test_json_that_cannot_be_written(self):
        bad = self.write("bad.bin", b"flash0:/")
        clean = self.write("clean.bin", b"x")
        with open("/dev/full", "w") as full:
            for files, want in [([clean], 2), ([bad], 1)]:
                code, _, err = run("--json", *files, stdout=full)
                self.assertEqual((code, err), (want, "vorlane-scan: write error: No space left on device\n"))

    def test_json_and_null_separated_do_not_mix(self):
        code, out, err = run("--json", "-0", "x")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("--json and -0", err)


class ProgressLine(Fixture):
    # Every read of 256 KiB waits 20 ms (a knob for tests only): a run of a
    # few MiB lasts as long as the line needs, on any machine, sanitizers
    # included, with files this small.
    SLOW = dict(os.environ, VORLANE_TEST_READ_DELAY_MS="20")

    @staticmethod
    def open_terminal():
        """A pseudo-terminal wide enough for a whole progress line."""
        main, side = pty.openpty()
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
        return main, side

    def run_on_terminal(self, *args, cwd=None):
        """Runs with stderr on a pseudo-terminal and stdout in a pipe."""
        main, side = self.open_terminal()
        p = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=side, stdin=subprocess.DEVNULL,
                             env=self.SLOW, cwd=cwd)
        os.close(side)
        seen = self.read_terminal(main)
        out = p.stdout.read()
        p.stdout.close()
        p.wait(timeout=120)
        os.close(main)
        return p.returncode, out, seen

    @staticmethod
    def read_terminal(main, seen=b""):
        """What the terminal shows until the program closes it."""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:
                return seen
            if not chunk:
                return seen
            seen += chunk

    def slow_tree(self, mib):
        # Sparse: no disk, whatever the size.
        tree = self.dir / "tree"
        tree.mkdir()
        for i in range(2):
            with open(tree / f"f{i}.bin", "wb") as f:
                f.truncate((mib << 20) // 2)
        return str(tree)

    LINE = rb"\r\d+ files, [\d.]+ [KMG]?i?B read, [\d.]+ [KMG]?i?B/s, 0 detected, 0 failed\x1b\[K"

    def test_asked_for_it_is_shown_from_the_start_and_cleared_at_the_end(self):
        tree = self.slow_tree(2)
        code, out, seen = self.run_on_terminal("-j", "1", "--no-unpack", "--progress", "-r", tree)
        self.assertEqual((code, len(out.splitlines())), (0, 2))
        self.assertRegex(seen, self.LINE)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-40:])  # cleared at the end
        # Forced on where stderr is not a terminal, too.
        p = subprocess.run([TOOL, "-j", "1", "--no-unpack", "--progress", "-r", tree], capture_output=True,
                           timeout=300, env=self.SLOW)
        self.assertRegex(p.stderr, self.LINE)
        # One file: how far it has got.
        p = subprocess.run([TOOL, "--no-unpack", "--progress", str(Path(tree, "f0.bin"))], capture_output=True,
                           timeout=300, env=self.SLOW)
        self.assertRegex(p.stderr, rb"f0\.bin: reading \d+%, [\d.]+ [KMG]?i?B/s\x1b\[K")

    def test_by_default_only_on_a_terminal(self):
        # 64 reads of 20 ms: every run lasts past the quiet second.
        tree = self.slow_tree(16)
        started = time.monotonic()
        p = subprocess.run([TOOL, "-j", "1", "--no-unpack", "-r", tree], capture_output=True, timeout=300,
                           env=self.SLOW)
        self.assertGreater(time.monotonic() - started, 1.2)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        code, _, seen = self.run_on_terminal("-j", "1", "--no-unpack", "--no-progress", "-r", tree)
        self.assertEqual((code, seen), (0, b""))
        code, _, seen = self.run_on_terminal("-j", "1", "--no-unpack", "-r", tree)
        self.assertRegex(seen, self.LINE)
        self.assertEqual(code, 0)

    def test_a_large_file_among_many_shows_its_own_progress(self):
        self.write("tree/a.bin", b"clean")
        with open(self.dir / "tree" / "big.bin", "wb") as f:
            f.truncate(16 << 20)  # 64 reads of 20 ms
        code, _, seen = self.run_on_terminal("-j", "1", "--no-unpack", "--progress", "-r", "tree", cwd=self.dir)
        self.assertEqual(code, 0)
        self.assertRegex(seen, rb"\rtree/big\.bin: reading \d+%, [\d.]+ [KMG]?i?B/s; [01] files? done, 0 detected, "
                               rb"0 failed\x1b\[K")

    def test_interrupted_the_line_is_cleared_and_the_status_is_the_signals(self):
        # Through a shell, which shows how the program ended as its status.
        tree = self.slow_tree(128)
        for sig, status in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(sig.name):
                main, side = self.open_terminal()
                # The shell's own words ("Terminated") go elsewhere.
                script = 'exec 3>&2 2>/dev/null; "$0" "$@" 2>&3; echo "status $?"'
                p = subprocess.Popen(["bash", "-c", script, TOOL, "-j", "1", "--no-unpack",
                                      "--progress", "-r", tree],
                                     stdout=subprocess.PIPE, stderr=side, stdin=subprocess.DEVNULL, env=self.SLOW)
                os.close(side)
                seen = b""
                while not re.search(self.LINE, seen):
                    seen += os.read(main, 4096)
                children = Path(f"/proc/{p.pid}/task/{p.pid}/children").read_text().split()
                self.assertEqual(len(children), 1)
                os.kill(int(children[0]), sig)
                seen = self.read_terminal(main, seen)
                out = p.stdout.read()
                p.stdout.close()
                p.wait(timeout=60)
                os.close(main)
                self.assertEqual(out, f"status {status}\n".encode())
                self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-40:])


class ForScripts(Fixture):
    """What users of scanners and of grep -l expect of a command line."""

    def tree(self):
        self.write("t/a.txt", b"clean")
        self.write("t/bad.bin", b"x flash0:/ y")
        self.write("t/dl.part", b"flash1:/")
        self.write("t/sub/c.crdownload", b"clean too")
        self.write("t/sub/gone/x.bin", b"flash2:/")
        (self.dir / "t/sub/gone/x.bin").unlink()  # an empty folder below
        return str(self.dir / "t")

    def test_quiet_prints_only_detections_and_failures(self):
        tree = self.tree()
        missing = str(self.dir / "missing.bin")
        code, full, _ = run("-r", tree, missing)
        qcode, quiet, _ = run("-q", "-r", tree, missing)
        self.assertEqual(qcode, code)
        self.assertEqual(quiet.splitlines(), [l for l in full.splitlines() if SAFE not in l])
        self.assertEqual(len(quiet.splitlines()), 3)
        _, lines, _ = run("--quiet", "--json", "-r", tree, missing)
        objects = [json.loads(l) for l in lines.splitlines()]
        self.assertEqual([o.get("verdict") for o in objects], ["detected", "detected", "failed", None])
        self.assertEqual((objects[-1]["type"], objects[-1]["files"], objects[-1]["safe"]), ("summary", 5, 2))

    def test_standard_input(self):
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("boot.bin", b"a" * 1000 + b"flash0:/" + b"b" * 1000)
        p = subprocess.run([TOOL, "-"], input=packed.getvalue(), capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (1, b"-: FLASH ACCESS DETECTED! (offset 1000 in boot.bin)\n"))
        p = subprocess.run([TOOL, "--no-unpack", "-"], input=packed.getvalue(), capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, f"-: {SAFE}\n".encode()))
        p = subprocess.run([TOOL, "--json", "-"], input=b"flash0:/", capture_output=True, timeout=60)
        self.assertEqual(json.loads(p.stdout.splitlines()[0])["path"], {"text": "-"})

    def spool_sizes(self, pid, folder):
        """The sizes of the unnamed files process `pid` holds open in `folder`."""
        sizes = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(str(folder) + "/"):
                    sizes.append(os.stat(f"/proc/{pid}/fd/{fd}").st_size)
            except OSError:
                pass
        return sizes

    def test_standard_input_is_spooled_within_the_unpack_limit(self):
        # Every byte is matched as it passes, but the spool stops at the
        # limit; what is in it is still looked into.
        folder = self.dir / "spool"
        folder.mkdir()
        env = dict(os.environ, TMPDIR=str(folder))
        zeros = bytes(24 << 20)
        inside = gzip.compress(b"a" * 100 + b"flash0:/" + b"b" * 1000, mtime=0)
        cases = [
            ("zeros past the limit", zeros, (2, "-: Scan Failed: Unpack Limit Reached.\n")),
            ("the pattern past the limit", zeros[:20 << 20] + b"flash0:/" + zeros[:1 << 20],
             (1, f"-: FLASH ACCESS DETECTED! (offset {20 << 20})\n")),
            ("a member with the pattern, then zeros past the limit", inside + zeros,
             (1, "-: FLASH ACCESS DETECTED! (offset 100 in -)\n")),
        ]
        for label, data, want in cases:
            with self.subTest(label):
                with subprocess.Popen([TOOL, "--max-unpacked", "4M", "-"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=env) as p:
                    # All but the last MiB is taken in before the spool is looked at.
                    p.stdin.write(data[:-(1 << 20)])
                    p.stdin.flush()
                    sizes = self.spool_sizes(p.pid, folder)
                    p.stdin.write(data[-(1 << 20):])
                    p.stdin.close()
                    out = p.stdout.read().decode()
                    self.assertEqual((p.wait(), out), want)
                if not sizes:
                    self.skipTest(f"{folder} holds no unnamed file: the spool was in memory")
                self.assertLessEqual(max(sizes), 4 << 20)

    def test_a_full_disk_is_no_space_left(self):
        # Files may grow to 1 MiB: a spool that must hold more is refused
        # as a full disk refuses it, and says so.
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        data = os.urandom(4 << 20).replace(b"flash", b"flasH")
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_STORED) as z:
            z.writestr("boot.bin", data[:2 << 20])
        self.write("zip.gz", gzip.compress(packed.getvalue(), mtime=0))
        cases = [
            ("standard input", ["-"], data, (2, "-: Scan Failed: No Space Left.\n")),
            ("standard input, the pattern after the spool is full", ["-"], data[:3 << 20] + b"flash0:/",
             (1, f"-: FLASH ACCESS DETECTED! (offset {3 << 20})\n")),
            ("a zip in a gzip stream", [str(self.dir / "zip.gz")], b"",
             (2, f"{self.dir / 'zip.gz'}: Scan Failed: No Space Left.\n")),
        ]
        for label, args, data, want in cases:
            with self.subTest(label):
                p = subprocess.run([TOOL, *args], input=data, capture_output=True, timeout=60, preexec_fn=small_files)
                self.assertEqual((p.returncode, p.stdout.decode()), want)

    def test_exclude_skips_matching_names_and_counts_them(self):
        tree = self.tree()
        code, out, _ = run("--exclude", "*.part", "--exclude=*.crdownload", "--exclude", "*.none", "-r", tree)
        self.assertEqual(code, 1)
        self.assertEqual([l.split(": ")[0] for l in out.splitlines()], [f"{tree}/a.txt", f"{tree}/bad.bin"])
        code, out, err = run("--stats", "--json", "--exclude", "*.part", "-r", tree)
        self.assertEqual(json.loads(out.splitlines()[-1])["excluded"], 1)
        self.assertIn("; 1 name excluded", err)

    def test_a_folder_with_no_file_says_so_and_is_no_clean_folder(self):
        (self.dir / "card" / "DCIM").mkdir(parents=True)
        os.symlink(self.dir, self.dir / "card" / "DCIM" / "link")  # passed over: nothing to scan
        code, out, err = run("-r", str(self.dir / "card"))
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, f"vorlane-scan: {self.dir / 'card'}: no files to scan\n")
        # As a script's test takes it.
        p = subprocess.run(["sh", "-c", f"'{TOOL}' -r card >/dev/null 2>&1 && echo clean || echo not"],
                           capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(p.stdout, "not\n")
        # Not for a folder that held files, nor for one that could not be read.
        self.assertEqual(run("-r", self.tree())[2], "")
        self.assertNotIn("no files", run("-r", str(self.dir / "nowhere"))[2])


class Walks(Fixture):
    """How far a walk goes: patterns, lists of names, filesystems."""

    def test_exclude_with_a_slash_matches_the_path_below_the_folder(self):
        if not shutil.which("rg"):
            self.skipTest("ripgrep is not installed")
        for name in ["a/x.part", "b/x.part", "a/deep/y", "b/deep/z", "a/sub/x.part", "top.part", "a/deep2",
                     "a/b/deep/w"]:
            self.write("t/" + name, b"clean")
        # ripgrep's globs, as -g '!GLOB' excludes with them, are the oracle.
        for glob in ["a/*.part", "**/deep", "/b", "deep/", "a/**", "*.part", "a/**/x.part", "b/deep", "deep2/",
                     "**/b/deep/*"]:
            with self.subTest(glob=glob):
                rg = subprocess.run(["rg", "--files", "-uuu", "-g", "!" + glob], capture_output=True, text=True,
                                    cwd=self.dir / "t")
                want = sorted(line.removeprefix("./") for line in rg.stdout.splitlines())
                for operand, shown in [("t", "t/"), ("./t/", "./t/")]:
                    code, out, _ = run("--exclude", glob, "-r", operand, cwd=self.dir)
                    got = sorted(line.split(": ")[0].removeprefix(shown) for line in out.splitlines())
                    self.assertEqual(got, want, operand)

    def test_files_from_a_list_as_find_writes_it(self):
        names = ["a.bin", "two\nlines.bin", "sub/c.bin", "sp ace.bin", "-"]
        for i, name in enumerate(names):
            self.write(name, b"flash0:/" if i % 2 else b"clean")
        find = subprocess.run(["find", ".", "-type", "f", "-print0"], capture_output=True, cwd=self.dir).stdout
        listed = [n for n in find.split(b"\0") if n]
        self.assertEqual(len(listed), len(names))
        want = b"".join(n + (b"\0FLASH ACCESS DETECTED! (offset 0)\n" if Path(self.dir, os.fsdecode(n)).read_bytes()
                             .startswith(b"flash") else b"\0" + SAFE.encode() + b"\n") for n in listed)
        p = subprocess.run([TOOL, "-0", "--files-from", "-"], input=find, capture_output=True, cwd=self.dir, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (1, want))
        # One a line from a file, blank lines left out; a name "-" in a list
        # is a file of that name, never standard input.
        Path(self.dir, "list").write_text("a.bin\n\nsub/c.bin\n-")
        code, out, _ = run("--files-from", "list", "--", "sp ace.bin", cwd=self.dir)
        self.assertEqual(out.splitlines(), ["sp ace.bin: FLASH ACCESS DETECTED! (offset 0)", f"a.bin: {SAFE}",
                                            f"sub/c.bin: {SAFE}", f"-: {SAFE}"])
        self.assertEqual(code, 1)
        code, out, err = run("--files-from", "missing", cwd=self.dir)
        self.assertEqual((code, out, err), (2, "", "vorlane-scan: missing: No such file or directory\n"))

    def test_files_from_scans_names_as_they_come(self):
        # Each name is scanned once it is in, while the list is still being
        # written, as find writes it into a pipe.
        self.write("a.bin", b"clean")
        self.write("b.bin", b"flash0:/")
        p = subprocess.Popen([TOOL, "--line-buffered", "--files-from", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, cwd=self.dir)
        p.stdin.write(b"a.bin\n")
        p.stdin.flush()
        first = p.stdout.readline()
        p.stdin.write(b"b.bin\n")
        p.stdin.close()
        rest = p.stdout.read()
        p.stdout.close()
        self.assertEqual((p.wait(timeout=60), first, rest),
                         (1, f"a.bin: {SAFE}\n".encode(), b"b.bin: FLASH ACCESS DETECTED! (offset 0)\n"))

    def test_line_buffered_writes_each_line_when_it_is_known(self):
        # The second FILE is a FIFO held open: the run cannot end, so only a
        # line written out at once can be read meanwhile. With one thread
        # the first line is known before the FIFO is opened.
        clean = self.write("a.bin", b"clean")
        fifo = self.dir / "pipe"
        os.mkfifo(fifo)
        for buffered, seen in [(True, f"{clean}: {SAFE}\n".encode()), (False, b"")]:
            with self.subTest(buffered=buffered):
                args = [TOOL, "-j", "1", *(["--line-buffered"] if buffered else []), clean, str(fifo)]
                p = subprocess.Popen(args, stdout=subprocess.PIPE)
                writer = open_fifo_for_writing(fifo, 10)
                if writer is None:
                    p.kill()
                    p.stdout.close()
                    p.wait()
                    self.fail("the FIFO was never opened")
                ready, _, _ = select.select([p.stdout], [], [], 10 if buffered else 0.5)
                got = os.read(p.stdout.fileno(), 4096) if ready else b""
                os.close(writer)
                rest = p.stdout.read()
                p.stdout.close()
                self.assertEqual((p.wait(timeout=60), got), (0, seen))
                self.assertEqual(got + rest, f"{clean}: {SAFE}\n{fifo}: {SAFE}\n".encode())

    def test_sha256_from_the_same_read(self):
        damaged = io.BytesIO()
        with zipfile.ZipFile(damaged, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("boot.bin", os.urandom(100000))
        data = bytearray(damaged.getvalue())
        data[200:210] = b"\0" * 10  # the member's deflate data, so that it cannot be read
        files = {
            "clean.bin": b"clean " * 1000,
            "empty.bin": b"",
            "early.bin": b"flash0:/" + os.urandom(3 << 20),  # the scan stops at once; the sum reads on
            "damaged.zip": bytes(data),
        }
        for name, content in files.items():
            self.write(name, content)
        names = sorted(files)
        code, out, _ = run("--sha256", *names, cwd=self.dir)
        self.assertEqual(code, 1)
        sums = subprocess.run(["sha256sum", *names], capture_output=True, text=True, cwd=self.dir).stdout.splitlines()
        for line, name, summed in zip(out.splitlines(), names, sums):
            self.assertEqual(line[:66 + len(name)], summed, line)  # as sha256sum prints it, then ": VERDICT"
            self.assertEqual(line[64:66 + len(name) + 2], f"  {name}: ")
        self.assertIn("damaged.zip: Scan Failed", out)
        # JSON: a field; and none for what could not be read whole.
        _, out, _ = run("--sha256", "--json", "clean.bin", "missing.bin", cwd=self.dir)
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([r.get("sha256") for r in lines[:2]], [hashlib.sha256(files["clean.bin"]).hexdigest(), None])
        _, out, _ = run("--sha256", "missing.bin", cwd=self.dir)
        self.assertEqual(out, "-" * 64 + "  missing.bin: Scan Failed: File Not Found.\n")
        # Standard input, whole; and a file large enough to be read in
        # ranges on several threads, and the same inside a folder.
        p = subprocess.run([TOOL, "--sha256", "-"], input=files["clean.bin"], capture_output=True, text=False)
        self.assertEqual(p.stdout, (hashlib.sha256(files["clean.bin"]).hexdigest() + f"  -: {SAFE}\n").encode())
        big = os.urandom(1 << 20) * 40
        self.write("tree/big.bin", big)
        for args in (["-j", "4", "tree/big.bin"], ["-j", "4", "-r", "tree"]):
            _, out, _ = run("--sha256", *args, cwd=self.dir)
            self.assertEqual(out, hashlib.sha256(big).hexdigest() + f"  tree/big.bin: {SAFE}\n")

    def test_pseudo_filesystems_are_passed_over(self):
        # /proc named as a folder: nothing below it is read (its pagemaps
        # alone are 256 GiB a process), and nothing scanned is no clean run.
        code, out, err = run("--json", "-r", "/proc/self", "/proc/self/")
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual((code, summary["files"], summary["pseudo_filesystems"]), (2, 0, 2))
        self.assertEqual(err, "vorlane-scan: /proc/self: a pseudo-filesystem; no files to scan\n"
                              "vorlane-scan: /proc/self/: a pseudo-filesystem; no files to scan\n")

    def test_mounts_below_a_folder(self):
        # In a mount namespace of the test's own: proc and a tmpfs below a
        # folder, as /proc and a card are below /.
        self.write("t/a.bin", b"clean")
        for folder in ("proc", "card"):
            (self.dir / "t" / folder).mkdir()
        script = ("mount -t proc proc t/proc && mount -t tmpfs card t/card && printf flash0:/ > t/card/x.bin && "
                  f"'{TOOL}' --json -r t; '{TOOL}' --json --one-file-system -r t")
        p = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, text=True, cwd=self.dir,
                           timeout=120)
        if p.returncode != 0 and not p.stdout:
            self.skipTest("no mount namespace here: " + p.stderr.strip())
        lines = [json.loads(line) for line in p.stdout.splitlines()]
        runs, current = [], []
        for line in lines:
            current.append(line)
            if line["type"] == "summary":
                runs.append(current)
                current = []
        self.assertEqual(len(runs), 2, p.stderr)
        whole, one = runs
        self.assertEqual([r["path"]["text"] for r in whole[:-1]], ["t/a.bin", "t/card/x.bin"])
        self.assertEqual((whole[-1]["pseudo_filesystems"], whole[-1]["other_filesystems"]), (1, 0))
        self.assertEqual([r["path"]["text"] for r in one[:-1]], ["t/a.bin"])
        self.assertEqual((one[-1]["pseudo_filesystems"], one[-1]["other_filesystems"]), (0, 2))


class Options(unittest.TestCase):
    def test_usage_errors(self):
        # One line saying what is wrong, one pointing to --help, as coreutils does.
        for args in [[], ["-r"], ["-x", "file"], ["--recursion", "file"], ["-j", "0", "file"], ["-j"], ["-jx", "f"],
                     ["--max-unpacked", "12Q", "f"], ["--max-nesting"], ["--max", "3", "f"], ["--json=1", "f"],
                     ["-rx", "f"], ["--jobs"], ["--files-from"], ["--files-from", "-", "-"]]:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertTrue(lines[0].startswith("vorlane-scan: "), err)
                self.assertEqual(lines[1], "Try 'vorlane-scan --help'.")

    def test_double_dash_ends_options(self):
        with tempfile.TemporaryDirectory() as d:
            Path(d, "-r").write_bytes(b"flash0:/")
            Path(d, "--help").write_bytes(b"clean")
            code, out, _ = run("--", "-r", "--help", cwd=d)
            self.assertEqual(out.splitlines(), ["-r: FLASH ACCESS DETECTED! (offset 0)", f"--help: {SAFE}"])
            self.assertEqual(code, 1)

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["--he"], ["-rh"]):
            code, out, _ = run(*args)
            self.assertEqual(code, 0)
            self.assertTrue(out.startswith("usage: vorlane-scan [OPTION]... [--] FILE..."))
        self.assertRegex(run("--version")[1], r"^vorlane-scan \d+\.\d+\.\d+\n$")
        self.assertRegex(run("--vers")[1], r"^vorlane-scan \d+\.\d+\.\d+\n$")

    def test_short_options_bundle_and_long_ones_shorten(self):
        # The same run written as grep's and rg's users write it: each row
        # against the options spelled out whole.
        with tempfile.TemporaryDirectory() as d:
            Path(d, "t/sub").mkdir(parents=True)
            Path(d, "t/a.bin").write_bytes(b"clean")
            Path(d, "t/sub/b.bin").write_bytes(b"..flash0:/")
            rows = [
                (["-rq", "t"], ["--recursive", "--quiet", "t"]),
                (["-r0", "t"], ["--recursive", "--null", "t"]),
                (["-j4", "-r", "t"], ["--jobs=4", "--recursive", "t"]),
                (["-rqj", "2", "t"], ["--recursive", "--quiet", "--jobs", "2", "t"]),
                (["--rec", "--qu", "--no-u", "t"], ["--recursive", "--quiet", "--no-unpack", "t"]),
                (["t", "-r"], ["--recursive", "t"]),
                (["--jo=3", "-r", "t"], ["--jobs", "3", "--recursive", "t"]),
            ]
            for short, whole in rows:
                with self.subTest(short=short):
                    got = subprocess.run([TOOL, *short], capture_output=True, cwd=d)
                    want = subprocess.run([TOOL, *whole], capture_output=True, cwd=d)
                    self.assertEqual((got.returncode, got.stdout, got.stderr), (want.returncode, want.stdout, want.stderr))
                    self.assertEqual(want.returncode, 1)
                    self.assertIn(b"t/sub/b.bin", want.stdout)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
