#!/usr/bin/env python3
"""vorlane-scan inside archives and compressed files: every packing finds
what it holds, and what cannot be seen fully is never called safe.

Every fixture is made here, with Python's own modules and the archive tools.

usage: unpack_test.py PATH_TO_VORLANE_SCAN
"""
import bz2
import functools
import gzip
import io
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

TOOL = None
PATTERN = re.compile(rb"flash.:/", re.S)
SAFE = "No Suspicious Code Detected: File is Safe."


@functools.lru_cache(maxsize=None)
def filler_bytes(size, seed):
    rng = random.Random(seed)
    pieces = [b"flash0:\\", b"flash1:|", b"flash2;/", b"flashes ", b"/flash:/ ", b"boot ", b"0:/ ", b"7:/ ",
              b"data ", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += pieces[rng.randrange(len(pieces))]
    del out[size:]
    assert PATTERN.search(bytes(out)) is None
    return bytes(out)


def filler(size, seed=1):
    """Text that compresses well and is full of near misses, so that a
    compressor codes an occurrence put into it as references, not as the
    plain bytes; it holds no occurrence of its own."""
    return bytearray(filler_bytes(size, seed))


def content(size, at, seed=1):
    data = filler(size, seed)
    data[at:at + 8] = b"flash7:/"
    return bytes(data)


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=300)
    return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


def sh(*argv, cwd=None, stdin=None):
    subprocess.run(argv, cwd=cwd, input=stdin, check=True, capture_output=True, timeout=300)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def tree(self, files):
        """A folder "src" holding the given {path: bytes}."""
        src = self.dir / "src"
        shutil.rmtree(src, ignore_errors=True)
        for name, data in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_bytes(data)
        return src

    def hidden(self, path):
        """Asserts the packed file does not show the pattern in its own bytes."""
        self.assertIsNone(PATTERN.search(Path(path).read_bytes()), f"{path} shows the pattern as stored")
        return path


# Each packing: how to make it from the folder src (holding GAME/BOOT.BIN),
# and the member its detection is reported in.
def zip_with(method):
    def make(d):
        out = d / f"game-{method}.zip"
        with zipfile.ZipFile(out, "w", method, compresslevel=1 if method == zipfile.ZIP_DEFLATED else None) as z:
            z.write(d / "src/GAME/BOOT.BIN", "GAME/BOOT.BIN")
        return out
    return make


def bsdtar(*options, name):
    def make(d):
        out = d / name
        sh(tool("bsdtar"), *options, "-cf", str(out), "GAME", cwd=d / "src")
        return out
    return make


def single(module_or_tool, name):
    def make(d):
        out = d / name
        data = (d / "src/GAME/BOOT.BIN").read_bytes()
        if module_or_tool == "gzip":
            with open(out, "wb") as f, gzip.GzipFile("BOOT.BIN", "wb", 6, f, mtime=0) as g:
                g.write(data)
        elif module_or_tool == "bz2":
            out.write_bytes(bz2.compress(data))
        elif module_or_tool == "xz":
            out.write_bytes(lzma.compress(data, lzma.FORMAT_XZ, preset=1))
        elif module_or_tool == "lzma":
            out.write_bytes(lzma.compress(data, lzma.FORMAT_ALONE, preset=1))
        else:
            fast = {"lzip": ["-0"], "zstd": ["-1"], "lz4": ["-1"]}.get(module_or_tool, [])
            p = subprocess.run([tool(module_or_tool), *fast, "-c"], input=data, capture_output=True, check=True)
            out.write_bytes(p.stdout)
        return out
    return make


def seven_zip(d):
    out = d / "game.7z"
    sh(tool("7z"), "a", "-bd", "-mx1", str(out), "GAME", cwd=d / "src")
    return out


def cab(d):
    out = d / "game.cab"
    sh(tool("gcab"), "-c", "-z", "--nopath", str(out), "GAME/BOOT.BIN", cwd=d / "src")
    return out


def behind_stub(d):
    zipped = zip_with(zipfile.ZIP_DEFLATED)(d)
    out = d / "installer.bin"
    out.write_bytes(Path("/bin/true").read_bytes() + zipped.read_bytes())
    sh(tool("zip"), "-q", "-A", str(out))
    return out


