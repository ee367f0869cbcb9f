#!/usr/bin/env python3
"""vorlane-scan on archives inside other bytes, as 7z finds them: a zip,
a 7z or a compressed stream between random bytes, a zip in a FAT or ext4
image. What holds no archive stays safe, a place that only looks like one
leaves no failure, and a file with more places than are looked at fails.

Each archive is made with the tools and framed as its row says; 7z (and
mtools' image for the images) must give the pattern from the file first.

usage: inside_test.py PATH_TO_VORLANE_SCAN
"""
import os
import random
import shutil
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
# The members of the archive found inside, or of the one in the image.
SEVEN_ZIP = ["sh", "-c", 'exec 7z x -so -bd -y "$0"']
SEVEN_ZIP_IN_IMAGE = ["sh", "-c", '7z x -so -bd -y "$0" game.zip > "$0.zip" && exec 7z x -so -bd -y "$0.zip"']
SEVEN_ZIP_THEN_GUNZIP = ["sh", "-c", '7z x -so -bd -y "$0" | gzip -dc']


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=300)
    return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


def noise(size, seed):
    return random.Random(seed).randbytes(size).replace(b"flash", b"flasH")


def made(argv, cwd):
    subprocess.run(argv, cwd=cwd, check=True, capture_output=True, timeout=120)


# Each packing of src/BOOT.BIN: its bytes, and the member a detection is in.
def zip_of(d):
    out = d / "game.zip"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(d / "src/BOOT.BIN", "BOOT.BIN")
    return out.read_bytes(), "BOOT.BIN"


def zip_without_its_directory(d):
    whole, member = zip_of(d)
    return whole[:whole.find(b"PK\x01\x02")], member


def seven_zip_of(d):
    made([tool("7z"), "a", "-bd", "-mx1", str(d / "game.7z"), "BOOT.BIN"], d / "src")
    return (d / "game.7z").read_bytes(), "BOOT.BIN"


def cab_of(d):
    made([tool("gcab"), "-c", "-z", str(d / "game.cab"), "BOOT.BIN"], d / "src")
    return (d / "game.cab").read_bytes(), "BOOT.BIN"


def holding_a_gzip(archive):
    """An archive no tool here writes, made by hand, of a gzip of BOOT.BIN."""
    def make(d):
        gz = subprocess.run(["gzip", "-c", "-n"], input=(d / "src/BOOT.BIN").read_bytes(), capture_output=True,
                            check=True).stdout
        return archive(gz), "boot.gz//boot"
    return make


def compressed(argv, member):
    def make(d):
        p = subprocess.run([tool(argv[0]), *argv[1:], "BOOT.BIN"], cwd=d / "src", capture_output=True, check=True)
        return p.stdout, member
    return make


def between_noise(pack, before=1 << 20, after=1 << 20):
    def make(d):
        archive, member = pack(d)
        out = d / "mid.bin"
        out.write_bytes(noise(before, 1) + archive + noise(after, 2))
        return out, member
    return make


def fat_image(blocks, filler_bytes=0):
    def make(d):
        zipped, member = zip_of(d)
        out = d / "card.img"
        made([tool("mkfs.vfat"), "-C", str(out), str(blocks)], d)
        if filler_bytes:
            (d / "filler.bin").write_bytes(noise(filler_bytes, 3))
            made([tool("mcopy"), "-i", str(out), str(d / "filler.bin"), "::"], d)
        made([tool("mcopy"), "-i", str(out), str(d / "game.zip"), "::"], d)
        # Read through the file system, the zip is named by its path in it.
        return out, f"game.zip//{member}"
    return make


def ext4_image(d):
    zip_of(d)
    (d / "root").mkdir()
    shutil.copy(d / "game.zip", d / "root/game.zip")
    out = d / "disk.img"
    made([tool("mkfs.ext4"), "-q", "-d", str(d / "root"), str(out), "8M"], d)
    return out, "game.zip//BOOT.BIN"


