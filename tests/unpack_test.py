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
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_cache  # noqa: E402
import fixtures  # noqa: E402
from fixtures import PATTERN, filler, holding  # noqa: E402

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."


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


def made_by(*argv, out, cwd):
    """The file `out` as the tool `argv` makes it anew in `cwd` (one left by
    an earlier subtest goes first, or 7z would add to it): made once and
    then taken from the fixture cache, for the tools slow to make one."""
    Path(out).unlink(missing_ok=True)
    return fixture_cache.tool_run([str(a) for a in argv], out, cwd)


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
# the member its detection is reported in and, for some, the tool that
# extracts the member to standard output.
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
            command = module_or_tool.split()
            fast = {"lzip": ["-0"], "zstd": ["-1"], "lz4": ["-1"]}.get(command[0], command[1:])
            p = subprocess.run([tool(command[0]), *fast, "-c"], input=data, capture_output=True, check=True)
            out.write_bytes(p.stdout)
        return out
    return make


def seven_zip(d):
    out = d / "game.7z"
    return made_by(tool("7z"), "a", "-bd", "-mx1", out, "GAME", out=out, cwd=d / "src")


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


def uuencoded(*options, name):
    """uuencode's text of BOOT.BIN under the name boot.bin; -m for base64."""
    def make(d):
        out = d / name
        out.write_bytes(tool_out([tool("uuencode"), *options, str(d / "src/GAME/BOOT.BIN"), "boot.bin"], b""))
        return out
    return make


def lzop_of_a_tar(d):
    tar = d / "game.tar"
    sh(tool("bsdtar"), "-cf", str(tar), "GAME", cwd=d / "src")
    out = d / "game.tar.lzo"
    out.write_bytes(tool_out([tool("lzop"), "-c", str(tar)], b""))
    return out


def rpm_package(payload):
    """An RPM made by rpmbuild, GAME/BOOT.BIN in its payload, compressed as
    `payload` says (w9.gzdio, w6.xzdio, ...)."""
    spec = ("Name: game\nVersion: 1.0\nRelease: 1\nSummary: game\nLicense: MIT\nBuildArch: noarch\n"
            "%description\ngame\n%install\nmkdir -p %{buildroot}/GAME\n"
            "cp %{_sourcedir}/BOOT.BIN %{buildroot}/GAME/BOOT.BIN\n%files\n/GAME/BOOT.BIN\n")

    def make(d):
        def build(out):
            top = d / "rpmbuild"
            top.mkdir(exist_ok=True)
            (top / "game.spec").write_text(spec)
            sh(tool("rpmbuild"), "-bb", "--quiet", "--define", f"_topdir {top}", "--define",
               f"_sourcedir {d / 'src/GAME'}", "--define", f"_binary_payload {payload}", str(top / "game.spec"))
            shutil.move(next((top / "RPMS").rglob("*.rpm")), out)
            shutil.rmtree(top)
        key = fixture_cache.key_of("rpmbuild", fixture_cache.tool_identity(tool("rpmbuild")), spec, payload,
                                   d / "src/GAME/BOOT.BIN")
        return fixture_cache.made(d / "game.rpm", key, build)
    return make


def compressed_swf(signature):
    """A compressed Flash file whose uncompressed form is BOOT.BIN: its first
    eight bytes stand for the header 7z writes back, the rest is the body,
    packed with Python's zlib ("CWS") or as raw LZMA ("ZWS")."""
    def make(d):
        data = (d / "src/GAME/BOOT.BIN").read_bytes()
        if signature == b"CWS":
            packed = zlib.compress(data[8:], 6)
        else:
            raw = lzma.compress(data[8:], lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}])
            packed = struct.pack("<I", len(raw)) + bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 20) + raw
        out = d / "movie.swf"
        out.write_bytes(signature + b"\x0a" + struct.pack("<I", len(data)) + packed)
        return out
    return make


def arj(*options):
    def make(d):
        out = d / "game.arj"
        sh(tool("arj"), "a", "-r", "-y", *options, str(out), "GAME", cwd=d / "src")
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
    (".Z of 12-bit codes", single("compress -b12", "boot.bin.Z"), "boot.bin"),
    ("ISO 9660 holding a .gz", in_folder_archive("iso9660", "game.iso"), "GAME/BOOT.BIN.gz//BOOT.BIN"),
    ("ar holding a .gz", in_folder_archive("ar", "game.a"), "BOOT.BIN.gz//BOOT.BIN"),
    ("tar holding a .gz", in_folder_archive("ustar", "game.tar"), "GAME/BOOT.BIN.gz//BOOT.BIN"),
    # With the tool that reads them, which must show the pattern where the
    # scan finds it.
    (".uu by uuencode", uuencoded(name="boot.uu"), "boot.bin", ["uudecode", "-o", "/dev/stdout"]),
    (".b64 by uuencode -m", uuencoded("-m", name="boot.b64"), "boot.bin", ["uudecode", "-o", "/dev/stdout"]),
    ("tar, uuencoded by bsdtar", bsdtar("--uuencode", name="game.tar.uu"), "GAME/BOOT.BIN", ["bsdtar", "-xOf"]),
    ("tar, base64 by bsdtar", bsdtar("--b64encode", name="game.tar.b64"), "GAME/BOOT.BIN", ["bsdtar", "-xOf"]),
    (".lzo", single("lzop", "boot.bin.lzo"), "boot.bin", ["lzop", "-dc"]),
    (".tar.lzo", lzop_of_a_tar, "GAME/BOOT.BIN", ["bsdtar", "-xOf"]),
    ("RPM, gzip payload", rpm_package("w9.gzdio"), "./GAME/BOOT.BIN", ["bsdtar", "-xOf"]),
    ("RPM, zstd payload", rpm_package("w19.zstdio"), "./GAME/BOOT.BIN", ["bsdtar", "-xOf"]),
    ("Flash, zlib (CWS)", compressed_swf(b"CWS"), "movie", ["7z", "x", "-so"]),
    ("Flash, LZMA (ZWS)", compressed_swf(b"ZWS"), "movie", ["7z", "x", "-so"]),
    ("ARJ, method 1", arj("-m1"), "GAME/BOOT.BIN", ["7z", "x", "-so"]),
    ("ARJ, method 4", arj("-m4"), "GAME/BOOT.BIN", ["7z", "x", "-so"]),
]

# Where in the unpacked member the occurrence lies: across the seams where
# readers hand over blocks, and at the very end.
SIZE = (1 << 20) + 4096
PLACES = [("across 4 KiB", 4096 - 3), ("across 64 KiB", 65536 - 3), ("across 1 MiB", (1 << 20) - 3),
          ("at the very end", SIZE - 8)]


class EveryPacking(Fixture):
    def test_member_and_offset(self):
        for label, make, member, *extractor in PACKINGS:
            for place, at in PLACES:
                with self.subTest(label, place=place):
                    self.tree({"GAME/BOOT.BIN": holding(SIZE, at)})
                    try:
                        packed = make(self.dir)
                    except unittest.SkipTest as skip:
                        self.skipTest(str(skip))
                    if extractor:
                        shown = tool_out([tool(extractor[0][0]), *extractor[0][1:], str(packed)], b"")
                        self.assertEqual(PATTERN.search(shown).start(), at, f"{extractor[0][0]} shows it elsewhere")
                    # A compressor may leave the last bytes as they are (lz4 and
                    # zstd do): then the file's own bytes show the pattern, and
                    # they come first.
                    stored = PATTERN.search(packed.read_bytes())
                    where = f"{stored.start()}" if stored else f"{at} in {member}"
                    self.assertTrue(stored is None or place == "at the very end", "shown as stored")
                    code, out, err = run(str(packed))
                    self.assertEqual((code, out, err), (1, f"{packed}: FLASH ACCESS DETECTED! (offset {where})\n", ""))

    def test_clean_is_safe_as_the_tool_reads_it(self):
        for label, make, _, *extractor in PACKINGS:
            if not extractor:
                continue
            with self.subTest(label):
                data = bytes(filler(SIZE))
                self.tree({"GAME/BOOT.BIN": data})
                try:
                    packed = make(self.dir)
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                # All of it, but a Flash file's header, which 7z writes anew.
                shown = tool_out([tool(extractor[0][0]), *extractor[0][1:], str(packed)], b"")
                self.assertEqual(shown[8:], data[8:], f"{extractor[0][0]} shows other bytes")
                self.assertEqual(run(str(packed)), (0, f"{packed}: {SAFE}\n", ""))

    def test_nested_archives_name_the_whole_chain(self):
        self.tree({"BOOT.BIN": holding(SIZE, 1000)})
        src = self.dir / "src"
        made_by(tool("7z"), "a", "-bd", src / "deep.7z", "BOOT.BIN", out=src / "deep.7z", cwd=src)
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
        data = holding(5000, 100)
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
            z.writestr("second.bin", holding(20000, 300))
            z.writestr("third.bin", holding(20000, 5))
        self.assertEqual(run(str(out))[:2], (1, f"{out}: FLASH ACCESS DETECTED! (offset 300 in second.bin)\n"))

    def test_member_names_cannot_forge_lines(self):
        out = self.dir / "names.zip"
        forged = f"x.bin\n{out}: {SAFE}"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(forged, holding(5000, 10))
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
        return made_by(tool("7z"), "a", "-bd", "-psecret", *extra, out, "GAME", out=out, cwd=d / "src")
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


