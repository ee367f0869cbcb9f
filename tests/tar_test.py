#!/usr/bin/env python3
"""vorlane-scan on tar and ar archives as GNU tar and bsdtar read them.

Hand-made variants of the headers (pax records, sparse maps in every form,
damaged headers, BSD long names), each holding a gzip with the pattern: what
GNU tar or bsdtar extracts from one, vorlane-scan must find. The archives GNU
tar writes in each of its formats are read through to their last member, and
are safe when clean. Holes and headers count toward the limits.

usage: tar_test.py PATH_TO_VORLANE_SCAN
"""
import gzip
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import (PATTERN, TAR_END, filler, holding, pax_header, pax_record, tar_entries, tar_entry,  # noqa: E402
                      tar_header, tar_padded)

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."
GZ = gzip.compress(holding(5000, 300), mtime=0)
N = b"%d" % len(GZ)
CLEAN = tar_entry(b"clean.txt", b"clean")
NO_SIZE = [(124, b"00000000000\0")]  # a header whose size field says 0


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=300)
    return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


# How each oracle writes a member to standard output, or, for a sparse
# member whose chunks are written out of order, into a file.
ORACLES = {"gnu": ["tar", "-xOf"], "bsd": ["bsdtar", "-xOf"], "ar": ["ar", "p"],
           "gnu file": ["tar", "-xf"], "bsd file": ["bsdtar", "-xf"]}


def shows(oracle, path, member):
    """Whether the oracle extracts `member` as a gzip that holds the pattern;
    an ar's only member is extracted without its name, which may be longer
    than an argument can be."""
    argv = [tool(ORACLES[oracle][0]), *ORACLES[oracle][1:], str(path)]
    name = [] if path.suffix == ".a" else [member]
    if oracle.endswith(" file"):
        with tempfile.TemporaryDirectory() as into:
            subprocess.run(argv + ["-C", into] + name, capture_output=True, timeout=60)
            written = Path(into, os.fsdecode(member))
            out = written.read_bytes() if written.is_file() else b""
    else:
        out = subprocess.run(argv + name, capture_output=True, timeout=60).stdout
    try:
        return PATTERN.search(zlib.decompressobj(31).decompress(out)) is not None
    except zlib.error:
        return False


def made_by_gnu_tar(d, *options, files, cwd):
    out = d / "made.tar"
    subprocess.run([tool("tar"), *options, "-cf", str(out), "-C", str(cwd), "--no-recursion", *files], check=True,
                   capture_output=True)
    data = out.read_bytes()
    out.unlink()
    return data


def sparse_gzip(d):
    """A folder holding sparse.gz: the gzip, a hole, four bytes, a hole."""
    folder = d / "sparse"
    folder.mkdir(exist_ok=True)
    with open(folder / "sparse.gz", "wb") as f:
        f.write(GZ)
        f.seek(1 << 20)
        f.write(b"tail")
        f.truncate(2 << 20)
    return folder


def pax_sparse(version, change=lambda records: records, map_text=lambda text: text):
    """sparse.gz as GNU tar writes it in pax's sparse form `version`, its
    records and (for 1.0) the map at the start of its data changed as given."""
    def make(d):
        tar = made_by_gnu_tar(d, "--format=posix", "--sparse", f"--sparse-version={version}",
                              files=["sparse.gz"], cwd=sparse_gzip(d))
        (_, text), (header, data) = tar_entries(tar)
        records = [r for r in change(fixtures.pax_records(text)) if r is not None]
        if version == "1.0":
            old_map = data[:512].rstrip(b"\0")
            new_map = tar_padded(map_text(old_map))
            data = new_map + data[512:]
            header = tar_header(header[:100].rstrip(b"\0"), len(data))
        return CLEAN + pax_header(records) + header + tar_padded(data) + TAR_END
    return make


def with_record(key, value):
    """Records with `key`'s value replaced, or the record left out for None."""
    def change(records):
        return [(k, value) if k == key and value is not None else None if k == key else (k, v) for k, v in records]
    return change


GZ_CHUNK = (GZ + bytes(4096))[:4096]
TAIL_CHUNK = (b"tail" + bytes(4096))[:4096]
JUNK_CHUNK = bytes(range(256)) * 16