# (label, maker, how 7z gives the pattern from it)
FOUND = [
    ("a zip between random bytes", between_noise(zip_of), SEVEN_ZIP),
    # At the last offset 7z looks at.
    ("a zip after 8 MiB of random bytes", between_noise(zip_of, before=8 << 20), SEVEN_ZIP),
    ("a zip without its directory between random bytes", between_noise(zip_without_its_directory), SEVEN_ZIP),
    ("a 7z between random bytes", between_noise(seven_zip_of), SEVEN_ZIP),
    ("an xz between random bytes", between_noise(compressed(["xz", "-c"], "mid.bin")), SEVEN_ZIP),
    ("a bzip2 between random bytes", between_noise(compressed(["bzip2", "-c"], "mid.bin")), SEVEN_ZIP),
    ("a gzip between random bytes", between_noise(compressed(["gzip", "-c"], "BOOT.BIN")), SEVEN_ZIP),
    ("a zstd between random bytes", between_noise(compressed(["zstd", "-q", "-c"], "mid.bin")), SEVEN_ZIP),
    ("a cab between random bytes", between_noise(cab_of), SEVEN_ZIP),
    ("a RAR 4 between random bytes", between_noise(holding_a_gzip(lambda g: fixtures.rar4(b"boot.gz", g))),
     SEVEN_ZIP_THEN_GUNZIP),
    ("a RAR 5 between random bytes", between_noise(holding_a_gzip(lambda g: fixtures.rar5([(b"boot.gz", g, 0, 0, False)]))),
     SEVEN_ZIP_THEN_GUNZIP),
    ("an LHA between random bytes", between_noise(holding_a_gzip(lambda g: fixtures.lha(b"boot.gz", g))),
     SEVEN_ZIP_THEN_GUNZIP),
    ("a zip in a FAT image", fat_image(8192), SEVEN_ZIP_IN_IMAGE),
    ("a zip in an ext4 image", ext4_image, SEVEN_ZIP_IN_IMAGE),
    # 40 MiB, read in byte ranges: the zip starts on a sector past 20 MiB.
    ("a zip far into a FAT image", fat_image(40960, 20 << 20), SEVEN_ZIP_IN_IMAGE),
]


def text_with_near_signatures(d):
    out = d / "notes.txt"
    words = b"CFLAGS=-O2 -lhx ls -lh- PKZIP 7zip Rar! MSCF BZh9 1AY&SY xz gzip -l -lz- "
    out.write_bytes((bytes(filler(20000)) + words) * 40)
    return out


def signatures_without_archives(d):
    # Each signature as the search finds it, then bytes that make it none.
    signatures = [b"PK\x03\x04\x14\x00\x00\x00\x08\x00", b"PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00",
                  b"7z\xbc\xaf\x27\x1c\x00\x04", b"\xfd7zXZ\x00\x00\x04", b"Rar!\x1a\x07\x00", b"Rar!\x1a\x07\x01\x00",
                  b"MSCF\x00\x00\x00\x00", b"\x28\xb5\x2f\xfd\x24\x00", b"\x1f\x8b\x08\x00", b"\x20\x00-lh5-"]
    out = d / "looks.bin"
    out.write_bytes(b"".join(noise(70000, i) + s for i, s in enumerate(signatures)) + noise(70000, 99))
    return out


def program(d):
    out = d / "true"
    shutil.copy("/bin/true", out)
    return out


def zip_of_many_after_a_picture(d):
    # More places than are kept, all inside the zip its end record gives.
    body, directory = fixtures.many_entries(70000, b"m", b"x")
    out = d / "picture.png"
    out.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(filler(3000, 5)) + body + directory +
                    fixtures.zip_end(70000 % 65536, directory, len(body)))
    return out


def random_bytes(d):
    out = d / "random.bin"
    out.write_bytes(noise(3 << 20, 7))
    return out


def text(d):
    out = d / "text.txt"
    out.write_bytes(bytes(filler(3 << 20, 8)))
    return out


# Files that hold no archive inside, or none that is read: safe as today.
STAYS_SAFE = [
    ("random bytes", random_bytes),
    ("text", text),
    ("a program", program),
    ("text with words like signatures", text_with_near_signatures),
    ("signatures that open nothing", signatures_without_archives),
    ("a picture before a zip of 70,000 members", zip_of_many_after_a_picture),
]


