#!/usr/bin/env python3
"""The manual pages and the bash completion, checked against the program.

usage: docs_test.py SOURCE_DIR PATH_TO_VORLANE_SCAN [PATH_TO_VORLANE]
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = None
TOOL = None
WINDOW = None


def no_display():
    """The environment of a shell with no window system at all."""
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = ""
    return env


def help_options(program=None):
    out = subprocess.run([program or TOOL, "--help"], capture_output=True, text=True, check=True,
                         env=no_display()).stdout
    options = set()
    for line in out.splitlines():
        m = re.match(r"^\s+(-.*?)(\s{2,}|$)", line)
        if m:
            options.update(re.findall(r"(?<![\w-])--?[A-Za-z0-9][\w-]*", m.group(1)))
    return options


def man_options(page):
    text = Path(SOURCE, "man", page).read_text()
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.S | re.M).group(1)
    options = set()
    lines = section.splitlines()
    for i, line in enumerate(lines):
        if line == ".TP" and i + 1 < len(lines):
            term = lines[i + 1].replace("\\-", "-")
            options.update(re.findall(r"(?<![\w-])--?[A-Za-z0-9][\w-]*", term))
    return options


class ManualPages(unittest.TestCase):
    def test_render_without_warnings(self):
        for page in ["vorlane.1", "vorlane-scan.1"]:
            with self.subTest(page):
                p = subprocess.run(["groff", "-man", "-t", "-Tutf8", "-ww", "-z", os.path.join(SOURCE, "man", page)],
                                   capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_options_match_help(self):
        options = help_options()
        self.assertIn("-r", options)
        self.assertEqual(man_options("vorlane-scan.1"), options)
        if WINDOW:
            self.assertEqual(man_options("vorlane.1"), help_options(WINDOW))

    def test_version_is_the_programs(self):
        # Read straight from the sources, as man -l shows them unbuilt.
        version = subprocess.run([TOOL, "--version"], capture_output=True, text=True, check=True).stdout.split()[1]
        for page in ["vorlane.1", "vorlane-scan.1"]:
            with self.subTest(page):
                th = next(line for line in Path(SOURCE, "man", page).read_text().splitlines() if line.startswith(".TH"))
                self.assertEqual(shlex.split(th)[4], f"Vorlane {version}")

    def test_every_paragraph_of_options_belongs_to_an_option(self):
        # A paragraph between two options reads as the start of the next.
        text = Path(SOURCE, "man", "vorlane-scan.1").read_text()
        section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.S | re.M).group(1)
        first = section.index(".TP\n")
        self.assertNotRegex(section[first:], r"(?m)^\.(PP|P|LP)$")

    def test_python_example_prints_the_names(self):
        text = Path(SOURCE, "man", "vorlane-scan.1").read_text()
        code = re.search(r"python3 \\-c \\\(aq\n(.*?)\\\(aq\n", text, re.S).group(1)
        code = code.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
        with tempfile.TemporaryDirectory() as d:
            names = [b"clean.bin", b"bad one.bin", b"latin-\xe9.bin", b"two\nlines.bin"]
            for i, name in enumerate(names):
                Path(os.fsdecode(os.path.join(d.encode(), name))).write_bytes(b"flash0\x3a/" if i else b"clean")
            scan = subprocess.run([TOOL, "--json", "-r", "."], capture_output=True, cwd=d)
            p = subprocess.run([sys.executable, "-c", code], input=scan.stdout, capture_output=True)
            self.assertEqual(p.stderr, b"")
            self.assertEqual(p.stdout, b"".join(b"./" + n + b"\n" for n in sorted(names[1:])))

    def test_output_formats_are_documented(self):
        text = Path(SOURCE, "man", "vorlane-scan.1").read_text().replace("\\-", "-")
        for needed in ["FLASH ACCESS DETECTED! (offset", "No Suspicious Code Detected: File is Safe.",
                       "Scan Failed: ", "Out of Memory.", "-print0 | xargs -0", ".SH \"EXIT STATUS\""]:
            self.assertIn(needed, text)


    def test_every_failure_reason_is_listed(self):
        # The reasons the program gives, from the one place that words them.
        code = Path(SOURCE, "scan", "scan_file.cpp").read_text()
        body = re.search(r"failureReason\(ScanFailure failure\) \{(.*?)\n\}", code, re.S).group(1)
        reasons = re.findall(r'return "([^"]+)";', body)
        self.assertIn("No Space Left.", reasons)
        text = Path(SOURCE, "man", "vorlane-scan.1").read_text()
        listed = re.search(r"is one of these, each with its full stop:\n\.RS\n\.nf\n(.*?)\n\.fi", text, re.S).group(1)
        self.assertEqual(listed.splitlines(), reasons)


class WindowProgram(unittest.TestCase):
    def test_help_version_and_usage_errors_need_no_display(self):
        if not WINDOW:
            self.skipTest("the window program is not built")
        def run(*args):
            p = subprocess.run([WINDOW, *args], capture_output=True, text=True, env=no_display(), timeout=30)
            return p.returncode, p.stdout, p.stderr
        code, out, err = run("--help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("usage: vorlane [--] [FILE]"), out)
        code, out, err = run("--version")
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^vorlane \d+\.\d+\.\d+\n$")
        self.assertEqual(run("--bogus"), (2, "", "vorlane: unknown option '--bogus'\nTry 'vorlane --help'.\n"))


class Completion(unittest.TestCase):
    def complete(self, words, cwd=None, framework=True):
        """What bash, with the bash-completion helpers or without them,
        offers for the last word; one entry a line."""
        script = os.path.join(SOURCE, "resources", "vorlane-scan.bash")
        line = " ".join(shlex.quote(w) if w else "" for w in words)
        command = (("source /usr/share/bash-completion/bash_completion; " if framework else "")
                   + f"source {shlex.quote(script)}; "
                   f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
                   f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}; "
                   "_vorlane_scan vorlane-scan; printf '%s\\n' \"${COMPREPLY[@]}\"")
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", command], capture_output=True, text=True, cwd=cwd)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        return set(filter(None, p.stdout.splitlines()))

    def test_syntax(self):
        p = subprocess.run(["bash", "-n", os.path.join(SOURCE, "resources", "vorlane-scan.bash")],
                           capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_options_then_files(self):
        self.assertEqual(self.complete(["vorlane-scan", "-"]), help_options() | {"--"})
        self.assertEqual(self.complete(["vorlane-scan", "--nu"]), {"--null"})
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "abd"))
            open(os.path.join(d, "abc.bin"), "w").close()
            open(os.path.join(d, "-odd"), "w").close()
            self.assertEqual(self.complete(["vorlane-scan", "-r", "ab"], cwd=d), {"abc.bin", "abd"})
            self.assertEqual(self.complete(["vorlane-scan", "--", "-o"], cwd=d), {"-odd"})

    def test_names_with_spaces_complete_whole(self):
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "my file ü.bin"), "w").close()
            open(os.path.join(d, "my other.bin"), "w").close()
            for framework in (True, False):
                with self.subTest(framework=framework):
                    self.assertEqual(self.complete(["vorlane-scan", "my"], cwd=d, framework=framework),
                                     {"my file ü.bin", "my other.bin"})
                    self.assertEqual(self.complete(["vorlane-scan", "--max-memory", ""], cwd=d, framework=framework),
                                     set())
                    self.assertEqual(self.complete(["vorlane-scan", "--exclude", ""], cwd=d, framework=framework),
                                     set())
                    # The list of --files-from is a file.
                    self.assertEqual(self.complete(["vorlane-scan", "--files-from", "my"], cwd=d,
                                                   framework=framework), {"my file ü.bin", "my other.bin"})

    def test_without_the_framework(self):
        # Sourced on its own, as from ~/.bashrc on a system without the
        # bash-completion package: options and names, and no error.
        self.assertEqual(self.complete(["vorlane-scan", "-"], framework=False), help_options() | {"--"})
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "abc.bin"), "w").close()
            os.mkdir(os.path.join(d, "abd"))
            self.assertEqual(self.complete(["vorlane-scan", "-r", "ab"], cwd=d, framework=False), {"abc.bin", "abd"})
            self.assertEqual(self.complete(["vorlane-scan", "--", "-"], cwd=d, framework=False), set())


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    TOOL = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        WINDOW = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