def zeros_after_a_tar(d):
    out = d / "zeros.tar.gz"
    deflate = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(out, "wb") as f:
        f.write(deflate.compress(fixtures.tar_of([("a", b"hello")])))
        for _ in range(4):
            f.write(deflate.compress(bytes(16 << 20)))
        f.write(deflate.flush())
    return out


def cut_after_the_tar(d):
    whole = gzip.compress(fixtures.tar_of([("a", bytes(filler(3000)))]), mtime=0)
    out = d / "cut.tar.gz"
    out.write_bytes(whole[:-6])  # the tar is whole; the stream's end is not
    return out


def folder_with_data(d):
    data = (d / "src/GAME/BOOT.BIN").read_bytes()
    packed = fixtures.deflate_raw(data)
    body = fixtures.zip_local(b"GAME/", 8, data, packed)
    directory = fixtures.zip_central(b"GAME/", 8, data, packed, 0, packed_size=0, size=0)
    out = d / "folder.zip"
    out.write_bytes(body + directory + fixtures.zip_end(1, directory, len(body)))
    return out


def method_differs(d):
    # The directory says stored, with the CRC of the deflated bytes; the
    # local header says deflated.
    packed = fixtures.deflate_raw((d / "src/GAME/BOOT.BIN").read_bytes())
    body = fixtures.zip_local(b"GAME/BOOT.BIN", 8, packed, packed)
    directory = fixtures.zip_central(b"GAME/BOOT.BIN", 0, packed, packed, 0)
    out = d / "method.zip"
    out.write_bytes(body + directory + fixtures.zip_end(1, directory, len(body)))
    return out


def dictionary_past_the_budget(d):
    out = d / "large.lzma"
    out.write_bytes(tool_out(["xz", "--format=lzma", "--lzma1=preset=0,dict=64MiB", "-c"], bytes(filler(12 << 20))))
    return out


def iso_cut_short(d):
    # Its one file lies before the cut, and bsdtar reads it; the volume the
    # descriptor gives does not, and 7z fails on it. Stored, the file is
    # clean, or its pattern would show in the image's own bytes.
    (d / "clean").mkdir()
    (d / "clean/BOOT.BIN").write_bytes(bytes(filler(200000)))
    whole = d / "whole.iso"
    sh(tool("bsdtar"), "--format", "iso9660", "-cf", str(whole), "-C", str(d / "clean"), "BOOT.BIN")
    out = d / "cut.iso"
    out.write_bytes(whole.read_bytes()[:-64 << 10])
    return out


def arj_with(*options):
    def make(d):
        out = d / "game.arj"
        sh(tool("arj"), "a", "-y", *options, str(out), "GAME/BOOT.BIN", cwd=d / "src")
        return out
    return make


def uuencoded_without_its_end(d):
    out = d / "boot.uu"
    out.write_bytes(uuencoded_text(d, [], data=bytes(filler(20000))).replace(b"`\nend\n", b""))
    return out