def in_folder_archive(fmt, name):
    """An uncompressed archive holding a gzip file: the archive's reader has
    to hand over the member for the pattern to be seen."""
    def make(d):
        data = (d / "src/GAME/BOOT.BIN").read_bytes()
        with open(d / "src/GAME/BOOT.BIN.gz", "wb") as f, gzip.GzipFile("BOOT.BIN", "wb", 6, f, mtime=0) as g:
            g.write(data)
        out = d / name
        sh(tool("bsdtar"), "--format", fmt, "-cf", str(out), "GAME/BOOT.BIN.gz", cwd=d / "src")
        return out
    return make


PACKINGS = [
    ("zip, deflate", zip_with(zipfile.ZIP_DEFLATED), "GAME/BOOT.BIN"),
    ("zip, bzip2", zip_with(zipfile.ZIP_BZIP2), "GAME/BOOT.BIN"),
    ("zip, lzma", zip_with(zipfile.ZIP_LZMA), "GAME/BOOT.BIN"),
    ("zip behind a program stub", behind_stub, "GAME/BOOT.BIN"),
    ("tar.gz", bsdtar("-z", name="game.tgz"), "GAME/BOOT.BIN"),
    ("tar.bz2", bsdtar("-j", name="game.tbz2"), "GAME/BOOT.BIN"),
    ("tar.xz", bsdtar("-J", "--options", "xz:compression-level=1", name="game.txz"), "GAME/BOOT.BIN"),
    ("tar.zst", bsdtar("--zstd", name="game.tar.zst"), "GAME/BOOT.BIN"),
    ("tar.lz4", bsdtar("--lz4", name="game.tar.lz4"), "GAME/BOOT.BIN"),
    ("tar.lz", bsdtar("--lzip", "--options", "lzip:compression-level=1", name="game.tar.lz"), "GAME/BOOT.BIN"),
    ("tar.lzma", bsdtar("--lzma", "--options", "lzma:compression-level=1", name="game.tar.lzma"), "GAME/BOOT.BIN"),
    ("tar.Z", bsdtar("-Z", name="game.tar.Z"), "GAME/BOOT.BIN"),
    ("cpio.gz", bsdtar("--format", "cpio", "-z", name="game.cpio.gz"), "GAME/BOOT.BIN"),
    ("7z", seven_zip, "GAME/BOOT.BIN"),
    ("7z by bsdtar", bsdtar("--format", "7zip", "--options", "7zip:compression-level=1", name="b.7z"),
     "GAME/BOOT.BIN"),
    ("xar", bsdtar("--format", "xar", name="game.xar"), "GAME/BOOT.BIN"),
    ("cab", cab, "BOOT.BIN"),
    (".gz, name in its header", single("gzip", "renamed.gz"), "BOOT.BIN"),
    (".bz2", single("bz2", "boot.bin.bz2"), "boot.bin"),
    (".xz", single("xz", "boot.bin.xz"), "boot.bin"),
    (".lzma", single("lzma", "boot.bin.lzma"), "boot.bin"),
    (".zst", single("zstd", "boot.bin.zst"), "boot.bin"),
    (".lz4", single("lz4", "boot.bin.lz4"), "boot.bin"),
    (".lz", single("lzip", "boot.bin.lz"), "boot.bin"),
    (".Z", single("compress", "boot.bin.Z"), "boot.bin"),
    ("ISO 9660 holding a .gz", in_folder_archive("iso9660", "game.iso"), "GAME/BOOT.BIN.gz//BOOT.BIN"),
    ("ar holding a .gz", in_folder_archive("ar", "game.a"), "BOOT.BIN.gz//BOOT.BIN"),
    ("tar holding a .gz", in_folder_archive("ustar", "game.tar"), "GAME/BOOT.BIN.gz//BOOT.BIN"),
]

