#!/usr/bin/env python3
"""vorlane-scan against the archives the ordinary tools on Debian make, one
row per tool and form: ISO 9660 from genisoimage, xorriso and bsdtar; cpio
in its four forms; GNU tar's forms; zip, 7z, xar, cab and ar.

Each archive holds one tree as people have them: folders, an empty folder,
links to a file and to a folder, hard links, empty and ordinary files.
Clean, it is safe. With the pattern in one file, gzipped so that the
archive's bytes do not show it (and plain too, where the format compresses),
the pattern is found in that member. First bsdtar, the oracle, must list the
tree and give the pattern from the archive, so that the row is sound.

usage: oracle_test.py PATH_TO_VORLANE_SCAN
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import PATTERN, filler, holding  # noqa: E402

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."

# The tree. Names are upper case and 8.3, so that a plain ISO 9660 keeps
# them as they are.
TOP = ["DATA.LNK", "EMPTY", "GAME"]
FOLDERS = ["EMPTY", "GAME", "GAME/DATA"]
LINKS = {"GAME/BOOT.LNK": "BOOT.BIN", "DATA.LNK": "GAME/DATA"}
HARD_LINKS = {"GAME/COPY.BIN": "GAME/BOOT.BIN", "GAME/SAVE.BAK": "GAME/SAVE.GZ"}
FILES = ["GAME/BOOT.BIN", "GAME/DATA/NOTES.TXT", "GAME/EMPTY.DAT", "GAME/SAVE.GZ", "GAME/TEXT.TXT", *HARD_LINKS]
# The gzipped file and its hard link (either name may be the one that holds
# the data), the name in its gzip header, and the ordinary file the pattern
# goes in plain.
GZIPPED, GZIPPED_LINK, GZIP_NAME, GZIPPED_AT = "GAME/SAVE.GZ", "GAME/SAVE.BAK", "SAVE.DAT", 12345
PLAIN, PLAIN_AT = "GAME/TEXT.TXT", 23456


def make_tree(root, plant):
    """The tree in `root`, with the pattern in nothing, in the gzipped file
    ("gzipped") or in the plain one ("plain")."""
    for folder in FOLDERS:
        (root / folder).mkdir(parents=True, exist_ok=True)
    text = holding(30000, PLAIN_AT, seed=4) if plant == "plain" else bytes(filler(30000, seed=4))
    saved = holding(50000, GZIPPED_AT, seed=6) if plant == "gzipped" else bytes(filler(50000, seed=6))
    (root / "GAME/BOOT.BIN").write_bytes(bytes(filler(40000, seed=3)))
    (root / "GAME/DATA/NOTES.TXT").write_bytes(bytes(filler(2000, seed=5)))
    (root / "GAME/EMPTY.DAT").write_bytes(b"")
    (root / PLAIN).write_bytes(text)
    with open(root / GZIPPED, "wb") as f, gzip.GzipFile(GZIP_NAME, "wb", 6, f, mtime=0) as g:
        g.write(saved)
    for name, target in HARD_LINKS.items():
        os.link(root / target, root / name)
    for name, target in LINKS.items():
        os.symlink(target, root / name)


def sh(argv, cwd):
    subprocess.run(argv, cwd=cwd, check=True, capture_output=True, timeout=120)


def walk(root):
    """Every path below `root`, relative, sorted: what find(1) gives cpio."""
    names = []
    for top in TOP:
        names.append(top)
        if (root / top).is_dir() and not (root / top).is_symlink():
            names += sorted(str(p.relative_to(root)) for p in (root / top).rglob("*"))
    return "".join(n + "\n" for n in names).encode()


def run_in(*argv):
    """A maker run in the tree, writing `out`; {out} in argv is its path."""
    def make(src, out):
        sh([a.format(out=out) for a in argv], cwd=src)
    return make


def cpio(form):
    def make(src, out):
        with open(out, "wb") as f:
            subprocess.run(["cpio", "-o", "--quiet", "-H", form], cwd=src, input=walk(src), stdout=f, check=True,
                           timeout=120)
    return make


# Files only: a cab or an ar keeps no folders and no links, so the link to
# a file goes in as the file it names.
FLAT_INPUT = sorted(FILES + ["GAME/BOOT.LNK"])

# Each row: what it is, its file name, how it is made from the tree, whether
# the format compresses what it holds, and what of the tree it keeps:
# "tree" all of it, links as links; "no links" all but the links; "links
# followed" the links as copies of what they name; "files" the files, with
# their paths; "flat" the files, by their last names.
ROWS = [
    ("genisoimage", "g.iso", run_in("genisoimage", "-quiet", "-o", "{out}", "."), False, "no links"),
    ("genisoimage -R -J", "grj.iso", run_in("genisoimage", "-quiet", "-R", "-J", "-o", "{out}", "."), False,
     "tree"),
    ("xorriso -as mkisofs", "x.iso", run_in("xorriso", "-as", "mkisofs", "-quiet", "-o", "{out}", "."), False,
     "tree"),
    ("xorriso -as mkisofs -R -J", "xrj.iso",
     run_in("xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", "{out}", "."), False, "tree"),
    ("bsdtar --format iso9660", "b.iso", run_in("bsdtar", "--format", "iso9660", "-cf", "{out}", *TOP), False,
     "tree"),
    ("cpio -H newc", "newc.cpio", cpio("newc"), False, "tree"),
    ("cpio -H odc", "odc.cpio", cpio("odc"), False, "tree"),
    ("cpio -H crc", "crc.cpio", cpio("crc"), False, "tree"),
    ("cpio -H bin", "bin.cpio", cpio("bin"), False, "tree"),
    ("tar --format=gnu", "gnu.tar", run_in("tar", "--format=gnu", "-cf", "{out}", *TOP), False, "tree"),
    ("tar --format=posix", "posix.tar", run_in("tar", "--format=posix", "-cf", "{out}", *TOP), False, "tree"),
    ("tar --format=ustar", "ustar.tar", run_in("tar", "--format=ustar", "-cf", "{out}", *TOP), False, "tree"),
    ("tar --format=v7", "v7.tar", run_in("tar", "--format=v7", "-cf", "{out}", *TOP), False, "tree"),
    ("zip -r", "r.zip", run_in("zip", "-q", "-r", "{out}", *TOP), True, "links followed"),
    ("zip -r -y", "ry.zip", run_in("zip", "-q", "-r", "-y", "{out}", *TOP), True, "tree"),
    ("7z a", "a.7z", run_in("7z", "a", "-bd", "{out}", *TOP), True, "tree"),
    ("bsdtar --format xar", "b.xar", run_in("bsdtar", "--format", "xar", "-cf", "{out}", *TOP), True, "tree"),
    ("gcab -c", "c.cab", run_in("gcab", "-c", "{out}", *FLAT_INPUT), False, "files"),
    ("gcab -c -z", "cz.cab", run_in("gcab", "-c", "-z", "{out}", *FLAT_INPUT), True, "files"),
    ("ar rc", "rc.a", run_in("ar", "rc", "{out}", *FLAT_INPUT), False, "flat"),
]


def member(keeps, name):
    return name.rsplit("/", 1)[-1] if keeps == "flat" else name


def kept(keeps):
    """The names the oracle must list for a row."""
    if keeps in ("files", "flat"):
        return {member(keeps, n) for n in FLAT_INPUT}
    return set(FOLDERS + FILES) | (set() if keeps == "no links" else set(LINKS))


class Unsound(Exception):
    pass


def bsdtar(*args):
    p = subprocess.run(["bsdtar", *args], capture_output=True, timeout=120)
    if p.returncode != 0:
        raise Unsound(f"bsdtar {' '.join(args)} fails: {os.fsdecode(p.stderr).strip()}")
    return p.stdout


def oracle(path, keeps, plant):
    """What is wrong with the archive as bsdtar sees it, or None: it must
    read it through, list the tree (links as links where the format keeps
    them), and give the pattern from the file it was planted in, or give
    none from the gzipped file of a clean one."""
    try:
        return _oracle(path, keeps, plant)
    except Unsound as e:
        return str(e)


def _oracle(path, keeps, plant):
    bsdtar("-xOf", str(path))
    listed = {n.removeprefix("./").removesuffix("/") for n in os.fsdecode(bsdtar("-tf", str(path))).splitlines()}
    missing = kept(keeps) - listed
    if missing:
        return f"bsdtar does not list {sorted(missing)}"
    if keeps == "tree":
        verbose = os.fsdecode(bsdtar("-tvf", str(path))).splitlines()
        for name, target in LINKS.items():
            if not any(line.startswith("l") and line.endswith(f" {name} -> {target}") for line in verbose):
                return f"bsdtar does not list {name} as a link to {target}"
    if plant == "plain":
        given = bsdtar("-xOf", str(path), member(keeps, PLAIN))
    else:
        # Both names of the hard linked file: whichever holds the data.
        try:
            given = gzip.decompress(bsdtar("-xOf", str(path), member(keeps, GZIPPED), member(keeps, GZIPPED_LINK)))
        except (OSError, EOFError) as e:
            return f"bsdtar gives no gzip file: {e}"
    if (PATTERN.search(given) is None) != (plant == "clean"):
        return f"bsdtar gives {'the' if plant == 'clean' else 'no'} pattern"
    return None


def scan(path):
    p = subprocess.run([TOOL, str(path)], capture_output=True, timeout=120)
    return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)


class OrdinaryTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp())
        cls.made = {}
        for plant in ("clean", "gzipped", "plain"):
            src = cls.dir / plant
            make_tree(src, plant)
            for label, name, make, compresses, _ in ROWS:
                if plant == "plain" and not compresses:
                    continue
                out = cls.dir / f"{plant}-{name}"
                make(src, out)
                cls.made[label, plant] = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_every_maker(self):
        for label, _, _, compresses, keeps in ROWS:
            for plant in ("clean", "gzipped", "plain") if compresses else ("clean", "gzipped"):
                with self.subTest(label, plant=plant):
                    path = self.made[label, plant]
                    self.assertIsNone(oracle(path, keeps, plant), "the row is unsound")
                    code, out, err = scan(path)
                    if plant == "clean":
                        self.assertEqual((code, out, err), (0, f"{path}: {SAFE}\n", ""))
                        continue
                    self.assertIsNone(PATTERN.search(path.read_bytes()), "the archive's bytes show the pattern")
                    if plant == "plain":
                        at, names = PLAIN_AT, [member(keeps, PLAIN)]
                    else:
                        at, names = GZIPPED_AT, [f"{member(keeps, n)}//{GZIP_NAME}" for n in (GZIPPED, GZIPPED_LINK)]
                    self.assertIn(out, [f"{path}: FLASH ACCESS DETECTED! (offset {at} in {n})\n" for n in names])
                    self.assertEqual((code, err), (1, ""))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
