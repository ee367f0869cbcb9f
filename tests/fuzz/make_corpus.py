#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: small files of every packing the
scan looks into, with and without the pattern, a few of them damaged.
They are kept in tests/fuzz/corpus; this makes them again, for a packing
added or a tool that writes it otherwise now.

usage: make_corpus.py OUTPUT_DIR
"""
import bz2
import gzip
import io
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixtures  # noqa: E402

MEMBERS = {"a.bin": b"plain text " * 40, "BOOT.BIN": b"..." + b"flash0:/" + b"\x00" * 200}


# The time stamped on what the seeds hold, so that making them again gives
# the same bytes wherever the tool takes the files' times (ISO 9660, xar
# and ARJ also stamp the time they are made).
WHEN = 946684800  # 2000-01-01


def zipped(method):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in MEMBERS.items():
            z.writestr(zipfile.ZipInfo(name, (2000, 1, 1, 0, 0, 0)), data, method)
    return out.getvalue()


def tarred(compress=lambda data: data):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        for name, data in MEMBERS.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return compress(out.getvalue())


def spelling(magic, size):
    """Bytes whose bitmap in a bzip2 block header spells `magic`, so that
    every block holds a magic that starts no block. They are of bytes 128
    to 175, so the pattern's bytes may join them."""
    values = [128 + 16 * g + j for g in range(3) for j in range(16) if (magic >> (32 - 16 * g)) & (1 << (15 - j))]
    out, x = bytearray(), 5
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        v = values[(x >> 16) % len(values)]
        if not out or out[-1] != v:
            out.append(v)
    return bytes(out)