# Where in the unpacked member the occurrence lies: across the seams where
# readers hand over blocks, and at the very end.
SIZE = (1 << 20) + 4096
PLACES = [("across 4 KiB", 4096 - 3), ("across 64 KiB", 65536 - 3), ("across 1 MiB", (1 << 20) - 3),
          ("at the very end", SIZE - 8)]


class EveryPacking(Fixture):
    def test_member_and_offset(self):
        for label, make, member in PACKINGS:
            for place, at in PLACES:
                with self.subTest(label, place=place):
                    self.tree({"GAME/BOOT.BIN": content(SIZE, at)})
                    try:
                        packed = make(self.dir)
                    except unittest.SkipTest as skip:
                        self.skipTest(str(skip))
                    # A compressor may leave the last bytes as they are (lz4 and
                    # zstd do): then the file's own bytes show the pattern, and
                    # they come first.
                    stored = PATTERN.search(packed.read_bytes())
                    where = f"{stored.start()}" if stored else f"{at} in {member}"
                    self.assertTrue(stored is None or place == "at the very end", "shown as stored")
                    code, out, err = run(str(packed))
                    self.assertEqual((code, out, err), (1, f"{packed}: FLASH ACCESS DETECTED! (offset {where})\n", ""))

    def test_nested_archives_name_the_whole_chain(self):
        self.tree({"BOOT.BIN": content(SIZE, 1000)})
        src = self.dir / "src"
        sh(tool("7z"), "a", "-bd", str(src / "deep.7z"), "BOOT.BIN", cwd=src)
        (src / "pack").mkdir()
        with zipfile.ZipFile(src / "pack/inner.zip", "w", zipfile.ZIP_DEFLATED) as z:
            z.write(src / "deep.7z", "deep.7z")
        sh(tool("bsdtar"), "-czf", str(self.dir / "outer.tgz"), "pack", cwd=src)
        outer = self.hidden(self.dir / "outer.tgz")
        self.assertEqual(run(str(outer)), (1, f"{outer}: FLASH ACCESS DETECTED! (offset 1000 in "
                                              "pack/inner.zip//deep.7z//BOOT.BIN)\n", ""))
        code, out, _ = run("--max-nesting", "2", str(outer))
        self.assertEqual((code, out), (2, f"{outer}: Scan Failed: Archive Nested Too Deep. (in "
                                          "pack/inner.zip//deep.7z)\n"))
        self.assertEqual(run("--no-unpack", str(outer))[:2], (0, f"{outer}: {SAFE}\n"))


class Verdicts(Fixture):
    def test_stored_bytes_come_first(self):
        # A stored member shows the pattern in the file itself: reported at
        # its offset in the file, with no member.
        data = content(5000, 100)
        out = self.dir / "stored.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            z.writestr("BOOT.BIN", data)
        at = out.read_bytes().find(b"flash7:/")
        self.assertEqual(run(str(out))[:2], (1, f"{out}: FLASH ACCESS DETECTED! (offset {at})\n"))

    def test_pattern_split_across_two_members_is_not_found(self):
        out = self.dir / "split.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.bin", bytes(filler(3000)) + b"flas")
            z.writestr("b.bin", b"h7:/" + bytes(filler(3000, 2)))
        self.assertEqual(run(str(out))[:2], (0, f"{out}: {SAFE}\n"))

    def test_first_detection_in_archive_order(self):
        out = self.dir / "two.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("clean.bin", bytes(filler(20000)))
            z.writestr("second.bin", content(20000, 300))
            z.writestr("third.bin", content(20000, 5))
        self.assertEqual(run(str(out))[:2], (1, f"{out}: FLASH ACCESS DETECTED! (offset 300 in second.bin)\n"))

    def test_member_names_cannot_forge_lines(self):
        out = self.dir / "names.zip"
        forged = f"x.bin\n{out}: {SAFE}"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(forged, content(5000, 10))
        want = f"FLASH ACCESS DETECTED! (offset 10 in x.bin\\n{out}: {SAFE})\n"
        self.assertEqual(run(str(out))[:2], (1, f"{out}: {want}"))
        p = subprocess.run([TOOL, "-0", str(out)], capture_output=True)
        self.assertEqual(p.stdout, os.fsencode(out) + b"\0" + want.encode())