def damaged(pack, where):
    """An archive between random bytes with a byte of its packed data changed."""
    def make(d):
        archive, _ = pack(d)
        bent = bytearray(archive)
        bent[int(len(bent) * where)] ^= 0x55
        out = d / "bent.bin"
        out.write_bytes(noise(1 << 20, 1) + bytes(bent) + noise(1 << 20, 2))
        return out
    return make


def bzip2_magic_then_noise(d):
    out = d / "bent.bin"
    out.write_bytes(noise(1 << 20, 1) + b"BZh91AY&SY" + noise(1 << 20, 2))
    return out


# Streams whose header proves them, then fail as 7z finds them: damaged.
DAMAGED = [
    ("an xz between random bytes, damaged", damaged(compressed(["xz", "-c"], "bent.bin"), 0.5), "bent.bin"),
    ("a bzip2 between random bytes, damaged", damaged(compressed(["bzip2", "-c"], "bent.bin"), 0.5), "bent.bin"),
    ("a bzip2 magic, then random bytes", bzip2_magic_then_noise, "bent.bin"),
]


def places_past_the_cap(d):
    # Local header signatures 30 bytes apart, each naming more bytes than
    # are left before the next: 70,000 places, none an entry.
    header = b"PK\x03\x04" + bytes(22) + b"\xff\xff\x00\x00"
    out = d / "places.bin"
    out.write_bytes(bytes(filler(1000)) + header * 70000)
    return out


class Inside(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        (self.dir / "src").mkdir()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def made_of(self, make, data):
        """What `make` makes of src/BOOT.BIN holding `data`, from nothing else."""
        for leftover in self.dir.iterdir():
            if leftover.name != "src":
                shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()
        (self.dir / "src/BOOT.BIN").write_bytes(data)
        return make(self.dir)

    def test_what_7z_finds_inside_is_found(self):
        for label, make, oracle in FOUND:
            with self.subTest(label):
                try:
                    packed, member = self.made_of(make, holding(20000, 100))
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                self.assertIsNone(PATTERN.search(packed.read_bytes()), "shown as stored")
                p = subprocess.run([*oracle, str(packed)], capture_output=True, timeout=120)
                self.assertIsNotNone(PATTERN.search(p.stdout), "7z does not give the pattern")
                for threads in ("1", "8"):
                    self.assertEqual(run("-j", threads, str(packed)),
                                     (1, f"{packed}: FLASH ACCESS DETECTED! (offset 100 in {member})\n", ""), f"-j {threads}")
                clean, _ = self.made_of(make, bytes(filler(20000)))
                self.assertEqual(run(str(clean))[:2], (0, f"{clean}: {SAFE}\n"))

    def test_what_holds_no_archive_stays_safe(self):
        for label, make in STAYS_SAFE:
            with self.subTest(label):
                packed = make(self.dir)
                for threads in ("1", "8"):
                    self.assertEqual(run("-j", threads, str(packed)), (0, f"{packed}: {SAFE}\n", ""), f"-j {threads}")

    def test_a_damaged_stream_that_7z_opens_is_a_failure(self):
        for label, make, member in DAMAGED:
            with self.subTest(label):
                packed = self.made_of(make, bytes(filler(200000)))
                listed = subprocess.run([tool("7z"), "l", str(packed)], capture_output=True, timeout=120)
                self.assertIn(b"Type = ", listed.stdout, "7z does not open it")
                self.assertNotEqual(subprocess.run([*SEVEN_ZIP, str(packed)], capture_output=True, timeout=120).returncode, 0)
                self.assertEqual(run(str(packed))[:2], (2, f"{packed}: Scan Failed: Damaged Archive. (in {member})\n"))

    def test_more_places_than_are_looked_at_is_a_failure(self):
        packed = places_past_the_cap(self.dir)
        self.assertEqual(run(str(packed))[:2], (2, f"{packed}: Scan Failed: Unpack Limit Reached.\n"))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
