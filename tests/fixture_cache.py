"""Fixtures that take a tool long to make (a 7z of a few MiB, an RPM), made
once and shared: by the tests of a run, by the builds a run tests one
after another, and by the runs after it.

Each is kept under a key of what makes it: the tool, as the package and
version it comes from (or its own bytes), its arguments, and the names,
modes and bytes of the files it is given. Another tool, argument or input
byte is another key, so a fixture taken from the cache is the one the
tool would make now, but for the times stored in it.

The cache is the folder VORLANE_FIXTURE_CACHE names; without it, every
fixture is made anew.
"""
import functools
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

# Entries not used for this long are dropped when a test program starts.
KEPT_SECONDS = 7 * 24 * 3600


@functools.lru_cache(maxsize=None)
def _folder():
    where = os.environ.get("VORLANE_FIXTURE_CACHE")
    if not where:
        return None
    folder = Path(where)
    folder.mkdir(parents=True, exist_ok=True)
    stale = time.time() - KEPT_SECONDS
    for entry in folder.iterdir():
        try:
            if entry.stat().st_mtime < stale:
                entry.unlink()
        except OSError:
            pass  # another test program dropped or renewed it
    return folder


@functools.lru_cache(maxsize=None)
def tool_identity(path):
    """The package and version a tool comes from, or else its bytes' digest:
    what decides the bytes it writes."""
    real = os.path.realpath(shutil.which(path) or path)
    owner = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True)
    if owner.returncode == 0:
        package = owner.stdout.split(":", 1)[0].strip()
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
        if version.returncode == 0:
            return f"{package} {version.stdout}"
    return hashlib.sha256(Path(real).read_bytes()).hexdigest()


def _add_path(h, path):
    """Adds the names, kinds, modes and bytes of the tree at `path`."""
    paths = [path] + (sorted(path.rglob("*")) if path.is_dir() and not path.is_symlink() else [])
    for p in paths:
        info = p.lstat()
        h.update(b"\0path\0" + os.fsencode(p.relative_to(path)) + b"\0%o\0" % info.st_mode)
        if p.is_symlink():
            h.update(os.fsencode(os.readlink(p)))
        elif p.is_file():
            with open(p, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)


def key_of(*parts):
    """A key from strings, bytes and paths (a path counts by its tree)."""
    h = hashlib.sha256()
    for part in parts:
        if isinstance(part, Path):
            _add_path(h, part)
        else:
            h.update(b"\0part\0" + (part if isinstance(part, bytes) else str(part).encode()))
    return h.hexdigest()


def made(out, key, make):
    """Writes the file `out` as make(path) writes a file at path, or copies
    what an earlier call with the same key made."""
    out = Path(out)
    folder = _folder()
    if folder is None:
        make(out)
        return out
    kept = folder / key
    try:
        shutil.copyfile(kept, out)
        os.utime(kept)  # in use: kept for another week
        return out
    except FileNotFoundError:
        pass
    make(out)
    # Copied in under a name of its own, then renamed into place whole, so
    # that a test program beside this one never takes half a file.
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".new-")
    os.close(fd)
    shutil.copyfile(out, temporary)
    os.replace(temporary, kept)
    return out


def tool_run(argv, out, cwd=None):
    """Runs the tool `argv` in `cwd`, which writes the file `out` (named in
    argv and not there yet), or copies what the same run made before. Every
    argument that names a file or folder (from `cwd`) counts by its tree;
    the tool must read no other input."""
    out = Path(out)
    if out.exists():
        raise FileExistsError(f"{out}: a tool may add to a file that is there")
    base = Path(cwd) if cwd is not None else Path.cwd()
    parts = ["tool", tool_identity(argv[0])]
    for arg in argv[1:]:
        if arg == str(out):
            # Its name's ending only, which some tools take the format from.
            parts.append("the file made, ending " + "".join(out.suffixes))
            continue
        parts.append(arg)
        named = base / arg
        if named.exists() or named.is_symlink():
            parts.append(named)
    return made(out, key_of(*parts),
                lambda _: subprocess.run(argv, cwd=cwd, check=True, capture_output=True, timeout=300))
