#!/usr/bin/env python3
"""vorlane-scan on zips as unzip, 7z and bsdtar read them: end records,
disks, extra fields as those tools take them, and zips whose directory or
unlisted entries are more than is read.

Each zip is made with zipfile and then framed or patched as its row says;
the tools its row names must show the pattern from it before vorlane-scan
is asked. The pattern is always inside a deflated member, and the same zip
made of clean bytes is safe.

usage: zip_test.py PATH_TO_VORLANE_SCAN
"""
import gzip
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import PATTERN, filler, holding  # noqa: E402

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."
UNZIP = ["unzip", "-p"]
SEVEN_ZIP = ["7z", "x", "-so", "-bd", "-y"]
BSDTAR = ["bsdtar", "-xOf"]
# bsdtar reading from a pipe goes by the local headers, as a stream must.
BSDTAR_STREAMING = ["sh", "-c", 'cat "$0" | bsdtar -xOf -']


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=300)
    return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)


def shows(oracle, path):
    needed = "bsdtar" if oracle[0] == "sh" else oracle[0]
    if shutil.which(needed) is None:
        raise unittest.SkipTest(f"{needed} is not installed")
    p = subprocess.run([*oracle, str(path)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return PATTERN.search(p.stdout) is not None


def zipped(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in members:
            z.writestr(name, data, method)
    return bytearray(out.getvalue())


def end_record(b):
    return b.rfind(b"PK\x05\x06")


def comment_past_the_end(d, data):
    # The outer zip's last member is a stored zip, so its end record is in
    # the tail too, with a comment that fits; the outer one's says 300
    # bytes that are not there. Behind a program, where only the
    # directory tells where the members are.
    inner = zipped([("clean.txt", bytes(filler(3000)), zipfile.ZIP_DEFLATED)])
    out = d / "installer.bin"
    shutil.copy("/bin/true", out)
    with zipfile.ZipFile(out, "a") as z:
        z.writestr("BOOT.BIN", data, zipfile.ZIP_DEFLATED)
        z.writestr("inner.zip", bytes(inner), zipfile.ZIP_STORED)
    b = bytearray(out.read_bytes())
    struct.pack_into("<H", b, end_record(b) + 20, 300)
    out.write_bytes(b)
    return out


def disks_one_of_one(d, data):
    # This disk 1, the directory's disk 1, all entries on it: a set of
    # disks joined into one, after bytes no search looks through.
    b = zipped([("BOOT.BIN", data, zipfile.ZIP_DEFLATED)])
    struct.pack_into("<HH", b, end_record(b) + 4, 1, 1)
    out = d / "joined.bin"
    out.write_bytes(bytes(filler(9 << 20, 4)) + b"\n" + bytes(b))
    return out


def extra_past_its_space(d, data):
    # An extended-timestamp field that says 20 bytes where 2 are left, in
    # the local header and in the directory.
    extra = struct.pack("<HH", 0x5455, 20) + b"\x01\x02"
    b = zipped([("BOOT.BIN", data, zipfile.ZIP_DEFLATED)])
    local_name = struct.unpack_from("<H", b, 26)[0]
    central = b.find(b"PK\x01\x02")
    body = bytearray(b[:central])
    struct.pack_into("<H", body, 28, len(extra))
    body[30 + local_name:30 + local_name] = extra
    directory = bytearray(b[central:end_record(b)])
    struct.pack_into("<H", directory, 30, len(extra))
    directory[46 + local_name:46 + local_name] = extra
    end = bytearray(b[end_record(b):])
    struct.pack_into("<II", end, 12, len(directory), len(body))
    out = d / "extra.zip"
    out.write_bytes(bytes(body + directory + end))
    return out


# (label, maker, the tools that read it)
READ_AS_THE_TOOLS_DO = [
    ("an end record whose comment runs past the end", comment_past_the_end, [UNZIP, SEVEN_ZIP, BSDTAR]),
    ("disks 1 of 1 after other bytes", disks_one_of_one, [UNZIP]),
    ("an extra field that runs past its space", extra_past_its_space, [UNZIP, SEVEN_ZIP]),
]


def more_unlisted_than_are_read(d):
    # 70,000 entries the directory does not list, then one holding the
    # pattern, then the one it lists: bsdtar reads them all from a pipe.
    evil = holding(5000, 100)
    unlisted, _ = fixtures.many_entries(70000, b"u", b"x")
    hidden = fixtures.zip_local(b"evil.bin", 8, evil, fixtures.deflate_raw(evil))
    listed = fixtures.zip_local(b"clean.txt", 0, b"clean", b"clean")
    body = unlisted + hidden + listed
    directory = fixtures.zip_central(b"clean.txt", 0, b"clean", b"clean", len(unlisted + hidden))
    out = d / "unlisted.zip"
    out.write_bytes(body + directory + fixtures.zip_end(1, directory, len(body)))
    return out


class AsTheToolsRead(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_what_the_tools_extract_is_found(self):
        for label, make, oracles in READ_AS_THE_TOOLS_DO:
            with self.subTest(label):
                packed = make(self.dir, holding(20000, 100))
                self.assertIsNone(PATTERN.search(packed.read_bytes()))
                for oracle in oracles:
                    self.assertTrue(shows(oracle, packed), f"{oracle[0]} does not show it")
                self.assertEqual(run(str(packed)), (1, f"{packed}: FLASH ACCESS DETECTED! (offset 100 in BOOT.BIN)\n", ""))
                clean = make(self.dir, bytes(filler(20000)))
                self.assertEqual(run(str(clean))[:2], (0, f"{clean}: {SAFE}\n"))

    def test_more_unlisted_entries_than_are_read_is_a_failure(self):
        packed = more_unlisted_than_are_read(self.dir)
        self.assertTrue(shows(BSDTAR_STREAMING, packed))
        self.assertEqual(run(str(packed))[:2], (2, f"{packed}: Scan Failed: Unpack Limit Reached.\n"))


def peak_rss_of(*args):
    """Exit status and peak resident memory in bytes of a run and every
    process it waited for."""
    pid = os.fork()
    if pid == 0:
        os.execv(TOOL, [TOOL, *args])
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024


class Directory(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_directory_past_the_memory_budget_fails_within_it(self):
        # 1.2 million entries: a 55 MB directory, and far more to hold
        # them once read, in a gzip so that the zip is read from a spool.
        # Its end record counts them modulo 65,536, as some writers do.
        count = 1200000
        body, directory = fixtures.many_entries(count)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count % 65536, count % 65536, len(directory), len(body), 0)
        out = self.dir / "many.zip.gz"
        out.write_bytes(gzip.compress(body + directory + end, 1, mtime=0))
        small = self.dir / "small.gz"
        small.write_bytes(gzip.compress(b"hello", mtime=0))
        _, startup = peak_rss_of(str(small))
        code, peak = peak_rss_of("--max-memory", "64M", str(out))
        self.assertEqual(code, 2)
        self.assertEqual(run("--max-memory", "64M", str(out))[:2], (2, f"{out}: Scan Failed: Out of Memory.\n"))
        # The sanitizers' shadow memory and held-back frees are no measure.
        if not os.environ.get("VORLANE_SANITIZED"):
            self.assertLess(peak, startup + (64 << 20), f"{peak >> 20} MiB at its peak")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
