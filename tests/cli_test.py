#!/usr/bin/env python3
"""vorlane-scan as scripts use it: lines, exit status, -r, options.

usage: cli_test.py PATH_TO_VORLANE_SCAN
"""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = None
SAFE = "No Suspicious Code Detected: File is Safe."


def run(*args, cwd=None):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Fixture(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        self._dir.cleanup()

    def write(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)


class Lines(Fixture):
    def test_mixed_files_in_order_given(self):
        clean = self.write("clean.bin", b"hello world")
        bad = self.write("bad file.bin", b"0123flash\x00:/")
        missing = str(self.dir / "missing.bin")
        code, out, err = run(clean, bad, missing, str(self.dir), clean)
        self.assertEqual(out.splitlines(), [
            f"{clean}: {SAFE}",
            f"{bad}: FLASH ACCESS DETECTED! (offset 4)",
            f"{missing}: Scan Failed: File Not Found.",
            f"{self.dir}: Scan Failed: Not a File.",
            f"{clean}: {SAFE}",
        ])
        self.assertEqual(code, 1)
        self.assertEqual(err, "")
        self.assertFalse(os.path.exists(missing))

    def test_exit_status(self):
        clean = self.write("clean.bin", b"x")
        bad = self.write("bad.bin", b"flash1:/")
        missing = str(self.dir / "missing")
        for files, want in [([clean], 0), ([clean, missing], 2), ([missing, bad], 1), ([bad, clean], 1)]:
            with self.subTest(files=files):
                self.assertEqual(run(*files)[0], want)

    def test_name_printed_as_given(self):
        self.write("rel.bin", b"abc")
        code, out, _ = run("./rel.bin", cwd=self.dir)
        self.assertEqual((code, out), (0, f"./rel.bin: {SAFE}\n"))

    def test_many_files_keep_their_order(self):
        names = []
        for i in range(200):
            names.append(self.write(f"f{i:03}", b"flash0:/" if i % 7 == 3 else b"clean" * i))
        code, out, _ = run(*names)
        want = [f"{n}: FLASH ACCESS DETECTED! (offset 0)" if i % 7 == 3 else f"{n}: {SAFE}"
                for i, n in enumerate(names)]
        self.assertEqual(out.splitlines(), want)
        self.assertEqual(code, 1)


class Recursive(Fixture):
    def test_walks_sorted_and_skips_links_inside_folders(self):
        self.write("tree/b.bin", b"clean")
        self.write("tree/a/inner/deep.bin", b"..flash9:/")
        self.write("tree/a/z.bin", b"")
        self.write("outside/secret.bin", b"flash0:/")
        os.symlink(self.dir / "outside", self.dir / "tree" / "link-to-folder")
        os.symlink(self.dir / "outside" / "secret.bin", self.dir / "tree" / "link-to-file")
        code, out, _ = run("-r", "tree", cwd=self.dir)
        self.assertEqual(out.splitlines(), [
            "tree/a/inner/deep.bin: FLASH ACCESS DETECTED! (offset 2)",
            f"tree/a/z.bin: {SAFE}",
            f"tree/b.bin: {SAFE}",
        ])
        self.assertEqual(code, 1)

    def test_unreadable_folder_gets_its_line_and_the_walk_goes_on(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every folder, so access cannot be denied")
        self.write("tree/closed/x.bin", b"flash0:/")
        self.write("tree/open.bin", b"fine")
        os.chmod(self.dir / "tree" / "closed", 0)
        code, out, _ = run("-r", "tree", cwd=self.dir)
        self.assertEqual(out.splitlines(), [
            "tree/closed: Scan Failed: Access Denied.",
            f"tree/open.bin: {SAFE}",
        ])
        self.assertEqual(code, 2)

    def test_folder_without_r_is_not_a_file(self):
        self.write("tree/x.bin", b"flash0:/")
        self.assertEqual(run("tree", cwd=self.dir)[:2], (2, "tree: Scan Failed: Not a File.\n"))


class Options(unittest.TestCase):
    def test_usage_errors(self):
        for args in [[], ["-r"], ["-x", "file"], ["--recursive", "file"]]:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("usage: vorlane-scan", err)

    def test_double_dash_ends_options(self):
        with tempfile.TemporaryDirectory() as d:
            Path(d, "-r").write_bytes(b"flash0:/")
            Path(d, "--help").write_bytes(b"clean")
            code, out, _ = run("--", "-r", "--help", cwd=d)
            self.assertEqual(out.splitlines(), ["-r: FLASH ACCESS DETECTED! (offset 0)", f"--help: {SAFE}"])
            self.assertEqual(code, 1)

    def test_help_and_version(self):
        code, out, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("usage: vorlane-scan [-r] [--] FILE..."))
        self.assertEqual(run("--version")[:2], (0, "vorlane-scan 1.00\n"))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