def old_sparse(entries, extensions=(), realsize=2 << 20, stored=GZ_CHUNK + TAIL_CHUNK):
    """sparse.gz in GNU's old sparse form with the given map: four entries in
    the header, 21 in each extension block, each an (offset, length) of
    numbers or the bytes of the entry as they are; the stored chunks are the
    gzip's 4 KiB and the tail's unless given."""
    def entry(e):
        return e if isinstance(e, bytes) else b"%011o\0%011o\0" % e

    def make(d):
        data = stored
        fields = [(386 + 24 * i, entry(e)) for i, e in enumerate(entries)]
        fields += [(482, b"\1" if extensions else b"\0"), (483, b"%011o\0" % realsize)]
        out = tar_header(b"sparse.gz", len(data), kind=b"S", magic=b"ustar  \0", fields=fields)
        for i, block in enumerate(extensions):
            ext = bytearray(512)
            for j, e in enumerate(block):
                ext[24 * j:24 * j + 24] = entry(e)
            ext[504] = 1 if i + 1 < len(extensions) else 0
            out += bytes(ext)
        return CLEAN + out + data + TAR_END
    return make


A, B, END = (0, 4096), (1 << 20, 4096), (2 << 20, 0)
EMPTY = bytes(24)  # an entry of NULs
NO_LENGTH = b"%011o\0" % (1 << 19) + bytes(12)  # an offset and an empty length


def boot_after(*before, boot=None, first=CLEAN):
    """A clean entry (or `first`), the entries given, then boot.gz (with a
    header of its own unless given)."""
    def make(d):
        return first + b"".join(before) + (boot if boot is not None else tar_entry(b"boot.gz", GZ)) + TAR_END
    return make


def damaged(entry):
    bent = bytearray(entry)
    bent[148:150] = b"99"
    return bytes(bent)


def bsd_ar(length_field, name, size_field=None):
    """An ar of one member whose BSD long name leads its data."""
    def make(d):
        body = name + GZ
        size = size_field if size_field is not None else b"%d" % len(body)
        return b"!<arch>\n" + (b"#1/" + length_field).ljust(16) + b"0".ljust(12) + b"0".ljust(6) + \
            b"0".ljust(6) + b"100644".ljust(8) + size.ljust(10) + b"`\n" + body + b"\n" * (len(body) % 2)
    return make


LONG = b"d/" * 60 + b"boot.gz"
FIRST = b"filler " * 430  # 3010 bytes: a member before the one that holds the pattern
MIB_NAME = b"n" * ((1 << 20) - 7) + b"boot.gz"