def zipcrypto(d):
    out = d / "secret.zip"
    sh(tool("zip"), "-q", "-P", "secret", str(out), "GAME/BOOT.BIN", cwd=d / "src")
    return out


def seven_zip_aes(*extra):
    def make(d):
        out = d / "secret.7z"
        sh(tool("7z"), "a", "-bd", "-psecret", *extra, str(out), "GAME", cwd=d / "src")
        return out
    return make


def cut_in_half(d):
    whole = zip_with(zipfile.ZIP_DEFLATED)(d).read_bytes()
    out = d / "half.zip"
    out.write_bytes(whole[:len(whole) // 2])
    return out


def damaged_deflate(d):
    data = bytearray(zip_with(zipfile.ZIP_DEFLATED)(d).read_bytes())
    for i in range(200, 260):
        data[i] ^= 0x5A
    out = d / "damaged.zip"
    out.write_bytes(bytes(data))
    return out


def unknown_method(d):
    data = bytearray(zip_with(zipfile.ZIP_DEFLATED)(d).read_bytes())
    # Method 77 in the local header and in the central directory entry.
    struct.pack_into("<H", data, 8, 77)
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<H", data, central + 10, 77)
    out = d / "method77.zip"
    out.write_bytes(bytes(data))
    return out


def size_past_every_end(d):
    # One deflated member whose directory entry gives, through zip64, a
    # packed size that overflows any offset added to it.
    data = (d / "src" / "GAME/BOOT.BIN").read_bytes()
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = deflate.compress(data) + deflate.flush()
    name, crc = b"GAME/BOOT.BIN", zlib.crc32(data)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(packed), len(data), len(name), 0)
    extra = struct.pack("<HHQ", 1, 8, 2**64 - 16)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0, crc, 0xFFFFFFFF, len(data),
                          len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    body = local + name + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    out = d / "huge.zip"
    out.write_bytes(body + central + end)
    return out


FAILURES = [
    ("ZipCrypto member", zipcrypto, "Password Protected. (in GAME/BOOT.BIN)"),
    ("AES 7z member", seven_zip_aes(), "Password Protected. (in GAME/BOOT.BIN)"),
    ("7z with encrypted headers", seven_zip_aes("-mhe=on"), "Password Protected."),
    ("zip cut in half", cut_in_half, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("damaged deflate data", damaged_deflate, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("unknown method number", unknown_method, "Unsupported Archive. (in GAME/BOOT.BIN)"),
    ("a packed size past every end", size_past_every_end, "Damaged Archive. (in GAME/BOOT.BIN)"),
]


class NeverSafe(Fixture):
    def test_what_cannot_be_seen_fully_is_a_failure(self):
        for label, make, reason in FAILURES:
            with self.subTest(label):
                self.tree({"GAME/BOOT.BIN": content(200000, 150000)})
                packed = make(self.dir)
                code, out, _ = run(str(packed))
                self.assertEqual((code, out), (2, f"{packed}: Scan Failed: {reason}\n"))

    def test_a_detection_after_a_failed_member_still_wins(self):
        self.tree({"a.bin": content(3000, 10)})
        out = self.dir / "mixed.zip"
        sh(tool("zip"), "-q", "-P", "secret", str(out), "a.bin", cwd=self.dir / "src")
        with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as z:
            z.writestr("b.bin", content(3000, 20))
        self.assertEqual(run(str(out))[:2], (1, f"{out}: FLASH ACCESS DETECTED! (offset 20 in b.bin)\n"))

    def test_unpack_limit(self):
        out = self.dir / "big.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("early.bin", content(1 << 20, 1000))
            z.writestr("zeros.bin", bytes(64 << 20))
        # A detection before the limit stands; a clean file past it fails.
        self.assertEqual(run("--max-unpacked", "8M", str(out))[:2],
                         (1, f"{out}: FLASH ACCESS DETECTED! (offset 1000 in early.bin)\n"))
        clean = self.dir / "clean.zip"
        with zipfile.ZipFile(clean, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("zeros.bin", bytes(64 << 20))
        self.assertEqual(run("--max-unpacked", "8M", str(clean))[:2],
                         (2, f"{clean}: Scan Failed: Unpack Limit Reached. (in zeros.bin)\n"))
        self.assertEqual(run(str(clean))[:2], (0, f"{clean}: {SAFE}\n"))


class Bombs(Fixture):
    def test_overlapping_entries(self):
        # Every entry's data begins with a stored deflate block that quotes
        # the next entry's local header, then goes on into that entry's
        # data: all of them end in one kernel of zeros, so 200 entries claim
        # 200 times the kernel from a few kilobytes.
        kernel_size = 1 << 20
        squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
        kernel = squeeze.compress(bytes(kernel_size)) + squeeze.flush()
        count = 200
        headers, crcs, sizes, packed_sizes = [None] * count, [0] * count, [0] * count, [0] * count
        tail_out = b""  # the quoted headers that follow each entry's own
        for i in reversed(range(count)):
            name = f"{i:03}".encode()
            if i == count - 1:
                packed_sizes[i], sizes[i] = len(kernel), kernel_size
            else:
                quoted = headers[i + 1]
                packed_sizes[i] = 5 + len(quoted) + packed_sizes[i + 1]
                sizes[i] = len(quoted) + sizes[i + 1]
                tail_out = quoted + tail_out
            crcs[i] = zlib.crc32(bytes(kernel_size), zlib.crc32(tail_out)) if i < count - 1 else zlib.crc32(bytes(kernel_size))
            headers[i] = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crcs[i], packed_sizes[i], sizes[i],
                                     len(name), 0) + name
        body, offsets = bytearray(), []
        for i in range(count):
            offsets.append(len(body))
            body += headers[i]
            if i < count - 1:
                quoted = len(headers[i + 1])
                body += struct.pack("<BHH", 0, quoted, quoted ^ 0xFFFF)
        body += kernel
        central = bytearray()
        for i in range(count):
            name = f"{i:03}".encode()
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crcs[i], packed_sizes[i],
                                   sizes[i], len(name), 0, 0, 0, 0, 0, offsets[i]) + name
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
        bomb = self.dir / "overlap.zip"
        bomb.write_bytes(bytes(body + central + end))
        code, out, _ = run("--max-unpacked", "64M", str(bomb))
        self.assertEqual(code, 2)
        self.assertRegex(out, r": Scan Failed: (Unpack Limit Reached|Damaged Archive)\. \(in \d+(//\d+)*\)\n$")

    def test_zip_of_zips(self):
        # 64 MiB of zeros, ten copies to a level, three levels: 64 GiB.
        level = io.BytesIO()
        with zipfile.ZipFile(level, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("zeros", bytes(64 << 20))
        for depth in range(3):
            outer = io.BytesIO()
            with zipfile.ZipFile(outer, "w", zipfile.ZIP_DEFLATED) as z:
                for i in range(10):
                    z.writestr(f"{depth}-{i}.zip", level.getvalue())
            level = outer
        bomb = self.dir / "nested.zip"
        bomb.write_bytes(level.getvalue())
        code, out, _ = run("--max-unpacked", "512M", str(bomb))
        self.assertEqual(code, 2)
        self.assertRegex(out, r": Scan Failed: Unpack Limit Reached\. \(in 2-0\.zip//1-0\.zip//0-\d\.zip//zeros\)\n$")


class Threads(Fixture):
    def test_archives_in_a_tree_give_the_same_lines_for_every_thread_count(self):
        for i in range(40):
            data = content(30000, 100 + i) if i % 3 == 0 else bytes(filler(30000, i))
            with zipfile.ZipFile(self.dir / f"z{i:02}.zip", "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(f"m{i}.bin", data)
            (self.dir / f"g{i:02}.gz").write_bytes(gzip.compress(data, mtime=0))
        runs = {j: run("-j", str(j), "-r", str(self.dir)) for j in (1, 2, 8)}
        self.assertEqual(runs[1][0], 1)
        self.assertEqual(runs[1][1].count("DETECTED"), 28)
        self.assertEqual(runs[2], runs[1])
        self.assertEqual(runs[8], runs[1])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