def by_tool(argv, data, made="out", stdout=False):
    """A packing only a tool makes, from a file BOOT.BIN into `made` (or
    its standard output); nothing when the tool is missing."""
    if shutil.which(argv[0]) is None:
        return None
    with tempfile.TemporaryDirectory() as d:
        (Path(d) / "BOOT.BIN").write_bytes(data)
        os.utime(Path(d) / "BOOT.BIN", (WHEN, WHEN))
        p = subprocess.run(argv, cwd=d, check=True, capture_output=True)
        return p.stdout if stdout else (Path(d) / made).read_bytes()


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    boot = MEMBERS["BOOT.BIN"]
    zstd = by_tool(["zstd", "-q", "BOOT.BIN", "-o", "out"], boot)
    clean = b"clean"
    hidden = fixtures.zip_local(b"evil.bin", 8, boot, fixtures.deflate_raw(boot))
    listed = fixtures.zip_local(b"clean.txt", 0, clean, clean)
    directory = fixtures.zip_central(b"clean.txt", 0, clean, clean, len(hidden))
    unlisted = hidden + listed + directory + fixtures.zip_end(1, directory, len(hidden + listed))
    seeds = {
        "deflate.zip": zipped(zipfile.ZIP_DEFLATED),
        "bzip2.zip": zipped(zipfile.ZIP_BZIP2),
        "lzma.zip": zipped(zipfile.ZIP_LZMA),
        "stored.zip": zipped(zipfile.ZIP_STORED),
        "plain.tar": tarred(),
        "game.tgz": tarred(lambda data: gzip.compress(data, mtime=0)),
        "game.tbz2": tarred(bz2.compress),
        "game.txz": tarred(lzma.compress),
        "boot.gz": gzip.compress(boot, mtime=0),
        "boot.bz2": bz2.compress(boot),
        "boot.xz": lzma.compress(boot),
        "boot.lzma": lzma.compress(boot, lzma.FORMAT_ALONE),
        "game.7z": by_tool(["7z", "a", "-bd", "out.7z", "BOOT.BIN"], boot, "out.7z"),
        "boot.zst": by_tool(["zstd", "-q", "BOOT.BIN", "-o", "out"], boot),
        "boot.lz4": by_tool(["lz4", "-q", "BOOT.BIN", "out"], boot),
        "boot.lz": by_tool(["lzip", "-k", "-o", "out", "BOOT.BIN"], boot),
        "game.cpio": by_tool(["bsdtar", "--format", "cpio", "-cf", "out", "BOOT.BIN"], boot),
        "game.iso": by_tool(["bsdtar", "--format", "iso9660", "-cf", "out", "BOOT.BIN"], boot),
        "game.xar": by_tool(["bsdtar", "--format", "xar", "-cf", "out", "BOOT.BIN"], boot),
        "game.a": by_tool(["bsdtar", "--format", "ar", "-cf", "out", "BOOT.BIN"], boot),
        "boot.Z": by_tool(["compress", "-c", "BOOT.BIN"], boot, stdout=True),
        "game.rar": fixtures.rar4(b"BOOT.BIN", boot),
        "game.lzh": fixtures.lha(b"BOOT.BIN", boot),
        "setup.exe": fixtures.mz_stub(600) + fixtures.rar4(b"BOOT.BIN", boot),
        "skip.zst": None if zstd is None else struct.pack("<II", 0x184D2A50, 2) + b"!!" + zstd,
        "sparse.tar": fixtures.sparse_tar("s.bin", [(0, b"flash"), (6, b":/")], 4096),
        "unlisted.zip": unlisted,
        "big-dictionary.lzma": fixtures.lzma_alone(boot, 3 << 30),
        "deflate64.zip": by_tool(["7z", "a", "-bd", "-tzip", "-mm=Deflate64", "out.zip", "BOOT.BIN"], boot * 8,
                                 "out.zip"),
        # bzip2 streams one after another, and blocks holding false magics.
        "streams.bz2": bz2.compress(b"plain text " * 40, 1) + bz2.compress(boot, 9),
        "false-magic.bz2": bz2.compress(spelling(0x314159265359, 3000) + boot, 1),
        "false-end.bz2": bz2.compress(spelling(0x177245385090, 3000) + boot, 1),
        # 7z read here: LZMA2 in blocks of 1 MiB (a dictionary of 256 KiB on
        # four threads), LZMA with BCJ, Delta, a folder for each file.
        "blocks.7z": by_tool(["7z", "a", "-bd", "-md=256k", "-mmt=4", "out.7z", "BOOT.BIN"],
                             (b"plain text " * 100000) + boot, "out.7z"),
        "bcj.7z": by_tool(["7z", "a", "-bd", "-mf=BCJ", "-m0=lzma", "out.7z", "BOOT.BIN"], boot * 20, "out.7z"),
        "delta.7z": by_tool(["7z", "a", "-bd", "-mf=Delta:2", "-mhc=off", "out.7z", "BOOT.BIN"], boot * 20, "out.7z"),
        # Blocks whose headers give their sizes, decoded side by side.
        "blocks.xz": by_tool(["xz", "-T2", "--block-size=1KiB", "-c", "BOOT.BIN"], boot * 200, stdout=True),
        # Text, filters and archives read here that libarchive leaves to programs or does not read.
        "boot.uu": by_tool(["uuencode", "BOOT.BIN", "boot.bin"], boot, stdout=True),
        "boot.b64": by_tool(["uuencode", "-m", "BOOT.BIN", "boot.bin"], boot, stdout=True),
        "boot.lzo": by_tool(["lzop", "-c", "BOOT.BIN"], boot, stdout=True),
        "filtered.lzo": by_tool(["lzop", "--filter=2", "--crc32", "-c", "BOOT.BIN"], boot * 20, stdout=True),
        "game.arj": by_tool(["arj", "a", "-y", "-m1", "out.arj", "BOOT.BIN"], boot * 20, "out.arj"),
        "fast.arj": by_tool(["arj", "a", "-y", "-m4", "out.arj", "BOOT.BIN"], boot * 20, "out.arj"),
        "movie.swf": b"CWS\x0a" + struct.pack("<I", len(boot) + 8) + zlib.compress(boot),
    }
    # Tar headers as GNU tar and libarchive read them two ways: a pax size
    # with a blank before it, a 1.0 sparse map, an old sparse map in an
    # extension block, a damaged first header.
    zero = [(124, b"00000000000\0")]
    seeds["pax.tar"] = fixtures.pax_header([(b"size", b" %d" % len(boot)), (b"path", b"long/" * 30 + b"BOOT.BIN")]) + \
        fixtures.tar_entry(b"BOOT.BIN", boot, fields=zero) + fixtures.TAR_END
    seeds["sparse-1.0.tar"] = fixtures.pax_header([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                                                   (b"GNU.sparse.name", b"BOOT.BIN"), (b"GNU.sparse.realsize", b"4096")]) + \
        fixtures.tar_entry(b"GNUSparseFile/BOOT.BIN", fixtures.tar_padded(b"1\n100\n%d\n" % len(boot)) + boot) + \
        fixtures.TAR_END
    chunks = [b"%011o\0%011o\0" % (100 * i, 40 if i < 4 else len(boot) - 160) for i in range(5)]
    seeds["old-sparse.tar"] = fixtures.tar_header(b"BOOT.BIN", len(boot), kind=b"S", magic=b"ustar  \0",
                                                  fields=[(386, b"".join(chunks[:4])), (482, b"\1"),
                                                          (483, b"%011o\0" % 4096)]) + \
        chunks[4].ljust(512, b"\0") + fixtures.tar_padded(boot) + fixtures.TAR_END
    bent = bytearray(fixtures.tar_entry(b"a.bin", MEMBERS["a.bin"]))
    bent[148:150] = b"99"
    seeds["bent-start.tar"] = bytes(bent) + fixtures.tar_entry(b"BOOT.BIN", boot) + fixtures.TAR_END
    # Bytes more than one format bids for, and headers only some tools take.
    boot_gz = gzip.compress(boot, mtime=0)
    seeds["compress-name.tar"] = fixtures.tar_first_named(b"\x1f\x9d\x90boot", [("boot.gz", boot_gz)])
    seeds["spanning-name.tar"] = fixtures.tar_first_named(b"PK\x07\x08boot", [("boot.gz", boot_gz)])
    seeds["ar-name.tar"] = fixtures.tar_first_named(
        b"!<arch>\nboot.bin/       0           0     0     644     6         `\n", [("boot.gz", boot_gz)])
    seeds["narrow.Z"] = fixtures.narrow_compress(boot, 0x88)
    if zstd is not None:
        seeds["long-skip.zst"] = struct.pack("<II", 0x184D2A50, 40000) + bytes(40000) + zstd
    if shutil.which("7z") is not None:
        with tempfile.TemporaryDirectory() as d:
            seeds["lc5.lzma"] = fixtures.lzma_alone_by_7z(d, boot * 4, 5)
            seeds["lc8.lzma"] = fixtures.lzma_alone_by_7z(d, MEMBERS["a.bin"] + boot, 8, 4, 0)
    cpio = seeds["game.cpio"]
    seeds["game.rpm"] = None if cpio is None else fixtures.rpm(gzip.compress(cpio, mtime=0))
    inner = zipped(zipfile.ZIP_DEFLATED)
    nested = io.BytesIO()
    with tarfile.open(fileobj=nested, mode="w") as t:
        info = tarfile.TarInfo("pack/inner.zip")
        info.size = len(inner)
        t.addfile(info, io.BytesIO(inner))
    seeds["nested.tgz"] = gzip.compress(nested.getvalue(), mtime=0)
    # Archives and streams inside other bytes, found by their signatures.
    before, after = b"plain text " * 30, b"more text " * 30
    for name in ("deflate.zip", "game.7z", "boot.xz", "boot.gz", "boot.bz2", "boot.zst"):
        if seeds[name] is not None:
            seeds["inside-" + name] = before + seeds[name] + after
    seeds["inside-local.zip"] = before + hidden + after
    whole = seeds["deflate.zip"]
    seeds["half.zip"] = whole[: len(whole) // 2]
    seeds["flipped.tgz"] = bytes(b ^ 0x20 if 40 < i < 60 else b for i, b in enumerate(seeds["game.tgz"]))
    for name, data in seeds.items():
        if data is not None:
            (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
