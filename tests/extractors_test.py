#!/usr/bin/env python3
"""vorlane-scan against the extractors a user has: wherever bsdtar, 7z,
unzip or a format's own tool gives the pattern from a file, or fails on it,
vorlane-scan must not call that file safe.

The files are every packing the unpacking tests make, with the pattern
hidden inside, and the same packings clean but cut short or with a byte
changed.

usage: extractors_test.py PATH_TO_VORLANE_SCAN
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unpack_test  # noqa: E402
from fixtures import PATTERN, filler, holding  # noqa: E402

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."

# How each kind of file is extracted to standard output.
STREAM_TOOLS = {".gz": ["gzip", "-dc"], ".bz2": ["bzip2", "-dc"], ".xz": ["xz", "-dc"], ".lzma": ["xz", "-dc"],
                ".zst": ["zstd", "-dcq"], ".lz4": ["lz4", "-dcq"], ".lz": ["lzip", "-dc"], ".Z": ["compress", "-dc"],
                ".lzo": ["lzop", "-dc"], ".uu": ["uudecode", "-o", "/dev/stdout"], ".b64": ["uudecode", "-o", "/dev/stdout"]}


def extractors(path):
    """The commands that give what `path` holds, each as an argv ending in
    the file, for those that are installed."""
    name = path.name
    commands = [["7z", "x", "-so", "-bd", "-y", "-p"]]
    suffix = Path(name).suffix
    if suffix in STREAM_TOOLS and not name.endswith((".tgz", ".tbz2", ".txz")) and ".tar." not in name and \
            ".cpio." not in name:
        commands.append(STREAM_TOOLS[suffix])
    else:
        commands.append(["bsdtar", "-xOf"])
    if suffix == ".zip" or name == "installer.bin":
        commands.append(["unzip", "-p", "-P", ""])
    if suffix == ".arj":
        commands.append(["arj", "p", "-y"])
    return [c + [str(path)] for c in commands if shutil.which(c[0])]


# What each says of bytes it takes for no archive at all: not a failure to
# extract, since there is nothing to extract. (7z takes a .b64 file for
# bare base64, which uuencode's text with its begin line is not.)
NOT_AN_ARCHIVE = [b"Cannot open the file as archive", b"Unrecognized archive format",
                  b"End-of-central-directory signature not found", b"not in gzip format", b"not in compressed format",
                  b"Cannot open the file as [Base64] archive"]


def shows_or_fails(argv):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if PATTERN.search(p.stdout) is not None:
        return True
    return p.returncode != 0 and not any(message in p.stdout + p.stderr for message in NOT_AN_ARCHIVE)


def variants(data):
    """The file cut at a third and at two thirds, and with its middle byte changed."""
    middle = bytearray(data)
    middle[len(data) // 2] ^= 0x55
    return [("cut at a third", data[:len(data) // 3]), ("cut at two thirds", data[:2 * len(data) // 3]),
            ("a byte changed", bytes(middle))]


class AgainstExtractors(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def make(self, make, data):
        src = self.dir / "src"
        shutil.rmtree(src, ignore_errors=True)
        for leftover in self.dir.iterdir():
            if leftover.is_file():
                leftover.unlink()
        (src / "GAME").mkdir(parents=True)
        (src / "GAME/BOOT.BIN").write_bytes(data)
        return make(self.dir)

    def check(self, path, label):
        said = subprocess.run([TOOL, str(path)], capture_output=True, timeout=120)
        if said.stdout.decode(errors="replace").endswith(f": {SAFE}\n"):
            for argv in extractors(path):
                self.assertFalse(shows_or_fails(argv), f"{label}: called safe, but {argv[0]} shows the pattern or fails")

    def test_never_safe_where_an_extractor_shows_the_pattern_or_fails(self):
        for label, make, *_ in unpack_test.PACKINGS:
            with self.subTest(label):
                try:
                    packed = self.make(make, holding(300000, 200000))
                except unittest.SkipTest:
                    continue
                self.check(packed, label)
                clean = self.make(make, bytes(filler(300000)))
                whole = clean.read_bytes()
                for what, data in variants(whole):
                    with self.subTest(label, damage=what):
                        bent = clean.with_name("bent-" + clean.name)
                        bent.write_bytes(data)
                        self.check(bent, f"{label}, {what}")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
