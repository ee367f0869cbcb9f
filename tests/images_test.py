#!/usr/bin/env python3
"""vorlane-scan on card, disk and firmware images as the ordinary tools make
them, without mounting: FAT (mkfs.vfat and mtools, a file written into the
hole another left so that it lies in two pieces), ext4 (mke2fs -d, debugfs
likewise), NTFS (mkntfs and ntfscp, a zip in an alternate data stream),
squashfs (mksquashfs), exFAT (mkfs.exfat), and MBR and GPT disks (sfdisk)
that hold them. Each is safe clean, and found with the pattern split across
a file's pieces and in a zip inside, where 7z extracts it first; a FAT chain
that cycles, an extent out of the image and an image cut short fail; virtual
disks no reader here takes and encrypted volumes are refused.

usage: images_test.py PATH_TO_VORLANE_SCAN
"""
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
from fixtures import PATTERN, filler, holding  # noqa: E402

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."
OCCURRENCE = b"flash7:/"


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=120)
    return p.returncode, os.fsdecode(p.stdout)


def tool(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


def made(*argv, **kw):
    subprocess.run([tool(argv[0]), *argv[1:]], check=True, capture_output=True, timeout=120, **kw)


def seven_zip_finds(path, d, depth=4):
    """Whether 7z gives the pattern from `path`: what it extracts, and what
    it extracts from that in turn."""
    out = Path(tempfile.mkdtemp(dir=d))
    subprocess.run(["7z", "x", "-y", "-bd", f"-o{out}", str(path)], capture_output=True, timeout=120)
    for f in sorted(p for p in out.rglob("*") if p.is_file()):
        if PATTERN.search(f.read_bytes()) or (depth > 1 and seven_zip_finds(f, d, depth - 1)):
            return True
    return False


def game_zip(d, data):
    out = d / "game.zip"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("BOOT.BIN", data)
    return out


class Fat:
    """A FAT12 or FAT16 image's tables, as far as the test needs them: a
    root directory entry's first cluster, its chain, a cluster's place."""

    def __init__(self, image):
        self.b = bytearray(image.read_bytes())
        u16 = lambda at: struct.unpack_from("<H", self.b, at)[0]  # noqa: E731
        self.bps, self.spc, reserved, self.fats = u16(11), self.b[13], u16(14), self.b[16]
        roots, sectors, self.per_fat = u16(17), u16(19) or struct.unpack_from("<I", self.b, 32)[0], u16(22)
        self.root_at = (reserved + self.fats * self.per_fat) * self.bps
        self.data_at = self.root_at + -(-roots * 32 // self.bps) * self.bps
        clusters = (sectors * self.bps - self.data_at) // (self.spc * self.bps)
        self.bits = 12 if clusters < 4085 else 16
        self.fat_at = reserved * self.bps
        self.cluster = self.spc * self.bps

    def entry(self, n):
        if self.bits == 16:
            return struct.unpack_from("<H", self.b, self.fat_at + 2 * n)[0]
        v = struct.unpack_from("<H", self.b, self.fat_at + n * 3 // 2)[0]
        return v >> 4 if n & 1 else v & 0xFFF

    def set_entry(self, n, value):
        for k in range(self.fats):
            at = self.fat_at + k * self.per_fat * self.bps
            if self.bits == 16:
                struct.pack_into("<H", self.b, at + 2 * n, value)
                continue
            v = struct.unpack_from("<H", self.b, at + n * 3 // 2)[0]
            v = (v & 0x000F) | (value << 4) if n & 1 else (v & 0xF000) | value
            struct.pack_into("<H", self.b, at + n * 3 // 2, v)

    def chain(self, name83):
        for at in range(self.root_at, self.data_at, 32):
            if self.b[at:at + 11] == name83:
                n, out = struct.unpack_from("<H", self.b, at + 26)[0], []
                while 2 <= n < (0xFF8 if self.bits == 12 else 0xFFF8) and n not in out:
                    out.append(n)
                    n = self.entry(n)
                return out
        raise AssertionError(f"{name83} is not in the root directory")

    def place(self, cluster):
        return self.data_at + (cluster - 2) * self.cluster


def pieces(blocks):
    """The runs of a list of block numbers: [(first, count), ...]."""
    runs = []
    for b in blocks:
        if runs and runs[-1][0] + runs[-1][1] == b:
            runs[-1][1] += 1
        else:
            runs.append([b, 1])
    return runs


def split_across(image, first_piece_end, second_piece_start):
    """The occurrence written across a file's two pieces, in the image's own
    bytes: its first three bytes end the one, the rest start the other."""
    b = bytearray(image.read_bytes())
    b[first_piece_end - 3:first_piece_end] = OCCURRENCE[:3]
    b[second_piece_start:second_piece_start + 5] = OCCURRENCE[3:]
    image.write_bytes(bytes(b))


# Each maker builds an image in `d`; `content` says what it holds: "clean",
# "split" (the occurrence across a file's pieces) or "zip" (in a zip). It
# returns the image and the member a detection names.

def fat_image(d, content, sectors=8192):
    img = d / "card.img"
    made("mkfs.vfat", "-C", "-S", "512", "-s", "1", "-F", "16", str(img), str(sectors // 2))
    for name, size in (("A.BIN", 2048), ("B.BIN", 4096), ("C.BIN", 2048)):
        (d / name).write_bytes(bytes(filler(size, 3)))
        made("mcopy", "-i", str(img), str(d / name), "::" + name)
    made("mdel", "-i", str(img), "::B.BIN")
    (d / "GAME.BIN").write_bytes(bytes(filler(16384, 4)))
    made("mcopy", "-i", str(img), str(d / "GAME.BIN"), "::GAME.BIN")
    fat = Fat(img)
    runs = pieces(fat.chain(b"GAME    BIN"))
    assert len(runs) == 2, f"GAME.BIN is not in two pieces: {runs}"
    if content == "split":
        split_across(img, fat.place(runs[0][0]) + runs[0][1] * fat.cluster, fat.place(runs[1][0]))
        return img, f"offset {runs[0][1] * fat.cluster - 3} in GAME.BIN"
    if content == "zip":
        made("mcopy", "-i", str(img), str(game_zip(d, holding(20000, 100))), "::GAME.ZIP")
        return img, "offset 100 in GAME.ZIP//BOOT.BIN"
    return img, None


def ext4_root(d, content):
    root = d / "root"
    (root / "lib/games").mkdir(parents=True)
    for name, size in (("A", 8192), ("B", 16384), ("C", 8192)):
        (root / name).write_bytes(bytes(filler(size, 5)))
    if content == "zip":
        game_zip(root / "lib/games", holding(20000, 100))
    return root


def ext4_image(d, content, size="4M"):
    img = d / "disk.img"
    made("mke2fs", "-q", "-t", "ext4", "-b", "1024", "-d", str(ext4_root(d, content)), str(img), size)
    if content == "zip":
        return img, "offset 100 in lib/games/game.zip//BOOT.BIN"
    made("debugfs", "-w", "-R", "rm B", str(img))
    (d / "GAME.BIN").write_bytes(bytes(filler(65536, 6)))
    made("debugfs", "-w", "-R", f"write {d / 'GAME.BIN'} GAME.BIN", str(img))
    listed = subprocess.run([tool("debugfs"), "-R", "blocks GAME.BIN", str(img)], capture_output=True, check=True)
    runs = pieces([int(b) for b in listed.stdout.split()])
    assert len(runs) == 2, f"GAME.BIN is not in two pieces: {runs}"
    if content == "split":
        split_across(img, (runs[0][0] + runs[0][1]) * 1024, runs[1][0] * 1024)
        return img, f"offset {runs[0][1] * 1024 - 3} in GAME.BIN"
    return img, None


def ntfs_image(d, content):
    img = d / "ntfs.img"
    with open(img, "wb") as f:
        f.truncate(16 << 20)
    made("mkntfs", "-F", "-q", "-Q", str(img))
    (d / "notes.txt").write_bytes(bytes(filler(50000, 7)))
    made("ntfscp", str(img), str(d / "notes.txt"), "notes.txt")
    if content == "zip":
        # In an alternate data stream of the file, as 7z names it.
        made("ntfscp", str(img), str(game_zip(d, holding(20000, 100))), "notes.txt:game.zip")
        return img, "offset 100 in notes.txt:game.zip//BOOT.BIN"
    return img, None


def squashfs_image(d, content):
    root = d / "root"
    (root / "usr/share").mkdir(parents=True)
    (root / "usr/share/notes.txt").write_bytes(bytes(filler(300000, 8)))
    if content == "zip":
        game_zip(root / "usr/share", holding(20000, 100))
    if content == "split":
        # Compressed by mksquashfs, so not in the image's own bytes.
        (root / "usr/share/boot.txt").write_bytes(holding(300000, 200000))
    img = d / "fw.squashfs"
    made("mksquashfs", str(root), str(img), "-quiet", "-noappend", "-comp", "xz")
    return img, {"zip": "offset 100 in usr/share/game.zip//BOOT.BIN", "split": "offset 200000 in usr/share/boot.txt"}.get(content)


def exfat_image(d, content):
    img = d / "exfat.img"
    with open(img, "wb") as f:
        f.truncate(8 << 20)
    made("mkfs.exfat", str(img))
    return img, None


def disk(label, partitions):
    """A disk of `partitions` made by sfdisk's `label` table: (start sector,
    sfdisk fields, maker of the file system put there or None)."""
    def make(d, content):
        out = d / "whole.img"
        with open(out, "wb") as f:
            f.truncate(64 << 20)
        script = f"label: {label}\n" + "".join(f"start={start}, {fields}\n" for start, fields, _ in partitions)
        made("sfdisk", "-q", str(out), input=script.encode())
        detection = None
        for i, (start, _, maker) in enumerate(partitions):
            if maker is None:
                continue
            inner = d / f"part{i}"
            inner.mkdir()
            fs, found = maker(inner, content)
            with open(out, "r+b") as f:
                f.seek(start * 512)
                f.write(fs.read_bytes())
            detection = detection or found
        return out, detection
    return make


def name_of(maker, partition):
    def make(d, content):
        img, found = maker(d, content)
        return img, found and found.replace(" in ", f" in {partition}//", 1)
    return make


MBR = disk("dos", [(2048, "size=16384, type=c", None), (18432, "size=40960, type=5", None),
                   (20480, "size=16384, type=83", ext4_image)])
# The second partition runs to the disk's end, so that a disk cut short cuts it.
GPT = disk("gpt", [(2048, "size=16384, type=L, name=boot", fat_image), (18432, "type=L", squashfs_image)])

# (label, maker, content kinds it makes)
IMAGES = [
    ("FAT by mkfs.vfat and mtools", fat_image, ("clean", "split", "zip")),
    ("ext4 by mke2fs and debugfs", ext4_image, ("clean", "split", "zip")),
    ("NTFS by mkntfs and ntfscp", ntfs_image, ("clean", "zip")),
    ("squashfs by mksquashfs", squashfs_image, ("clean", "split", "zip")),
    ("exFAT by mkfs.exfat", exfat_image, ("clean",)),
    # The logical partition of an extended one is p5, as Linux numbers it.
    ("an MBR disk by sfdisk, ext4 in a logical partition", name_of(MBR, "p5"), ("clean", "split", "zip")),
    ("a GPT disk by sfdisk, FAT in the partition named boot", name_of(GPT, "boot"), ("clean", "split", "zip")),
]


def fat_chain_cycles(d):
    img, _ = fat_image(d, "clean")
    fat = Fat(img)
    chain = fat.chain(b"GAME    BIN")
    fat.set_entry(chain[-1], chain[0])
    img.write_bytes(bytes(fat.b))
    return img


def extent_out_of_the_image(d):
    img, _ = ext4_image(d, "clean")
    # The file's first extent, in its inode's block map, starts far past
    # the image's end.
    made("debugfs", "-w", "-R", "sif A block[5] 0x7fffff", str(img))
    return img


def cut_short(maker):
    def make(d):
        img, _ = maker(d, "clean")
        with open(img, "r+b") as f:
            f.truncate(img.stat().st_size // 2)
        return img
    return make


# (label, maker, the failure)
BROKEN = [
    ("a FAT whose cluster chain cycles", fat_chain_cycles, "Damaged Archive. (in GAME.BIN)"),
    ("an ext4 whose extent points out of the image", extent_out_of_the_image, "Damaged Archive. (in A)"),
    ("a FAT cut short", cut_short(fat_image), "Damaged Archive."),
    ("an ext4 cut short", cut_short(ext4_image), "Damaged Archive."),
    ("a squashfs cut short", cut_short(squashfs_image), "Damaged Archive."),
    ("a GPT disk cut short", cut_short(GPT), "Damaged Archive. (in p2)"),
]


def vhd_dynamic_header():
    """A dynamic VHD's footer copy, as qemu-img and Hyper-V write it first:
    its fields and its checksum."""
    footer = bytearray(512)
    footer[0:8] = b"conectix"
    struct.pack_into(">IIQ", footer, 8, 2, 0x00010000, 512)
    struct.pack_into(">QQ", footer, 40, 64 << 20, 64 << 20)
    struct.pack_into(">I", footer, 60, 3)
    struct.pack_into(">I", footer, 64, ~sum(footer) & 0xFFFFFFFF)
    return bytes(footer) + bytes(1536)


class Images(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def fresh(self):
        for leftover in self.dir.iterdir():
            shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()
        return self.dir

    def test_each_image_is_read_as_7z_reads_it(self):
        for label, make, contents in IMAGES:
            for content in contents:
                with self.subTest(label, content=content):
                    try:
                        img, found = make(self.fresh(), content)
                    except unittest.SkipTest as skip:
                        self.skipTest(str(skip))
                    if content == "clean":
                        self.assertEqual(run(str(img)), (0, f"{img}: {SAFE}\n"))
                        continue
                    self.assertIsNone(PATTERN.search(img.read_bytes()), "shown as stored")
                    self.assertTrue(seven_zip_finds(img, self.dir), "7z does not give the pattern")
                    for threads in ("1", "8"):
                        self.assertEqual(run("-j", threads, str(img)), (1, f"{img}: FLASH ACCESS DETECTED! ({found})\n"))

    def test_a_damaged_image_is_a_failure(self):
        for label, make, failure in BROKEN:
            with self.subTest(label):
                img = make(self.fresh())
                self.assertEqual(run("--max-stall", "5", str(img)), (2, f"{img}: Scan Failed: {failure}\n"))

    def test_what_is_known_but_not_read_is_never_safe(self):
        cases = [("a dynamic VHD", "disk.vhd", vhd_dynamic_header(), "Unsupported Archive."),
                 ("a LUKS volume", "vault.img", b"LUKS\xba\xbe\x00\x02" + bytes(4088), "Password Protected."),
                 ("a BitLocker volume", "vault.img", b"\xeb\x58\x90-FVE-FS-" + bytes(499) + b"\x55\xaa", "Password Protected."),
                 # UDF's first descriptors, and no ISO 9660 beside them.
                 ("a UDF volume", "disc.udf", bytes(32768) + b"\x00BEA01" + bytes(2042) + b"\x00NSR02" + bytes(4090),
                  "Unsupported Archive.")]
        for label, name, data, failure in cases:
            with self.subTest(label):
                img = self.fresh() / name
                img.write_bytes(data)
                self.assertEqual(run(str(img)), (2, f"{img}: Scan Failed: {failure}\n"))

    def test_virtual_disks_qemu_img_makes_are_refused(self):
        qemu = tool("qemu-img") if shutil.which("qemu-img") else None
        if qemu is None:
            self.skipTest("qemu-img is not installed")
        for form in ("vpc", "vmdk", "qcow2", "vhdx", "vdi"):
            with self.subTest(form):
                img = self.fresh() / f"disk.{form}"
                made("qemu-img", "create", "-q", "-f", form, str(img), "64M")
                self.assertEqual(run(str(img)), (2, f"{img}: Scan Failed: Unsupported Archive.\n"))

    def test_a_zip_in_a_partition_of_no_file_system_read_here_is_found(self):
        # A partition no reader here takes (a file system of its own, say):
        # its sectors are searched, as 7z searches the partition it gives.
        d = self.fresh()
        img = d / "whole.img"
        with open(img, "wb") as f:
            f.truncate(40 << 20)
        made("sfdisk", "-q", str(img), input=b"label: dos\nstart=2048, type=83\n")
        with open(img, "r+b") as f:
            f.seek(2048 * 512 + 7 * 4096)
            f.write(game_zip(d, holding(20000, 100)).read_bytes())
        self.assertTrue(seven_zip_finds(img, d), "7z does not give the pattern")
        self.assertEqual(run(str(img)), (1, f"{img}: FLASH ACCESS DETECTED! (offset 100 in BOOT.BIN)\n"))

    def test_an_image_after_other_archives_gets_a_worker_that_reads_it(self):
        # Workers are kept from one archive to the next, and only those
        # started for an image read file systems: an image read after a
        # cpio whose worker was kept is read whole all the same.
        d = self.fresh()
        tree = d / "tree"
        tree.mkdir()
        img, found = fat_image(d, "split")
        img.rename(tree / "b.img")
        (tree / "a.cpio").write_bytes(subprocess.run(["bsdtar", "--format", "cpio", "-cf", "-", "-C", str(d), "A.BIN"],
                                                     capture_output=True, check=True).stdout)
        self.assertEqual(run("-r", "-j", "1", str(tree)),
                         (1, f"{tree}/a.cpio: {SAFE}\n{tree}/b.img: FLASH ACCESS DETECTED! ({found})\n"))

    def test_every_file_counts_toward_the_unpack_limit(self):
        img, _ = ext4_image(self.fresh(), "clean")
        self.assertEqual(run("--max-unpacked", "20K", str(img)),
                         (2, f"{img}: Scan Failed: Unpack Limit Reached. (in GAME.BIN)\n"))
        self.assertEqual(run("--max-unpacked", "200K", str(img)), (0, f"{img}: {SAFE}\n"))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