FAILURES = [
    ("ZipCrypto member", zipcrypto, "Password Protected. (in GAME/BOOT.BIN)"),
    ("AES 7z member", seven_zip_aes(), "Password Protected. (in GAME/BOOT.BIN)"),
    ("7z with encrypted headers", seven_zip_aes("-mhe=on"), "Password Protected."),
    ("zip cut in half", cut_in_half, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("damaged deflate data", damaged_deflate, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("unknown method number", unknown_method, "Unsupported Archive. (in GAME/BOOT.BIN)"),
    ("a packed size past every end", size_past_every_end, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("zeros after a tar, past the limit", zeros_after_a_tar, "Unpack Limit Reached. (in zeros.tar)",
     "--max-unpacked", "1M"),
    ("a .tar.gz cut after the tar", cut_after_the_tar, "Damaged Archive. (in cut.tar)"),
    ("a folder entry with deflated data", folder_with_data, "Damaged Archive. (in GAME/)"),
    ("local and central methods differ", method_differs, "Damaged Archive. (in GAME/BOOT.BIN)"),
    ("a dictionary past the memory budget", dictionary_past_the_budget, "Out of Memory. (in large)",
     "--max-memory", "4M"),
    ("an ISO image cut short of its volume", iso_cut_short, "Damaged Archive."),
    ("an ARJ member with a password", arj_with("-gsecret"), "Password Protected. (in GAME/BOOT.BIN)"),
    ("an ARJ file split over volumes", arj_with("-m0", "-v50K"), "Unsupported Archive. (in GAME/BOOT.BIN)"),
    ("a uuencoded file without its end line", uuencoded_without_its_end, "Damaged Archive. (in boot.bin)"),
]


# Packings built to slip past: each holds the pattern where an extractor
# shows it. A maker gives the file and the line's text after "NAME: ".
def tool_out(argv, data):
    return subprocess.run([tool(argv[0]), *argv[1:]], input=data, capture_output=True, check=True).stdout


def compressed_tar_with_pattern_in_a_name(suffix, compress):
    def make(d):
        out = d / f"r1.tar{suffix}"
        out.write_bytes(compress(fixtures.tar_of([("x" + "flash0:/" + "y", b"hello")])))
        return out, "FLASH ACCESS DETECTED! (offset 1 in r1.tar)"
    return make


def after_the_end_of_the_tar(d):
    tar = fixtures.tar_of([("a", bytes(filler(3000)))])
    out = d / "tail.tar.gz"
    out.write_bytes(gzip.compress(tar + b"junk flash0:/", mtime=0))
    return out, f"FLASH ACCESS DETECTED! (offset {len(tar) + 5} in tail.tar)"


def zeros_then(suffix, compress):
    """512 zero bytes, a tar's end block, then the pattern."""
    def make(d):
        out = d / f"z{suffix}"
        out.write_bytes(compress(bytes(512) + b"flash0:/" + bytes(filler(2000))))
        return out, "FLASH ACCESS DETECTED! (offset 512 in z)"
    return make


def gzip_of(data, name):
    def make(d):
        out = d / name
        out.write_bytes(gzip.compress(data, mtime=0))
        return out, f"FLASH ACCESS DETECTED! (offset {PATTERN.search(data).start()} in {name[:-3]})"
    return make


def iso_descriptor_in_bzip2(d):
    data = bytearray(filler(40000))
    data[32769:32774] = b"CD001"
    data[32768] = 1
    data[36000:36008] = b"flash0:/"
    out = d / "iso.bin.bz2"
    out.write_bytes(bz2.compress(bytes(data)))
    return out, "FLASH ACCESS DETECTED! (offset 36000 in iso.bin)"


def unlisted_local_entry(first):
    def make(d):
        evil, clean = holding(5000, 100), b"clean text"
        hidden = fixtures.zip_local(b"evil.bin", 8, evil, fixtures.deflate_raw(evil))
        listed = fixtures.zip_local(b"clean.txt", 0, clean, clean)
        body = hidden + listed if first else listed + hidden
        directory = fixtures.zip_central(b"clean.txt", 0, clean, clean, len(hidden) if first else 0)
        out = d / "unlisted.zip"
        out.write_bytes(body + directory + fixtures.zip_end(1, directory, len(body)))
        return out, "FLASH ACCESS DETECTED! (offset 100 in evil.bin)"
    return make


def entry_after_a_spanning_marker(marker):
    # The marker alone at the start, some bytes, then a local entry and no
    # directory: bsdtar reads on to the entry and extracts it.
    def make(d):
        evil = holding(5000, 100)
        out = d / "spanned.zip"
        out.write_bytes(marker + bytes(filler(40, 3)) + fixtures.zip_local(b"evil.bin", 8, evil, fixtures.deflate_raw(evil)))
        return out, "FLASH ACCESS DETECTED! (offset 100 in evil.bin)"
    return make


def end_record_counts_fewer(d):
    evil, clean = holding(5000, 100), b"clean text"
    one = fixtures.zip_local(b"clean.txt", 0, clean, clean)
    two = fixtures.zip_local(b"evil.bin", 8, evil, fixtures.deflate_raw(evil))
    directory = fixtures.zip_central(b"clean.txt", 0, clean, clean, 0) + \
        fixtures.zip_central(b"evil.bin", 8, evil, fixtures.deflate_raw(evil), len(one))
    out = d / "fewer.zip"
    out.write_bytes(one + two + directory + fixtures.zip_end(1, directory, len(one + two)))
    return out, "FLASH ACCESS DETECTED! (offset 100 in evil.bin)"


def zip_after_a_picture(d):
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("evil.bin", holding(5000, 100))
    out = d / "picture.png"
    out.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(filler(3000, 5)) + packed.getvalue())
    return out, "FLASH ACCESS DETECTED! (offset 100 in evil.bin)"


def behind_a_program(archive):
    def make(d):
        out = d / "setup.exe"
        out.write_bytes(fixtures.mz_stub() + archive(gzip.compress(holding(5000, 300), mtime=0)))
        return out, "FLASH ACCESS DETECTED! (offset 300 in boot.gz//boot)"
    return make


def cab_of(data):
    with tempfile.TemporaryDirectory() as t:
        Path(t, "boot.gz").write_bytes(data)
        sh(tool("gcab"), "-c", str(Path(t, "a.cab")), "boot.gz", cwd=t)
        return Path(t, "a.cab").read_bytes()


def tar_variant(damage):
    """A tar of a clean member and a gzip holding the pattern, bent as
    `damage` says, as bsdtar still reads it."""
    def make(d):
        tar = bytearray(fixtures.tar_of([("clean.txt", b"clean"), ("mid.txt", bytes(filler(700))),
                                         ("boot.gz", gzip.compress(holding(5000, 300), mtime=0))]))
        damage(tar)
        out = d / "variant.tar"
        out.write_bytes(bytes(tar))
        return out, "FLASH ACCESS DETECTED! (offset 300 in boot.gz//boot)"
    return make


def signed_checksum(tar):
    # v7 headers (no ustar magic) with a byte above 127 after the name and
    # the checksum summed over signed bytes, as old writers did.
    for at in (0, 1024, 2560):
        tar[at + 99:at + 100] = b"\xe9"
        tar[at + 257:at + 265] = bytes(8)
        total = sum((b if b < 128 else b - 256) if not 148 <= i < 156 else 32 for i, b in enumerate(tar[at:at + 512]))
        tar[at + 148:at + 156] = b"%06o\0 " % (total & 0o777777)


def damaged_header_mid_archive(tar):
    tar[1024 + 100:1024 + 108] = b"garbage!"


def skippable_frame(argv, name):
    def make(d):
        out = d / name
        frame = struct.pack("<II", 0x184D2A50, 6) + b"skip!!"
        out.write_bytes(frame + tool_out(argv, holding(200000, 1000)))
        return out, f"FLASH ACCESS DETECTED! (offset 1000 in {name.rsplit('.', 1)[0]})"
    return make


def pzstd(d):
    out = d / "p.zst"
    out.write_bytes(tool_out(["pzstd", "-q", "-c", "-p", "2"], holding(3 << 20, 2 << 20)))
    return out, f"FLASH ACCESS DETECTED! (offset {2 << 20} in p)"


def lzma_dictionary(dictionary, name):
    def make(d):
        out = d / name
        out.write_bytes(fixtures.lzma_alone(holding(200000, 100000), dictionary))
        return out, f"FLASH ACCESS DETECTED! (offset 100000 in {name[:-5]})"
    return make


def lzma_96m(d):
    return tool_out(["xz", "--format=lzma", "--lzma1=dict=96MiB", "-c"], holding(200000, 100000))


def lzma_96m_in(where):
    def make(d):
        packed = lzma_96m(d)
        if where == "alone":
            out = d / "boot.lzma"
            out.write_bytes(packed)
            return out, "FLASH ACCESS DETECTED! (offset 100000 in boot)"
        if where == "gzip":
            out = d / "boot.lzma.gz"
            out.write_bytes(gzip.compress(packed, mtime=0))
            return out, "FLASH ACCESS DETECTED! (offset 100000 in boot)"
        (d / "src").mkdir(exist_ok=True)
        (d / "src/boot.lzma").write_bytes(packed)
        if where == "tar":
            out = d / "game.tar"
            sh(tool("bsdtar"), "-cf", str(out), "boot.lzma", cwd=d / "src")
        else:
            out = d / "game.7z"
            made_by(tool("7z"), "a", "-bd", "-mx0", out, "boot.lzma", out=out, cwd=d / "src")
        return out, "FLASH ACCESS DETECTED! (offset 100000 in boot.lzma//boot)"
    return make


def xz_dictionary(code, name, inside_zip=False):
    def make(d):
        packed = fixtures.xz_with_dictionary(holding(200000, 100000), code)
        if not inside_zip:
            out = d / name
            out.write_bytes(packed)
            return out, f"FLASH ACCESS DETECTED! (offset 100000 in {name[:-3]})"
        out = d / "big-dictionary.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            z.writestr(name, packed)
        return out, f"FLASH ACCESS DETECTED! (offset 100000 in {name}//{name[:-3]})"
    return make


def xz9_and_tar(d):
    packed = tool_out(["xz", "-9", "-c"], holding(200000, 100000))
    (d / "src").mkdir(exist_ok=True)
    (d / "src/boot.xz").write_bytes(packed)
    out = d / "downloads.tar"
    sh(tool("bsdtar"), "-cf", str(out), "boot.xz", cwd=d / "src")
    return out, "FLASH ACCESS DETECTED! (offset 100000 in boot.xz//boot)"


def gzip_with_a_comment_in_a_zip(d):
    member = bytearray(gzip.compress(holding(20000, 1000), mtime=0))
    # FNAME "renamed", then FCOMMENT: the name must come from the header.
    member[3] |= 0x18
    member[10:10] = b"renamed\0" + b"a comment " * 400 + b"\0"
    out = d / "commented.zip"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("GAME/renamed.gz", bytes(member))
    return out, "FLASH ACCESS DETECTED! (offset 1000 in GAME/renamed.gz//renamed)"


def hole_completes_the_pattern(d):
    out = d / "sparse.tar"
    out.write_bytes(fixtures.sparse_tar("s.bin", [(0, b"flash"), (6, b":/")], 4096))
    return out, "FLASH ACCESS DETECTED! (offset 0 in s.bin)"


def uuencoded_text(d, options, name="boot.bin", data=None):
    src = d / "uu-input"
    src.write_bytes(holding(20000, 9000) if data is None else data)
    return tool_out([tool("uuencode"), *options, str(src), name], b"")


def uuencoded_after_a_mail(d):
    # Header lines with tabs and UTF-8, as uudecode skips them.
    mail = "From: Zoë <z@example.org>\nSubject: the game\n\tcontinued\n\nHere it is:\n\n".encode()
    out = d / "mail.txt"
    out.write_bytes(mail + uuencoded_text(d, []) + b"\n-- \nZ.\n")
    return out, "FLASH ACCESS DETECTED! (offset 9000 in boot.bin)"


def base64_with_crlf(d):
    out = d / "boot.txt"
    out.write_bytes(uuencoded_text(d, ["-m"]).replace(b"\n", b"\r\n"))
    return out, "FLASH ACCESS DETECTED! (offset 9000 in boot.bin)"


def lzop_files_one_after_another(d):
    first = bytes(filler(30000, 4))
    out = d / "two.lzo"
    out.write_bytes(tool_out(["lzop", "-c"], first) + tool_out(["lzop", "-c"], holding(20000, 9000)))
    return out, "FLASH ACCESS DETECTED! (offset 39000 in two)"


def lzop_with(*options):
    def make(d):
        src = d / "BOOT.BIN"
        src.write_bytes(holding(600000, 400000))
        out = d / "boot.lzo"
        out.write_bytes(tool_out(["lzop", *options, "-c", str(src)], b""))
        return out, "FLASH ACCESS DETECTED! (offset 400000 in BOOT.BIN)"
    return make


def uuencoded_in_a_tar_gz(d):
    packed = fixtures.tar_of([("notes/boot.uu", uuencoded_text(d, []))])
    out = d / "notes.tgz"
    out.write_bytes(gzip.compress(packed, mtime=0))
    return out, "FLASH ACCESS DETECTED! (offset 9000 in notes/boot.uu//boot.bin)"


# (label, maker, options)
HIDDEN = [
    ("a tar member's name, .tar.gz", compressed_tar_with_pattern_in_a_name(".gz", lambda b: gzip.compress(b, mtime=0)), []),
    ("a tar member's name, .tar.xz", compressed_tar_with_pattern_in_a_name(".xz", lzma.compress), []),
    ("a tar member's name, .tar.bz2", compressed_tar_with_pattern_in_a_name(".bz2", bz2.compress), []),
    ("after a tar's end blocks, gzipped", after_the_end_of_the_tar, []),
    ("zeros, then the pattern, .bz2", zeros_then(".bz2", bz2.compress), []),
    ("zeros, then the pattern, .zst", zeros_then(".zst", lambda b: tool_out(["zstd", "-q", "-c"], b)), []),
    ("zeros, then the pattern, .Z", zeros_then(".Z", lambda b: tool_out(["compress", "-c"], b)), []),
    ("a gzip whose content starts like lzma", gzip_of(b"\x5d\x00\x00\x80\x00" + b"\xff" * 8 + b"\x00 flash0:/ " + bytes(filler(500)), "lz.gz"), []),
    ("a gzip whose content starts like LHA", gzip_of(b"xx-lh5-" + bytes(20) + b"flash0:/" + bytes(filler(500)), "lh.gz"), []),
    ("an ISO descriptor at 32 KiB of a .bz2", iso_descriptor_in_bzip2, []),
    ("a zip entry the directory does not list, first", unlisted_local_entry(True), []),
    ("a zip entry the directory does not list, last", unlisted_local_entry(False), []),
    ("an end record that counts fewer entries", end_record_counts_fewer, []),
    ("a local entry after a lone spanning marker", entry_after_a_spanning_marker(b"PK\x07\x08"), []),
    ("a local entry after a lone PK00 marker", entry_after_a_spanning_marker(b"PK00"), []),
    ("a zip after a picture", zip_after_a_picture, []),
    ("a RAR 4 KiB into a program", behind_a_program(lambda g: fixtures.rar4(b"boot.gz", g)), []),
    ("an LHA behind a program", behind_a_program(lambda g: fixtures.lha(b"boot.gz", g)), []),
    ("a cab behind a program", behind_a_program(cab_of), []),
    ("a v7 tar with signed checksums", tar_variant(signed_checksum), []),
    ("a tar with a damaged header mid-archive", tar_variant(damaged_header_mid_archive), []),
    ("a .zst that starts with a skippable frame", skippable_frame(["zstd", "-q", "-c"], "s.zst"), []),
    ("an .lz4 that starts with a skippable frame", skippable_frame(["lz4", "-q", "-c"], "s.lz4"), []),
    ("a .zst of several frames from pzstd", pzstd, []),
    (".lzma with a 96 MiB dictionary", lzma_96m_in("alone"), []),
    (".lzma with a 96 MiB dictionary in a gzip", lzma_96m_in("gzip"), []),
    (".lzma with a 96 MiB dictionary in a tar", lzma_96m_in("tar"), []),
    (".lzma with a 96 MiB dictionary in a 7z", lzma_96m_in("7z"), []),
    (".lzma whose header says 768 MiB", lzma_dictionary(768 << 20, "a.lzma"), []),
    (".lzma whose header says 1.5 GiB", lzma_dictionary(3 << 29, "b.lzma"), []),
    (".lzma whose header says 2 GiB", lzma_dictionary(2 << 30, "c.lzma"), []),
    (".lzma whose header says 3 GiB", lzma_dictionary(3 << 30, "d.lzma"), []),
    (".xz with a 512 MiB dictionary", xz_dictionary(36, "big.xz"), []),
    (".xz with a 4 GiB dictionary, in a zip", xz_dictionary(40, "huge.xz", inside_zip=True), []),
    (".xz -9 under 128M of memory, in a tar", xz9_and_tar, ["--max-memory", "128M"]),
    ("a gzip with a comment, stored in a zip", gzip_with_a_comment_in_a_zip, []),
    ("a one-byte hole between flash and :/", hole_completes_the_pattern, []),
    # bsdtar names what it uuencodes "-": the member is named from the file.
    ("a tar member's name, uuencoded by bsdtar",
     compressed_tar_with_pattern_in_a_name(".uu", lambda b: tool_out(["bsdtar", "--uuencode", "-cf", "-", "@-"], b)), []),
    ("a uuencoded file after the lines of a mail", uuencoded_after_a_mail, []),
    ("base64 with CRLF line ends, as bsdtar reads it", base64_with_crlf, []),
    ("a uuencoded file in a .tar.gz", uuencoded_in_a_tar_gz, []),
    ("two lzop files one after another, as lzop -dc gives them", lzop_files_one_after_another, []),
    ("an lzop file with CRC-32 checksums and a stored name", lzop_with("--crc32", "-9"), []),
    ("an lzop file with a delta filter", lzop_with("--filter=4"), []),
]


class Hidden(Fixture):
    def test_what_an_extractor_shows_is_found(self):
        for label, make, options in HIDDEN:
            with self.subTest(label):
                try:
                    packed, want = make(self.dir)
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                self.hidden(packed)
                for threads in ("1", "8"):
                    code, out, err = run("-j", threads, *options, str(packed))
                    self.assertEqual((code, out, err), (1, f"{packed}: {want}\n", ""), f"-j {threads}")


# Files that more than one format bids for, or whose decoder fails after
# giving bytes: each maker takes whether the file is to hold the pattern,
# and gives the file, the commands that read it as a user would (each
# one's output the next one's input), and the line vorlane-scan gives
# when it does. With the pattern, those commands must show it first.
# Without it, the row's last item is the line: safe, unless the file is
# damaged whatever it holds.
def evil_or_clean(evil, size=5000, at=300):
    return holding(size, at) if evil else bytes(filler(size))


def tar_first_named(first, compress=None):
    # The tar holds a gzip member, so that only a reading as tar shows it.
    def make(d, evil):
        tar = fixtures.tar_first_named(first, [("boot.gz", gzip.compress(evil_or_clean(evil), mtime=0))])
        out = d / ("first.tar.gz" if compress else "first.tar")
        out.write_bytes(gzip.compress(tar, mtime=0) if compress else tar)
        reader = "tar" if first.startswith(b"\x1f\x9d") else "bsdtar"  # bsdtar fails on those: it bids compress
        return out, [[reader, "-xOf", str(out), "boot.gz"], ["gzip", "-dc"]], \
            "FLASH ACCESS DETECTED! (offset 300 in boot.gz//boot)"
    return make


def narrow_compress(flags):
    def make(d, evil):
        out = d / "narrow.Z"
        out.write_bytes(fixtures.narrow_compress(evil_or_clean(evil, 3000, 1000), flags))
        return out, [["zcat", str(out)]], "FLASH ACCESS DETECTED! (offset 1000 in narrow)"
    return make


def gzip_at_the_start(packer, damage, name):
    """A stream whose first decoded bytes are a gzip, then more; damaged
    after the gzip, within the first 32 KiB it decodes."""
    def make(d, evil):
        out = d / name
        packed = bytearray(packer(gzip.compress(evil_or_clean(evil), mtime=0) + bytes(filler(20000, 4))))
        out.write_bytes(damage(packed))
        return out, [[STREAM_READER[out.suffix], str(out)], ["gzip", "-dc"]], \
            f"FLASH ACCESS DETECTED! (offset 300 in {out.stem})"
    return make


STREAM_READER = {".Z": "zcat", ".lzma": "xzcat"}


def ones_at_the_middle(packed):
    packed[len(packed) // 2:len(packed) // 2 + 4] = b"\xff" * 4  # codes past any the table has
    return bytes(packed)


def cut_at_three_fifths(packed):
    return bytes(packed[:len(packed) * 3 // 5])


def damaged_lzma(d, evil):
    out = d / "damaged.lzma"
    packed = bytearray(lzma.compress(evil_or_clean(evil, 20000, 1000), lzma.FORMAT_ALONE))
    packed[len(packed) // 2] ^= 0x55
    out.write_bytes(bytes(packed))
    return out, [["xzcat", str(out)]], "FLASH ACCESS DETECTED! (offset 1000 in damaged)"


def xz_block_failing_its_check(d, evil):
    # Blocks of 64 KiB, as xz -T writes them; the one holding the pattern
    # decodes whole but fails its check, which xz reports after writing it.
    out = d / "blocks.xz"
    packed = bytearray(tool_out(["xz", "-T2", "--block-size=64KiB", "-c"], evil_or_clean(evil, 300000, 200000)))
    start, unpadded = fixtures.xz_block_spans(bytes(packed))[3]
    packed[start + unpadded - 1] ^= 0x01
    out.write_bytes(bytes(packed))
    return out, [["xzcat", str(out)]], "FLASH ACCESS DETECTED! (offset 200000 in blocks)"


def lzma_only_7z_writes(lc, lp, pb):
    def make(d, evil):
        tool("7z")
        out = d / f"lc{lc}.lzma"
        out.write_bytes(fixtures.lzma_alone_by_7z(d, evil_or_clean(evil, 200000, 150000), lc, lp, pb))
        return out, [["7z", "x", "-so", str(out)]], f"FLASH ACCESS DETECTED! (offset 150000 in lc{lc})"
    return make


def long_skippable_frame(argv, name, in_tar=False):
    # A skippable frame past the bytes of a member's start that are looked
    # at, and past any block a reader hands over.
    def make(d, evil):
        frame = struct.pack("<II", 0x184D2A50, 300000) + bytes(filler(300000, 6))
        packed = frame + tool_out(argv, evil_or_clean(evil, 200000, 1000))
        stem = name.rsplit(".", 1)[0]
        if not in_tar:
            out = d / name
            out.write_bytes(packed)
            return out, [[argv[0], "-dcq", str(out)]], f"FLASH ACCESS DETECTED! (offset 1000 in {stem})"
        out = d / "frames.tar"
        out.write_bytes(fixtures.tar_of([(name, packed)]))
        return out, [["bsdtar", "-xOf", str(out)], [argv[0], "-dcq"]], \
            f"FLASH ACCESS DETECTED! (offset 1000 in {name}//{stem})"
    return make


AR_HEADER = b"!<arch>\nboot.bin/       0           0     0     644     6         `\n"


def pipeline(commands):
    """What the last of `commands` writes, each fed what the one before wrote."""
    data = None
    for argv in commands:
        data = subprocess.run([tool(argv[0]), *argv[1:]], input=data if data is not None else b"",
                              capture_output=True, timeout=120).stdout
    return data


READINGS = [
    ("a tar whose first name starts with compress's magic", tar_first_named(b"\x1f\x9d\x90boot"), SAFE),
    ("the same, its flags saying 12 bits", tar_first_named(b"\x1f\x9d\x8cboot"), SAFE),
    ("the same, gzipped", tar_first_named(b"\x1f\x9d\x90boot", compress=True), SAFE),
    ("a tar whose first name starts with PK00", tar_first_named(b"PK00boot"), SAFE),
    ("a tar whose first name starts with PK\\7\\8", tar_first_named(b"PK\x07\x08boot"), SAFE),
    ("the same, gzipped", tar_first_named(b"PK\x07\x08boot", compress=True), SAFE),
    ("a tar whose first name holds an ar header", tar_first_named(AR_HEADER), SAFE),
    ("the same, gzipped", tar_first_named(AR_HEADER, compress=True), SAFE),
    ("a .Z of 8 bits at most", narrow_compress(0x88), SAFE),
    ("a .Z of no bits, not in blocks", narrow_compress(0x00), SAFE),
    ("a damaged .Z whose first bytes are a gzip",
     gzip_at_the_start(lambda b: tool_out(["compress", "-c"], b), ones_at_the_middle, "start.Z"),
     "Scan Failed: Damaged Archive. (in start)"),
    ("a cut .lzma whose first bytes are a gzip",
     gzip_at_the_start(lambda b: lzma.compress(b, lzma.FORMAT_ALONE), cut_at_three_fifths, "start.lzma"),
     "Scan Failed: Damaged Archive. (in start)"),
    ("a damaged .lzma", damaged_lzma, "Scan Failed: Damaged Archive. (in damaged)"),
    ("an .xz block failing its check", xz_block_failing_its_check, "Scan Failed: Damaged Archive. (in blocks)"),
    ("an .lzma of lc = 5, which liblzma does not read", lzma_only_7z_writes(5, 0, 2), SAFE),
    ("an .lzma of lc = 8, lp = 1 and pb = 0", lzma_only_7z_writes(8, 1, 0), SAFE),
    ("a .zst after a 300 KB skippable frame", long_skippable_frame(["zstd", "-q", "-c"], "f.zst"), SAFE),
    ("an .lz4 after a 300 KB skippable frame", long_skippable_frame(["lz4", "-q", "-c"], "f.lz4"), SAFE),
    ("the .zst in a tar", long_skippable_frame(["zstd", "-q", "-c"], "f.zst", in_tar=True), SAFE),
    ("the .lz4 in a tar", long_skippable_frame(["lz4", "-q", "-c"], "f.lz4", in_tar=True), SAFE),
]


class Readings(Fixture):
    def test_what_the_reading_tool_shows_is_found(self):
        for label, make, _ in READINGS:
            with self.subTest(label):
                packed, commands, want = make(self.dir, True)
                self.hidden(packed)
                self.assertIsNotNone(PATTERN.search(pipeline(commands)), f"{commands[0][0]} does not show the pattern")
                for threads in ("1", "8"):
                    code, out, err = run("-j", threads, str(packed))
                    self.assertEqual((out, err), (f"{packed}: {want}\n", ""), f"-j {threads}")

    def test_the_same_files_clean_are_safe_unless_damaged(self):
        # The readings that find no file of their kind, or fail on bytes
        # another reading reads cleanly, leave no failure.
        for label, make, clean in READINGS:
            with self.subTest(label):
                packed, _, _ = make(self.dir, False)
                self.assertEqual(run(str(packed))[1], f"{packed}: {clean}\n")


class Deflate64(Fixture):
    """Zip members packed with Deflate64 (method 9), as 7z and Windows write
    them, read as `7z x` reads them."""

    def member(self, at):
        # Matches farther back than 32 KiB and longer than 258 bytes: only
        # Deflate64's distance codes 30, 31 and its length code 285 reach.
        block = random.Random(9).randbytes(40 << 10)
        data = bytearray(block * 4 + bytes(100 << 10) + block + bytes(filler(200 << 10, 9)))
        if at is not None:
            data[at:at + 8] = b"flash7:/"
        return bytes(data)

    def zip_of(self, name, data, level):
        src = self.dir / f"src-{name}"
        src.mkdir()
        (src / "BOOT.BIN").write_bytes(data)
        out = self.dir / f"{name}.zip"
        made_by(tool("7z"), "a", "-bd", "-tzip", "-mm=Deflate64", f"-mx={level}", out, "BOOT.BIN", out=out, cwd=src)
        self.hidden(out)
        return out

    def test_members_are_read_as_7z_reads_them(self):
        for level in (1, 5, 9):
            # In a repeat of the random block, in the zeros, in the text, and last.
            for at in (None, 45000, 170000, 320000, len(self.member(None)) - 8):
                with self.subTest(level=level, at=at):
                    packed = self.zip_of(f"l{level}-{at}", self.member(at), level)
                    shown = subprocess.run([tool("7z"), "x", "-so", str(packed)], capture_output=True, check=True).stdout
                    self.assertEqual(shown, self.member(at))
                    want = (0, f"{packed}: {SAFE}\n") if at is None else \
                        (1, f"{packed}: FLASH ACCESS DETECTED! (offset {PATTERN.search(shown).start()} in BOOT.BIN)\n")
                    self.assertEqual(run(str(packed))[:2], want)

    def test_damaged_members_are_never_safe(self):
        packed = self.zip_of("whole", self.member(None), 5).read_bytes()
        data = len(packed) // 3
        flipped = bytearray(packed)
        flipped[data] ^= 0x20
        cut = packed[:data] + packed[packed.find(b"PK\x01\x02"):]
        for label, damaged in [("a flipped bit", bytes(flipped)), ("cut", cut)]:
            with self.subTest(label):
                path = self.dir / f"{label}.zip"
                path.write_bytes(damaged)
                code, out, _ = run(str(path))
                self.assertEqual(code, 2, out)
                self.assertIn("Scan Failed:", out)


class SevenZip(Fixture):
    """7z archives read by the reader here, block by block where 7-Zip
    wrote LZMA2 on several threads: the same verdict as `7z x` gives, at
    the member and offset it gives, at every thread count."""

    # Blocks of 1 MiB: a dictionary of 256 KiB, four threads.
    BLOCK = 1 << 20
    OPTIONS = {
        "LZMA2, one block": ["-m0=lzma2", "-mmt=1"],
        "LZMA2, blocks": ["-m0=lzma2", "-md=256k", "-mmt=4"],
        "LZMA2, blocks, BCJ": ["-mf=BCJ", "-m0=lzma2", "-md=256k", "-mmt=4"],
        "LZMA2, blocks, Delta": ["-mf=Delta:4", "-m0=lzma2", "-md=256k", "-mmt=4"],
        "LZMA": ["-m0=lzma"],
        "LZMA, BCJ": ["-mf=BCJ", "-m0=lzma"],
        "a folder for each file": ["-ms=off", "-md=256k", "-mmt=4"],
        "header not packed": ["-mhc=off", "-md=256k", "-mmt=4"],
    }

    SIZES = [("a.txt", 300000), ("b.txt", 1500000), ("c.txt", 0), ("d.txt", 900000), ("e.txt", 123)]

    @staticmethod
    @functools.lru_cache(maxsize=None)
    def text():
        words = [b"boot ", b"menu ", b"data ", b"font ", b"table ", b"image "]
        r = random.Random(4)
        return b"".join(r.choice(words) for _ in range(sum(n for _, n in SevenZip.SIZES) // 5 + 1))

    def files(self, at=None):
        """Text that packs, in files of several sizes, an empty file and an
        empty folder; with the pattern at byte `at` of them all, as 7z lays
        them one after another in name order."""
        sizes = self.SIZES
        whole = bytearray(self.text())
        if at is not None:
            whole[at:at + 8] = b"flash0:/"
        out, pos = {}, 0
        for name, n in sizes:
            out[f"GAME/{name}"] = bytes(whole[pos:pos + n])
            pos += n
        return out

    def pack(self, label, options, at):
        src = self.tree(self.files(at))
        (src / "GAME" / "empty").mkdir()
        out = self.dir / f"{len(list(self.dir.iterdir()))}.7z"
        made_by(tool("7z"), "a", "-bd", *options, out, "GAME", out=out, cwd=src)
        return self.hidden(out)

    def expected(self, packed):
        """The first member holding the pattern, and where, from what 7z
        extracts; libarchive must extract the same."""
        sizes = {n: len(data) for n, data in self.files().items() if data}
        whole = subprocess.run([tool("7z"), "x", "-so", str(packed)], capture_output=True, check=True).stdout
        by_bsdtar = subprocess.run([tool("bsdtar"), "-xOf", str(packed)], capture_output=True, check=True).stdout
        self.assertEqual(by_bsdtar, whole)
        shown, pos = {}, 0
        for name in sorted(sizes):
            shown[name] = whole[pos:pos + sizes[name]]
            pos += sizes[name]
        self.assertEqual(pos, len(whole))
        for name in sorted(sizes):
            m = PATTERN.search(shown[name])
            if m:
                return (1, f"{packed}: FLASH ACCESS DETECTED! (offset {m.start()} in {name})\n")
        return (0, f"{packed}: {SAFE}\n")

    def test_verdicts_as_7z_gives_them(self):
        for label, options in self.OPTIONS.items():
            # Clean; at the end of the first member and of the last; across
            # a reset of the dictionary.
            for at in [None, 300000 - 8, 2700123 - 8, self.BLOCK - 4]:
                with self.subTest(label, at=at):
                    packed = self.pack(label, options, at)
                    want = self.expected(packed)
                    for threads in ("1", "8"):
                        self.assertEqual(run("-j", threads, str(packed))[:2], want, f"-j {threads}")

    def test_blocks_beyond_the_memory_go_through_the_spool(self):
        # Blocks of 8 MiB (a dictionary of 2 MiB), more than a small budget
        # holds in memory: all but the first are read back from the spool.
        words = [b"boot ", b"menu ", b"data ", b"font ", b"table ", b"image "]
        r = random.Random(6)
        piece = b"".join(r.choice(words) for _ in range(200000))
        for at in [None, (8 << 20) - 3, (24 << 20) + 5, (40 << 20) - 8]:
            with self.subTest(at=at):
                data = bytearray(piece * 40)
                if at is not None:
                    data[at:at + 8] = b"flash0:/"
                src = self.tree({"big.bin": bytes(data)})
                packed = self.dir / "big.7z"
                packed.unlink(missing_ok=True)
                made_by(tool("7z"), "a", "-bd", "-md=2m", "-mmt=4", packed, "big.bin", out=packed, cwd=src)
                self.hidden(packed)
                want = (0, f"{packed}: {SAFE}\n") if at is None else \
                    (1, f"{packed}: FLASH ACCESS DETECTED! (offset {at} in big.bin)\n")
                for options in (["-j", "8", "--max-memory", "64M"], ["-j", "8"], ["-j", "1"]):
                    self.assertEqual(run(*options, str(packed))[:2], want, options)

    def test_a_dictionary_larger_than_the_data_takes_what_the_data_needs(self):
        packed = hog("LZMA2:d=1m", lambda old: bytes([37]))(self.dir)  # 1.5 GiB
        self.assertEqual(run("--max-memory", "64M", str(packed))[:2], (0, f"{packed}: {SAFE}\n"))

    def test_stored_files_are_read(self):
        packed = self.dir / "stored.7z"
        made_by(tool("7z"), "a", "-bd", "-m0=copy", packed, "GAME", out=packed, cwd=self.tree(self.files()))
        self.assertEqual(run(str(packed))[:2], (0, f"{packed}: {SAFE}\n"))

    def test_damage_is_never_safe(self):
        for label in ("LZMA2, blocks", "LZMA", "LZMA2, blocks, BCJ"):
            packed = self.pack(label, self.OPTIONS[label], None).read_bytes()
            flipped = bytearray(packed)
            flipped[len(packed) // 2] ^= 0x04
            for kind, damaged in [("a flipped bit", bytes(flipped)), ("cut", packed[:len(packed) // 2])]:
                with self.subTest(label, kind=kind):
                    path = self.dir / "damaged.7z"
                    path.write_bytes(damaged)
                    for threads in ("1", "8"):
                        code, out, _ = run("-j", threads, str(path))
                        self.assertEqual(code, 2, out)
                        self.assertIn("Scan Failed:", out)


class NeverSafe(Fixture):
    def test_what_cannot_be_seen_fully_is_a_failure(self):
        for label, make, reason, *options in FAILURES:
            with self.subTest(label):
                self.tree({"GAME/BOOT.BIN": holding(200000, 150000)})
                packed = make(self.dir)
                code, out, _ = run(*options, str(packed))
                self.assertEqual((code, out), (2, f"{packed}: Scan Failed: {reason}\n"))

    def test_a_detection_after_a_failed_member_still_wins(self):
        self.tree({"a.bin": holding(3000, 10)})
        out = self.dir / "mixed.zip"
        sh(tool("zip"), "-q", "-P", "secret", str(out), "a.bin", cwd=self.dir / "src")
        with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as z:
            z.writestr("b.bin", holding(3000, 20))
        self.assertEqual(run(str(out))[:2], (1, f"{out}: FLASH ACCESS DETECTED! (offset 20 in b.bin)\n"))

    def test_unpack_limit(self):
        out = self.dir / "big.zip"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("early.bin", holding(1 << 20, 1000))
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


class BlocksOnThreads(Fixture):
    """Streams whose blocks are decoded on the threads: the same verdict at
    every thread count up to the unpack limit, however many blocks."""

    def test_a_detection_just_before_the_limit_stands(self):
        # Blocks decoded ahead never keep the reader from what lies before
        # the limit, nor let it past.
        size, limit = 6 << 20, 4 << 20
        def xz(src, out):
            out.write_bytes(subprocess.run([tool("xz"), "-T4", "--block-size=256KiB", "-1", "-c", str(src)],
                                           capture_output=True, check=True).stdout)

        def bzip2(src, out):
            out.write_bytes(bz2.compress(src.read_bytes(), 1))

        def seven_zip(src, out):
            made_by(tool("7z"), "a", "-bd", "-md=256k", "-mmt=4", out, src.name, out=out, cwd=src.parent)

        for suffix, pack in [("xz", xz), ("bz2", bzip2), ("7z", seven_zip)]:
            for at in (None, limit - 100, limit + 100):
                with self.subTest(suffix, at=at):
                    src = self.dir / "big.bin"
                    src.write_bytes(holding(size, at) if at is not None else bytes(filler(size)))
                    packed = self.dir / f"big.{suffix}"
                    packed.unlink(missing_ok=True)
                    pack(src, packed)
                    self.hidden(packed)
                    member = "big.bin" if suffix == "7z" else "big"
                    want = (1, f"{packed}: FLASH ACCESS DETECTED! (offset {at} in {member})\n") if at == limit - 100 \
                        else (2, f"{packed}: Scan Failed: Unpack Limit Reached. (in {member})\n")
                    for threads in ("1", "2", "8"):
                        self.assertEqual(run("-j", threads, "--max-unpacked", "4M", str(packed))[:2], want,
                                         f"-j {threads}")

    def test_a_great_many_empty_blocks(self):
        # Valid, though no tool writes it: 200,000 empty xz blocks, then one
        # with the pattern; alone, and among other files on every thread.
        data = fixtures.xz_of_blocks([b""] * 200000 + [holding(20000, 777)])
        self.assertEqual(lzma.decompress(data), holding(20000, 777))
        packed = self.dir / "empty.xz"
        packed.write_bytes(data)
        for threads in ("1", "8"):
            self.assertEqual(run("-j", threads, str(packed))[:2],
                             (1, f"{packed}: FLASH ACCESS DETECTED! (offset 777 in empty)\n"))
        tree = self.dir / "tree"
        tree.mkdir()
        (tree / "000.xz").write_bytes(fixtures.xz_of_blocks([b""] * 20000 + [holding(2000, 5)]))
        for i in range(1, 200):
            (tree / f"{i:03}.gz").write_bytes(gzip.compress(bytes(filler(2000, i)), mtime=0))
        code, out, _ = run("-r", "-j", "8", str(tree))
        lines = out.splitlines()
        self.assertEqual((code, len(lines)), (1, 200), out)
        self.assertEqual(lines[0], f"{tree}/000.xz: FLASH ACCESS DETECTED! (offset 5 in 000)")
        self.assertEqual(sum(line.endswith(SAFE) for line in lines), 199)


def random_after(magic):
    def make(d):
        out = d / "random.bin"
        out.write_bytes(magic + random.Random(5).randbytes(100000).replace(b"flash", b"flasH"))
        return out
    return make


def two_byte_compress(d):
    out = d / "tiny.Z"
    out.write_bytes(b"\x1f\x9d")
    return out


def package_with_a_sparse_file(d):
    # As a Debian package holds a test file of 12 GB that is nearly all hole:
    # its holes count toward the unpack limit, and are within it.
    tar = fixtures.sparse_tar("./usr/share/big.img", [(0, b"start"), (12 << 30, b"end")], (12 << 30) + 3)
    data = lzma.compress(tar, preset=1)
    out = d / "package.deb"
    out.write_bytes(fixtures.ar_of([("debian-binary", b"2.0\n"), ("data.tar.xz", data)]))
    return out


# Archives of entries that carry no bytes (folders, an empty one, a symbolic
# link, a hard link, an empty file) beside one gzip file, each made from
# the folder src by a tool or, for RAR 5, as rar makes it on Unix.
OUT = object()  # where a maker's command names the file it writes


def made_in(*argv, stdin_list=False):
    """Made by the command `argv` in src; with `stdin_list`, the command reads
    the list of paths on its input and writes the archive to its output."""
    def make(src, out):
        if stdin_list:
            listing = subprocess.run(["find", "."], cwd=src, capture_output=True, check=True).stdout
            with open(out, "wb") as f:
                subprocess.run([tool(argv[0]), *argv[1:]], cwd=src, input=listing, stdout=f, check=True,
                               stderr=subprocess.DEVNULL)
        else:
            sh(tool(argv[0]), *[str(out) if a is OUT else a for a in argv[1:]], cwd=src)
        return out
    return make


def text(data):
    def make(d):
        out = d / "notes.txt"
        out.write_bytes(data + bytes(filler(3000)))
        return out
    return make


def file_of(name, make_bytes):
    def make(d):
        out = d / name
        out.write_bytes(make_bytes())
        return out
    return make


def rar5_of_the_tree(src, out):
    entries = []
    for path in sorted(src.rglob("*")):
        name, info = os.fsencode(path.relative_to(src)), path.lstat()
        if path.is_symlink():
            entries.append((name, info.st_mode, b"", os.fsencode(os.readlink(path))))
        elif path.is_dir() or name.endswith(b"BOOT.GZ"):
            entries.append((name, info.st_mode, b"" if path.is_dir() else path.read_bytes(), None))
        else:
            entries.append((name, info.st_mode, path.read_bytes() if info.st_size else b"",
                            b"GAME/BOOT.GZ" if name.endswith(b"BOOT2.GZ") else None))
    out.write_bytes(fixtures.rar5_unix(entries))
    return out


WITHOUT_DATA = [
    ("ISO 9660 by genisoimage", made_in("genisoimage", "-quiet", "-o", OUT, ".")),
    ("ISO 9660 by genisoimage -R -J", made_in("genisoimage", "-quiet", "-R", "-J", "-o", OUT, ".")),
    ("ISO 9660 by xorriso", made_in("xorriso", "-as", "mkisofs", "-quiet", "-o", OUT, ".")),
    ("ISO 9660 by bsdtar", made_in("bsdtar", "--format", "iso9660", "-cf", OUT, ".")),
    ("cpio newc", made_in("cpio", "--quiet", "-o", "-H", "newc", stdin_list=True)),
    ("cpio odc", made_in("cpio", "--quiet", "-o", "-H", "odc", stdin_list=True)),
    ("cpio crc", made_in("cpio", "--quiet", "-o", "-H", "crc", stdin_list=True)),
    ("cpio bin", made_in("cpio", "--quiet", "-o", "-H", "bin", stdin_list=True)),
    ("RAR 5", rar5_of_the_tree),
]


def bsdtar_extracts(path, into):
    """Whether bsdtar extracts the archive cleanly, and whether a gzip file
    among what it gives holds the pattern."""
    into.mkdir()
    if subprocess.run([tool("bsdtar"), "-xf", str(path), "-C", str(into)], capture_output=True).returncode != 0:
        return False, False
    shown = [PATTERN.search(gzip.decompress(f.read_bytes())) for f in into.rglob("*.GZ") if f.is_file()]
    return True, any(shown)


class WithoutData(Fixture):
    def test_folders_and_links_are_neither_members_nor_damage(self):
        for label, make in WITHOUT_DATA:
            for planted in (False, True):
                with self.subTest(label, planted=planted):
                    data = holding(200000, 1000) if planted else bytes(filler(200000))
                    packed = io.BytesIO()
                    with gzip.GzipFile("BOOT.BIN", "wb", 6, packed, mtime=0) as g:
                        g.write(data)
                    src = self.tree({"GAME/BOOT.GZ": packed.getvalue(), "GAME/NULL.BIN": b""})
                    (src / "GAME/EMPTY").mkdir()
                    (src / "GAME/LINK").symlink_to("BOOT.GZ")
                    os.link(src / "GAME/BOOT.GZ", src / "GAME/BOOT2.GZ")
                    out = self.hidden(make(src, self.dir / "packed"))
                    shutil.rmtree(self.dir / "x", ignore_errors=True)
                    self.assertEqual(bsdtar_extracts(out, self.dir / "x"), (True, planted))
                    code, said, _ = run(str(out))
                    if planted:
                        self.assertEqual(code, 1, said)
                        self.assertRegex(said, r": FLASH ACCESS DETECTED! \(offset 1000 in GAME/BOOT2?\.GZ//BOOT\.BIN\)\n$")
                    else:
                        self.assertEqual((code, said), (0, f"{out}: {SAFE}\n"))
                    out.unlink()


def random_bytes():
    return random.Random(7).randbytes(200000).replace(b"flash", b"flasH")


def png():
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + random.Random(y).randbytes(3 * 64) for y in range(64))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def lzma_header_then_random(header):
    return lambda: header + random.Random(8).randbytes(50000).replace(b"flash", b"flasH")


# Lines that start as a uuencoded block does, and are none.
BEGINS = b"""program game;
begin
  x := 1
end.
begin 1 of 2: the plan
begin 644 notes.txt
THE REST IS PROSE, NOT DATA
begin-base64 644 notes.txt
and this is no base64 either.
"""


# Files that only look packed, or whose holes are large but within the limit: safe.
PLAIN = [
    ("random bytes", file_of("random.bin", random_bytes)),
    ("a program", file_of("true", lambda: Path("/bin/true").read_bytes())),
    ("text", file_of("notes.txt", lambda: bytes(filler(100000)))),
    ("a PNG picture", file_of("picture.png", png)),
    # Headers that an lzma bid takes: an empty stream, then bytes of no
    # stream; a size only 7z takes, as an icon cache's first words give; a
    # dictionary only bsdtar takes, as a database page starts. The last
    # two do not decode, and 7z does not open them.
    ("an empty lzma stream, then other bytes",
     file_of("empty.bin", lzma_header_then_random(b"\x00\x00\x00\x01\x00" + bytes(13)))),
    ("a header whose lzma size only 7z takes",
     file_of("icons.cache", lzma_header_then_random(bytes.fromhex("000100000000000c000000a00000")))),
    ("a header whose lzma dictionary only bsdtar takes",
     file_of("page.bin", lzma_header_then_random(bytes.fromhex("0000000008270001000000004800")))),
    ("a skippable frame, then other bytes",
     file_of("frame.bin", lzma_header_then_random(struct.pack("<II", 0x184D2A50, 6) + b"skip!!"))),
    ("random bytes after compress's magic", random_after(b"\x1f\x9d")),
    ("random bytes after the lz4 frame magic", random_after(b"\x04\x22\x4d\x18")),
    ("random bytes after a zip end record", random_after(b"PK\x05\x06")),
    ("random bytes after a zip spanning marker", random_after(b"PK\x07\x08")),
    ("a two-byte .Z", two_byte_compress),
    ("a package whose sparse file is 12 GB of hole", package_with_a_sparse_file),
    ("text whose lines begin as uuencode's do", text(BEGINS)),
    ("text that starts CWS with a zlib header where one would be", text(b"CWS notex ")),
    ("random bytes after an ARJ header's marker", random_after(b"\x60\xea")),
    ("random bytes after an RPM lead's magic", random_after(b"\xed\xab\xee\xdb")),
]


class Plain(Fixture):
    def test_what_is_not_packed_is_safe(self):
        for label, make in PLAIN:
            with self.subTest(label):
                packed = make(self.dir)
                self.assertEqual(run(str(packed))[:2], (0, f"{packed}: {SAFE}\n"))


def hog(coder, props):
    def make(d):
        (d / "h").mkdir(exist_ok=True)
        (d / "h/boot.bin").write_bytes(bytes(filler(200000)))
        out = d / f"{coder.split(':')[0]}.7z"
        out.write_bytes(fixtures.seven_zip_with_coder_props(d / "h", coder, props))
        return out
    return make


# 7z archives whose coder asks for far more memory than the budget gives:
# the worker that reads them is held to its share. (An LZMA dictionary
# larger than its data is not one: it needs no more than the data.)
HOGS = [
    ("a 7z whose PPMd model takes 1.5 GiB", hog("PPMd:mem=16m", lambda old: old[:1] + struct.pack("<I", 1536 << 20))),
]


def peak_rss_of(*args):
    """Exit status, output and the peak resident memory in bytes of a run
    and every process it waited for, its workers among them."""
    code = os.fork()
    if code == 0:
        os.execv(TOOL, [TOOL, *args])
    _, status, usage = os.wait4(code, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024


class Workers(Fixture):
    def test_what_asks_for_too_much_memory_fails_within_the_budget(self):
        small = self.dir / "small.cpio"
        sh(tool("bsdtar"), "--format", "cpio", "-cf", str(small), "-C", "/etc", "hostname")
        _, startup = peak_rss_of(str(small))
        for label, make in HOGS:
            with self.subTest(label):
                packed = make(self.dir)
                self.assertEqual(run("--max-memory", "64M", str(packed))[:2],
                                 (2, f"{packed}: Scan Failed: Out of Memory. (in boot.bin)\n"))
                code, peak = peak_rss_of("--max-memory", "64M", str(packed))
                self.assertEqual(code, 2)
                self.assertLess(peak, startup + (64 << 20), f"{peak >> 20} MiB at its peak")

    def test_every_thread_count_gives_the_same_lines(self):
        # Archives only libarchive reads, in workers: ordinary ones, one
        # cut short, and ones that ask for too much memory.
        data = holding(100000, 5000)
        (self.dir / "boot.gz").write_bytes(gzip.compress(data, mtime=0))
        for i in range(4):
            (self.dir / f"r{i}.rar").write_bytes(fixtures.rar4(b"boot.gz", gzip.compress(holding(20000, i), mtime=0)))
            (self.dir / f"l{i}.lzh").write_bytes(fixtures.lha(b"clean.bin", bytes(filler(20000, i))))
            sh(tool("bsdtar"), "--format", "cpio", "-cf", str(self.dir / f"c{i}.cpio"), "boot.gz", cwd=self.dir)
        # Cut inside a member whose pattern lies past the cut: what it
        # gave before the cut is clean, the rest unseen.
        (self.dir / "late.gz").write_bytes(gzip.compress(holding(100000, 99000), mtime=0))
        sh(tool("bsdtar"), "--format", "cpio", "-cf", str(self.dir / "late.cpio"), "late.gz", cwd=self.dir)
        whole = (self.dir / "late.cpio").read_bytes()
        (self.dir / "cut.cpio").write_bytes(whole[:len(whole) // 2])
        (self.dir / "late.cpio").unlink()
        (self.dir / "late.gz").unlink()
        for label, make in HOGS:
            make(self.dir)
        shutil.rmtree(self.dir / "h")
        runs = {j: run("-j", str(j), "--max-memory", "64M", "-r", str(self.dir)) for j in (1, 2, 8)}
        self.assertEqual(runs[1][0], 1)
        self.assertIn("Out of Memory.", runs[1][1])
        self.assertIn("cut.cpio: Scan Failed: Damaged Archive.", runs[1][1])
        self.assertEqual(runs[2], runs[1])
        self.assertEqual(runs[8], runs[1])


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
            data = holding(30000, 100 + i) if i % 3 == 0 else bytes(filler(30000, i))
            with zipfile.ZipFile(self.dir / f"z{i:02}.zip", "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(f"m{i}.bin", data)
            (self.dir / f"g{i:02}.gz").write_bytes(gzip.compress(data, mtime=0))
        runs = {j: run("-j", str(j), "-r", str(self.dir)) for j in (1, 2, 8, 16)}
        self.assertEqual(runs[1][0], 1)
        self.assertEqual(runs[1][1].count("DETECTED"), 28)
        for j in (2, 8, 16):
            self.assertEqual(runs[j], runs[1], f"-j {j}")

    def test_a_small_memory_budget_gives_the_same_lines_for_every_thread_count(self):
        # A zip large enough to be read on several threads, of members that
        # each need a few MiB, more of them at once than the budget holds: a
        # member refused memory that others hold waits, or the file is read
        # again alone; it is never a failure for that.
        members = self.dir / "members"
        members.mkdir()
        body = bytes(filler(2 << 20))
        for m in range(40):
            (members / f"m{m:02}.bin").write_bytes(b"%d" % m + body)
        made_by(tool("7z"), "a", "-bd", "-tzip", "-mm=LZMA", "-md=8m", "-mx=1", self.dir / "lzma.zip", ".",
                out=self.dir / "lzma.zip", cwd=members)
        shutil.rmtree(members)
        (self.dir / "big.xz").write_bytes(lzma.compress(body, preset=9))
        for i in range(3):
            shutil.copy(self.dir / "lzma.zip", self.dir / f"copy{i}.zip")
        runs = {j: run("-j", str(j), "--max-memory", "12M", "-r", str(self.dir)) for j in (1, 2, 8, 16)}
        self.assertEqual(runs[1][0], 0, runs[1][1])
        for j in (2, 8, 16):
            self.assertEqual(runs[j], runs[1], f"-j {j}")
        single = {j: run("-j", str(j), "--max-memory", "12M", str(self.dir / "lzma.zip")) for j in (1, 8)}
        self.assertEqual(single[8], single[1])

    def test_threads_with_nothing_to_do_sleep(self):
        # A zip whose first member takes long to read, then small ones:
        # once those are read, the other threads have nothing to do until
        # the first ends, and they sleep meanwhile instead of looking for
        # work. What the run costs in processor time shows it.
        tree = self.dir / "tree"
        tree.mkdir()
        rng = random.Random(7)
        with zipfile.ZipFile(tree / "slow.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open("zeros.bin", "w", force_zip64=True) as m:
                chunk = bytes(16 << 20)
                for _ in range(64):
                    m.write(chunk)
            for i in range(16):
                z.writestr(zipfile.ZipInfo(f"small{i:02}.bin"), rng.randbytes(256 << 10))
        proc = subprocess.Popen([TOOL, "-j", "8", "-r", str(tree)], stdout=subprocess.PIPE)
        start = os.times().elapsed
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = os.times().elapsed - start
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
        cpu = usage.ru_utime + usage.ru_stime
        self.assertLessEqual(cpu, 1.5 * wall, f"{cpu:.2f} s of processor time in {wall:.2f} s")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
