#!/usr/bin/env python3
"""The .deb as a user gets it: lintian-clean, root-owned, holding exactly what
the install step installs, and working when unpacked.

usage: package_test.py BUILD_DIR CPACK CMAKE VERSION SOURCE_DIR
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = CPACK = CMAKE = VERSION = SOURCE = None


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = Path(cls.tmp.name, "out")
        p = run(CPACK, "--config", str(Path(BUILD, "CPackConfig.cmake")), "-B", str(out))
        if p.returncode != 0:
            raise AssertionError("cpack failed:\n" + p.stdout + p.stderr)
        debs = list(out.glob("*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb, got {debs}")
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_named_the_debian_way(self):
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(self.deb.name, f"vorlane_{VERSION}-1_{arch}.deb")

    def test_control_fields(self):
        fields = {}
        for name in ["Package", "Version", "Section", "Priority", "Maintainer", "Depends", "Description"]:
            fields[name] = run("dpkg-deb", "-f", str(self.deb), name).stdout.strip()
        self.assertEqual(fields["Package"], "vorlane")
        self.assertEqual(fields["Version"], f"{VERSION}-1")
        self.assertEqual(fields["Section"], "utils")
        self.assertEqual(fields["Priority"], "optional")
        self.assertRegex(fields["Maintainer"], r"^.+ <[^@\s]+@[^@\s]+>$")
        depends = fields["Depends"]
        for needed in ["qt6-qpa-plugins", "fonts-liberation2", "libqt6widgets6", "libc6"]:  # the last two from dpkg-shlibdeps
            self.assertIn(needed, depends)
        summary, _, long = fields["Description"].partition("\n")
        self.assertTrue(summary and long.strip(), fields["Description"])

    def test_lintian_clean(self):
        p = run("lintian", "--fail-on", "error,warning", str(self.deb))
        problems = [line for line in p.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((p.returncode, problems), (0, []), p.stdout + p.stderr)

    def test_holds_what_the_install_step_installs_owned_by_root(self):
        listing = run("dpkg-deb", "-c", str(self.deb)).stdout.splitlines()
        packaged = set()
        for line in listing:
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not perms.startswith("d"):
                packaged.add(path.removeprefix("."))
            self.assertIn(perms, ("drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x"), line)
        stage = Path(self.tmp.name, "stage")
        p = run(CMAKE, "--install", BUILD, "--prefix", str(stage / "usr"))
        self.assertEqual(p.returncode, 0, p.stderr)
        installed = {"/" + str(f.relative_to(stage)) for f in stage.rglob("*") if not f.is_dir()}
        self.assertEqual(packaged, installed)
        for needed in ["/usr/bin/vorlane", "/usr/bin/vorlane-scan", "/usr/share/man/man1/vorlane-scan.1.gz",
                       "/usr/share/man/man1/vorlane.1.gz", "/usr/share/doc/vorlane/copyright",
                       "/usr/share/doc/vorlane/changelog.Debian.gz",
                       "/usr/share/bash-completion/completions/vorlane-scan"]:
            self.assertIn(needed, packaged)

    def test_two_clones_give_the_same_package(self):
        # Built from two clean clones in folders of different lengths, with
        # every time stamp taken from the last commit, as the quick start does.
        if run("git", "-C", SOURCE, "rev-parse", "HEAD").returncode != 0:
            self.skipTest("the sources are not a git checkout")
        epoch = run("git", "-C", SOURCE, "log", "-1", "--format=%ct").stdout.strip()
        env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
        jobs = str(len(os.sched_getaffinity(0)))

        def package(folder, umask):
            """The .deb built in a clean clone in `folder`, or why it was not."""
            clone = Path(self.tmp.name, folder)
            p = run("git", "clone", "-q", SOURCE, str(clone))
            if p.returncode != 0:
                return None, p.stderr
            build = clone / "build"
            for argv in ([CMAKE, "-S", str(clone), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                          "-DVORLANE_BUILD_TESTS=OFF", "-DVORLANE_BUILD_BENCH=OFF"],
                         [CMAKE, "--build", str(build), "-j", jobs],
                         [CPACK, "--config", str(build / "CPackConfig.cmake"), "-B", str(build / "out")]):
                p = run("sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *argv, env=env)
                if p.returncode != 0:
                    return None, p.stdout[-2000:] + p.stderr[-2000:]
            return next((build / "out").glob("*.deb")).read_bytes(), ""

        # Side by side, each in its own clone; the second under a umask
        # that keeps everything private, as some users set it: the package
        # must not follow it.
        with concurrent.futures.ThreadPoolExecutor(2) as builds:
            made = list(builds.map(package, ["one", "a-much-longer-second-folder"], [0o022, 0o077]))
        for deb, why in made:
            self.assertIsNotNone(deb, why)
        self.assertEqual(made[0][0], made[1][0], "the two packages differ")

    def test_hardened_as_debian_builds(self):
        # Not control-flow protection: Debian 12's own crt1.o carries no CET
        # note, so no program linked there can (/usr/bin/ls included).
        if not shutil.which("hardening-check"):
            self.skipTest("hardening-check (devscripts) is not installed")
        root = Path(self.tmp.name, "hardened")
        self.assertEqual(run("dpkg-deb", "-x", str(self.deb), str(root)).returncode, 0)
        p = run("hardening-check", "--nocfprotection", str(root / "usr/bin/vorlane"), str(root / "usr/bin/vorlane-scan"))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_nothing_installed_holds_the_pattern(self):
        # Vorlane must never flag its own files, manual pages included, nor
        # the package's description that dpkg keeps.
        root = Path(self.tmp.name, "installed")
        self.assertEqual(run("dpkg-deb", "-x", str(self.deb), str(root)).returncode, 0)
        tool = str(Path(BUILD, "cli", "vorlane-scan"))
        p = run(tool, "--json", "-r", str(root))
        self.assertEqual(p.returncode, 0, p.stdout)
        results = [line for line in p.stdout.splitlines() if '"type":"result"' in line]
        self.assertGreater(len(results), 10)
        self.assertTrue(all('"verdict":"safe"' in line for line in results), p.stdout)
        info = subprocess.run(["dpkg-deb", "-I", str(self.deb)], capture_output=True, check=True).stdout
        p = subprocess.run([tool, "-"], input=info, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stdout)

    def test_offered_in_open_with_but_never_the_default_over_a_handler(self):
        # GLib's own answer, as GNOME, Xfce and the other GTK desktops get
        # it, from the package's files and a handler of each type that sorts
        # after Vorlane by name and comes in a later folder: only the type
        # hierarchy can rank it first.
        tools = [shutil.which(t) for t in ("gio", "update-desktop-database", "update-mime-database")]
        if not all(tools):
            self.skipTest("gio, update-desktop-database or update-mime-database is not installed")
        root = Path(self.tmp.name, "desktop")
        self.assertEqual(run("dpkg-deb", "-x", str(self.deb), str(root)).returncode, 0)
        share = root / "usr/share"
        self.assertEqual(run("update-mime-database", str(share / "mime")).returncode, 0)
        self.assertEqual(run("update-desktop-database", str(share / "applications")).returncode, 0)
        types = ["application/zip", "application/x-7z-compressed", "application/gzip", "application/x-cd-image",
                 "application/x-ms-dos-executable", "application/octet-stream"]
        others = Path(self.tmp.name, "others/applications")
        others.mkdir(parents=True)
        for i, kind in enumerate(types):
            (others / f"org.example.Handler{i}.desktop").write_text(
                f"[Desktop Entry]\nType=Application\nName=Handler {i}\nExec=true %f\nMimeType={kind};\n")
        self.assertEqual(run("update-desktop-database", str(others)).returncode, 0)
        empty = Path(self.tmp.name, "empty")
        empty.mkdir()

        def gio_mime(kind, data_dirs):
            env = dict(os.environ, LC_ALL="C.UTF-8", XDG_DATA_DIRS=":".join(map(str, data_dirs)),
                       XDG_DATA_HOME=str(empty), XDG_CONFIG_HOME=str(empty), XDG_CONFIG_DIRS=str(empty),
                       PATH=f"{root / 'usr/bin'}:{os.environ['PATH']}")
            out = run("gio", "mime", kind, env=env).stdout
            default = re.search(r"^Default application for .*: (\S+)$", out, re.M)
            registered = re.search(r"^Registered applications:\n((?:\t.*\n)*)", out, re.M)
            return (default.group(1) if default else None,
                    set(registered.group(1).split()) if registered else set())

        for i, kind in enumerate(types):
            with self.subTest(kind):
                default, offered = gio_mime(kind, [share, others.parent])
                self.assertEqual(default, f"org.example.Handler{i}.desktop")
                self.assertIn("net.quennet.Vorlane.desktop", offered)
                # Alone, it is what there is.
                self.assertEqual(gio_mime(kind, [share]), ("net.quennet.Vorlane.desktop", {"net.quennet.Vorlane.desktop"}))

    def test_unpacked_scanner_works(self):
        root = Path(self.tmp.name, "root")
        self.assertEqual(run("dpkg-deb", "-x", str(self.deb), str(root)).returncode, 0)
        tool = str(root / "usr/bin/vorlane-scan")
        self.assertEqual(run(tool, "--version").stdout, f"vorlane-scan {VERSION}\n")
        bad = Path(self.tmp.name, "bad.bin")
        bad.write_bytes(b"..flash0:/")
        p = run(tool, str(bad))
        self.assertEqual((p.returncode, p.stdout), (1, f"{bad}: FLASH ACCESS DETECTED! (offset 2)\n"))


class QuickStart(unittest.TestCase):
    def test_without_sudo_it_says_what_to_run_instead(self):
        # As a user without sudo on a fresh system: every package missing,
        # no sudo on the PATH. One line says what to do, and nothing runs.
        with tempfile.TemporaryDirectory() as d:
            stubs = Path(d)
            for tool in ("dirname", "nproc", "grep"):
                os.symlink(shutil.which(tool), stubs / tool)
            (stubs / "id").write_text("#!/bin/sh\necho 1000\n")
            (stubs / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
            (stubs / "apt-get").write_text("#!/bin/sh\necho apt-get ran >&2\nexit 1\n")
            for stub in ("id", "dpkg-query", "apt-get"):
                (stubs / stub).chmod(0o755)
            for what in ("run", "package"):
                with self.subTest(what):
                    p = run(shutil.which("bash"), str(Path(SOURCE, "scripts", "quickstart")), what,
                            env={"PATH": str(stubs), "HOME": d})
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertEqual(p.stdout, "")
                    lines = p.stderr.splitlines()
                    self.assertEqual(len(lines), 1, p.stderr)
                    self.assertTrue(lines[0].endswith("run this as root, or install sudo"), p.stderr)
                    if what == "package":  # CPack's Debian generator needs the file utility
                        self.assertRegex(lines[0], r" file( |;)")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    CPACK = sys.argv.pop(1)
    CMAKE = sys.argv.pop(1)
    VERSION = sys.argv.pop(1)
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