# (label, maker, the member holding the gzip, the oracles that show it)
HIDDEN = [
    # pax records
    ("a Solaris X header gives the size", boot_after(pax_header([(b"size", N)], kind=b"X"),
                                                     boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)),
     b"boot.gz", ("gnu", "bsd")),
    ("a pax size with a blank before it", boot_after(pax_header([(b"size", b" " + N)]),
                                                     boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)),
     b"boot.gz", ("bsd",)),
    ("a pax size with bytes after it", boot_after(pax_header([(b"size", N + b"abc")]),
                                                  boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)),
     b"boot.gz", ("bsd",)),
    ("a pax size past the entry, with bytes after it, before the member",
     boot_after(pax_header([(b"size", b"99999abc")]) + tar_entry(b"first.txt", FIRST)), b"boot.gz", ("gnu",)),
    ("a header's size past the archive, a pax size with a blank before it, before the member",
     boot_after(pax_header([(b"size", b" %d" % len(FIRST))]) +
                tar_entry(b"first.txt", FIRST, fields=[(124, b"77777777777\0")])), b"boot.gz", ("bsd",)),
    ("a tar in a tar whose pax size libarchive reads as 0, before the member",
     boot_after(pax_header([(b"size", b"abc")]) + tar_entry(b"inner.tar", CLEAN + TAR_END)), b"boot.gz", ("gnu",)),
    ("pax records with two blanks after the length",
     boot_after(tar_entry(b"PaxHeader", pax_record(b"size", N, blanks=b"  "), kind=b"x"),
                boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)), b"boot.gz", ("gnu",)),
    ("a pax size, then a long name", boot_after(pax_header([(b"size", N)]),
                                                tar_entry(b"././@LongLink", LONG + b"\0", kind=b"L", magic=b"ustar  \0"),
                                                boot=tar_entry(b"short", GZ, fields=NO_SIZE)),
     LONG, ("gnu", "bsd")),
    ("a pax size, then a long link name", boot_after(pax_header([(b"size", N)]),
                                                     tar_entry(b"././@LongLink", b"target\0", kind=b"K", magic=b"ustar  \0"),
                                                     boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)),
     b"boot.gz", ("gnu", "bsd")),
    ("a global pax size", boot_after(pax_header([(b"size", N)], kind=b"g"),
                                     boot=tar_entry(b"boot.gz", GZ, fields=NO_SIZE)), b"boot.gz", ("gnu",)),
    # pax's sparse forms as GNU tar writes them, and spelled otherwise
    ("sparse 0.0", pax_sparse("0.0"), b"sparse.gz", ("gnu", "bsd")),
    ("sparse 0.1", pax_sparse("0.1"), b"sparse.gz", ("gnu", "bsd")),
    ("sparse 0.0 with a blank before an offset",
     pax_sparse("0.0", lambda rs: [(k, b" " + v if k == b"GNU.sparse.offset" else v) for k, v in rs]),
     b"sparse.gz", ("bsd",)),
    ("sparse 1.0", pax_sparse("1.0"), b"sparse.gz", ("gnu", "bsd")),
    ("sparse 1.0, major version 01", pax_sparse("1.0", with_record(b"GNU.sparse.major", b"01")), b"sparse.gz",
     ("gnu", "bsd")),
    ("sparse 1.0, minor version 00", pax_sparse("1.0", with_record(b"GNU.sparse.minor", b"00")), b"sparse.gz",
     ("gnu", "bsd")),
    ("sparse 1.0, major version with a blank before it", pax_sparse("1.0", with_record(b"GNU.sparse.major", b" 1")),
     b"sparse.gz", ("bsd",)),
    ("sparse 1.0, major version 2", pax_sparse("1.0", with_record(b"GNU.sparse.major", b"2")), b"sparse.gz",
     ("gnu",)),
    ("sparse 1.0, minor version 1", pax_sparse("1.0", with_record(b"GNU.sparse.minor", b"1")), b"sparse.gz",
     ("gnu",)),
    ("sparse 1.0, no minor version", pax_sparse("1.0", with_record(b"GNU.sparse.minor", None)), b"sparse.gz",
     ("gnu", "bsd")),
    ("sparse 1.0, no real size", pax_sparse("1.0", with_record(b"GNU.sparse.realsize", None)), b"sparse.gz",
     ("gnu", "bsd")),
    ("sparse 1.0, the real size with a blank before it",
     pax_sparse("1.0", with_record(b"GNU.sparse.realsize", b" %d" % (2 << 20))), b"sparse.gz", ("bsd",)),
    ("sparse 1.0, the map with leading zeros",
     pax_sparse("1.0", map_text=lambda text: b"\n".join(b"0" + n for n in text.split(b"\n")[:-1]) + b"\n"),
     b"sparse.gz", ("gnu", "bsd")),
    ("sparse 1.0, the map after a comment line", pax_sparse("1.0", map_text=lambda text: b"# map\n" + text),
     b"sparse.gz", ("bsd",)),
    # GNU's old sparse form
    ("an old sparse map as GNU tar writes it", old_sparse([A, B, END]), b"sparse.gz", ("gnu", "bsd")),
    ("an old sparse map, an empty entry first", old_sparse([(0, 0), A, B, END]), b"sparse.gz", ("gnu", "bsd")),
    ("an old sparse map, an empty entry between chunks", old_sparse([A, (1 << 19, 0), B, END]), b"sparse.gz",
     ("gnu", "bsd")),
    ("an old sparse map, an empty entry inside the chunk before it", old_sparse([A, (2048, 0), B, END]),
     b"sparse.gz", ("gnu", "bsd")),
    ("an old sparse map, an empty entry at the start of the chunk before it", old_sparse([A, B, (B[0], 0), END]),
     b"sparse.gz", ("gnu", "bsd")),
    ("an old sparse map, an empty entry past the end", old_sparse([(3 << 20, 0), A, B]), b"sparse.gz", ("bsd",)),
    ("an old sparse map, an entry of NULs before others", old_sparse([A, EMPTY, B, END]), b"sparse.gz",
     ("gnu", "bsd")),
    ("an old sparse map, an empty length before others", old_sparse([A, NO_LENGTH, B, END]), b"sparse.gz",
     ("gnu", "bsd")),
    ("an old sparse map in extension blocks after entries of NULs",
     old_sparse([A, EMPTY, EMPTY, EMPTY], extensions=[[B, END]]), b"sparse.gz", ("bsd",)),
    ("an old sparse map with no entries", old_sparse([]), b"sparse.gz", ("bsd",)),
    ("an old sparse map of chunks that end inside a block, each stored from a block as GNU tar reads them",
     old_sparse([(0, 100), (100, len(GZ) - 100)], stored=tar_padded(GZ[:100]) + GZ[100:]), b"sparse.gz", ("gnu",)),
    ("an old sparse map of chunks that end inside a block, stored one after another as libarchive reads them",
     old_sparse([(0, 100), (100, len(GZ) - 100)], stored=GZ), b"sparse.gz", ("bsd",)),
    ("an old sparse map out of order", old_sparse([(2048, 2048), (0, 2048)], stored=GZ_CHUNK[2048:] + GZ_CHUNK[:2048]),
     b"sparse.gz", ("gnu file", "bsd file")),
    ("an old sparse map whose second chunk is written over the first",
     old_sparse([A, A], stored=JUNK_CHUNK + GZ_CHUNK), b"sparse.gz", ("gnu file", "bsd file")),
    # a damaged first header: GNU tar searches on
    ("a damaged first header", boot_after(first=damaged(tar_entry(b"first.txt", b"hello"))), b"boot.gz", ("gnu",)),
    ("a damaged first header with data", boot_after(first=damaged(tar_entry(b"first.txt", FIRST))), b"boot.gz",
     ("gnu",)),
    # BSD ar's long names, and numbers as libarchive reads them
    ("an ar name of 1 MiB", bsd_ar(b"%d" % len(MIB_NAME), MIB_NAME), MIB_NAME, ("bsd", "ar")),
    ("an ar name's length with a blank before it", bsd_ar(b" 20", b"boot.gz".ljust(20, b"\0")), b"boot.gz",
     ("bsd",)),
    ("an ar name's length with bytes after it", bsd_ar(b"20x", b"boot.gz".ljust(20, b"\0")), b"boot.gz",
     ("bsd", "ar")),
    ("an ar size with bytes after it", bsd_ar(b"7", b"boot.gz", size_field=b"%dx" % (7 + len(GZ))), b"boot.gz",
     ("bsd", "ar")),
]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)


class HandMade(Fixture):
    def test_what_gnu_tar_or_bsdtar_extracts_is_found(self):
        for label, make, member, oracles in HIDDEN:
            with self.subTest(label):
                data = make(self.dir)
                packed = self.dir / ("variant.a" if data.startswith(b"!<arch>") else "variant.tar")
                packed.write_bytes(data)
                for oracle in oracles:
                    self.assertTrue(shows(oracle, packed, member), f"{oracle} does not show it")
                name = member.decode()
                inside = name.rsplit("/", 1)[-1][:-3]
                code, out, _ = run(str(packed))
                self.assertEqual((code, out), (1, f"{packed}: FLASH ACCESS DETECTED! (offset 300 in {name}//{inside})\n"))


def gnu_tree(d):
    """Folders, links, names past 100 bytes and a sparse file, as GAME/ in
    src, and the paths each format can hold, in the order to pack them."""
    src = d / "src"
    game = src / "GAME"
    (game / "empty").mkdir(parents=True)
    (game / "readme.txt").write_bytes(bytes(filler(2000)))
    os.link(game / "readme.txt", game / "hard.txt")
    os.symlink("readme.txt", game / "link")
    with open(game / "sparse.img", "wb") as f:
        f.write(bytes(filler(3000)))
        f.seek(1 << 20)
        f.write(bytes(filler(3000, 2)))
        f.truncate(2 << 20)
    split = "GAME/" + "m" * 60 + "/" + "f" * 90 + ".txt"  # ustar's prefix and name
    deep = "GAME/" + "deep/" * 60 + "x.txt"
    for path in (split, deep):
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_bytes(bytes(filler(700, 3)))
    os.symlink("../" * 60 + "GAME/readme.txt", game / "far")
    (game / "zz").mkdir()
    (game / "zz/boot.gz").write_bytes(GZ)
    short = ["GAME", "GAME/empty", "GAME/readme.txt", "GAME/hard.txt", "GAME/link", "GAME/sparse.img"]
    folders = lambda path: [path.rsplit("/", i)[0] for i in range(path.count("/") - 1, 0, -1)]  # noqa: E731
    ustar = short + folders(split) + [split]
    every = ustar + folders(deep) + [deep, "GAME/far"]
    return src, {"v7": short, "ustar": ustar, "every": every}


# (format, GNU tar's options, which paths it can hold)
GNU_FORMATS = [
    ("v7", ["--format=v7"], "v7"),
    ("ustar", ["--format=ustar"], "ustar"),
    ("oldgnu", ["--format=oldgnu", "--sparse"], "every"),
    ("gnu", ["--format=gnu", "--sparse"], "every"),
    ("posix, sparse 0.0", ["--format=posix", "--sparse", "--sparse-version=0.0"], "every"),
    ("posix, sparse 0.1", ["--format=posix", "--sparse", "--sparse-version=0.1"], "every"),
    ("posix, sparse 1.0", ["--format=posix", "--sparse", "--sparse-version=1.0"], "every"),
]


class MadeByGnuTar(Fixture):
    def test_every_format_is_read_to_its_last_member(self):
        src, paths = gnu_tree(self.dir)
        for label, options, which in GNU_FORMATS:
            with self.subTest(label):
                clean = self.dir / "clean.tar"
                clean.write_bytes(made_by_gnu_tar(self.dir, *options, files=paths[which], cwd=src))
                for argv in (["tar", "-tf"], ["bsdtar", "-tf"]):
                    self.assertEqual(subprocess.run([tool(argv[0]), *argv[1:], str(clean)], capture_output=True).returncode, 0)
                self.assertEqual(run(str(clean))[:2], (0, f"{clean}: {SAFE}\n"))
                packed = self.dir / "game.tar"
                packed.write_bytes(made_by_gnu_tar(self.dir, *options, files=paths[which] + ["GAME/zz", "GAME/zz/boot.gz"],
                                                   cwd=src))
                for oracle in ("gnu", "bsd"):
                    self.assertTrue(shows(oracle, packed, "GAME/zz/boot.gz"), oracle)
                self.assertEqual(run(str(packed))[:2],
                                 (1, f"{packed}: FLASH ACCESS DETECTED! (offset 300 in GAME/zz/boot.gz//boot)\n"))


def written(name, data):
    def make(d):
        (d / name).write_bytes(data(d) if callable(data) else data)
        return d / name
    return make


def zstd_of(chunks):
    """Pieces compressed by zstd as one stream, written as they come."""
    def make(d):
        with subprocess.Popen([tool("zstd"), "-q", "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as p:
            out = []
            reader = threading.Thread(target=lambda: out.append(p.stdout.read()))
            reader.start()
            for chunk in chunks():
                p.stdin.write(chunk)
            p.stdin.close()
            reader.join()
        return out[0]
    return make


def extension_blocks():
    # An old sparse header whose map goes on for 400000 extension blocks.
    yield tar_header(b"sparse.bin", 0, kind=b"S", magic=b"ustar  \0", fields=[(482, b"\1"), (483, b"%011o\0" % (1 << 32))])
    block = bytearray(b"%011o\0%011o\0" % (0, 1) * 21 + bytes(8))
    block[504] = 1
    for _ in range(400):
        yield bytes(block) * 1000


def sparse_records():
    # 64 pax headers of 1 MiB each, all 0.0 chunks, before one entry.
    records = (pax_record(b"GNU.sparse.offset", b"0") + pax_record(b"GNU.sparse.numbytes", b"0")) * 24000
    for _ in range(64):
        yield tar_entry(b"PaxHeader", records, kind=b"x")
    yield tar_entry(b"sparse.bin", b"") + TAR_END


def package_with_a_sparse_file(d):
    # As a Debian package holds a test file of 60 GB that is nearly all hole.
    tar = fixtures.sparse_tar("./usr/share/big.img", [(0, b"start"), (60 << 30, b"end")], (60 << 30) + 3)
    out = d / "package.deb"
    out.write_bytes(fixtures.ar_of([("debian-binary", b"2.0\n"), ("data.tar.xz", lzma.compress(tar, preset=1))]))
    return out


# (label, maker, options, what vorlane-scan says)
LIMITS = [
    ("a 2 KB tar of a sparse member of 2^62 bytes", written("huge.tar", fixtures.sparse_tar("huge.bin", [(0, b"a")], 1 << 62)),
     [], "Scan Failed: Unpack Limit Reached. (in huge.bin)"),
    ("a sparse member's holes past the limit",
     written("holes.tar", fixtures.sparse_tar("big.img", [(0, b"a"), (64 << 20, b"b")], (64 << 20) + 1)),
     ["--max-unpacked", "32M"], "Scan Failed: Unpack Limit Reached. (in big.img)"),
    ("a package whose sparse file is 60 GB of hole", package_with_a_sparse_file, [],
     "Scan Failed: Unpack Limit Reached. (in data.tar.xz//./usr/share/big.img)"),
    ("a package whose sparse file is 60 GB of hole, with a limit of 64G", package_with_a_sparse_file,
     ["--max-unpacked", "64G"], SAFE),
    ("sparse extension blocks past the memory budget", written("ext.tar.zst", zstd_of(extension_blocks)),
     ["--max-memory", "64M"], "Scan Failed: Out of Memory."),
    ("sparse records of many pax headers past the memory budget", written("records.tar.zst", zstd_of(sparse_records)),
     ["--max-memory", "16M"], "Scan Failed: Out of Memory."),
    ("a long name of 12 MiB past the memory budget",
     written("long.tar", tar_entry(b"././@LongLink", b"n" * (12 << 20), kind=b"L", magic=b"ustar  \0") +
             tar_entry(b"short", b"clean") + TAR_END), ["--max-memory", "8M"], "Scan Failed: Out of Memory."),
    ("an ar name of 1 MiB and a byte, which bsdtar refuses",
     written("long.a", bsd_ar(b"%d" % (len(MIB_NAME) + 1), b"x" + MIB_NAME)), [], "Scan Failed: Damaged Archive."),
    ("a damaged first header before clean members",
     written("bent.tar", boot_after(first=damaged(tar_entry(b"first.txt", FIRST)), boot=CLEAN)), [],
     "Scan Failed: Damaged Archive."),
]


def peak_rss_of(*args):
    """The peak resident memory of a run, in bytes."""
    p = subprocess.Popen([TOOL, *args], stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    return usage.ru_maxrss * 1024


class Limits(Fixture):
    def test_holes_and_headers_count(self):
        small = self.dir / "small.tar"
        small.write_bytes(CLEAN + TAR_END)
        startup = peak_rss_of(str(small))
        for label, make, options, want in LIMITS:
            with self.subTest(label):
                packed = make(self.dir)
                code, out, _ = run(*options, str(packed))
                self.assertEqual((code, out), (0 if want == SAFE else 2, f"{packed}: {want}\n"))
                # The sanitizers hold freed memory back for a while.
                if "--max-memory" in options and not os.environ.get("VORLANE_SANITIZED"):
                    budget = int(options[options.index("--max-memory") + 1][:-1]) << 20
                    peak = peak_rss_of(*options, str(packed))
                    self.assertLess(peak, startup + budget, f"{peak >> 20} MiB at its peak")
                packed.unlink()


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
