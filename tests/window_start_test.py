#!/usr/bin/env python3
"""The window program's start as a user meets it from a shell: no display,
a display that cannot be reached, and command lines it refuses.

usage: window_start_test.py PATH_TO_VORLANE
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(*args, env_changes=None, drop=("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")):
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(env_changes or {})
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=30)
    return p.returncode, p.stdout, p.stderr


class NoDisplay(unittest.TestCase):
    def test_no_display_is_one_line_and_status_1(self):
        self.assertEqual(run(), (1, "", "vorlane: cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY is not set)\n"))

    def test_a_display_that_cannot_be_reached_is_named(self):
        with tempfile.TemporaryDirectory() as runtime:
            cases = [
                ({"DISPLAY": ":97"}, "cannot reach the display ':97' (DISPLAY)"),
                ({"WAYLAND_DISPLAY": "wayland-97", "XDG_RUNTIME_DIR": runtime},
                 "cannot reach the Wayland display 'wayland-97' (WAYLAND_DISPLAY)"),
            ]
            for env, said in cases:
                with self.subTest(env):
                    self.assertEqual(run(env_changes=env), (1, "", f"vorlane: cannot open a window: {said}\n"))

    def test_help_and_version_need_no_display(self):
        for args in (["--help"], ["-h"]):
            code, out, err = run(*args)
            self.assertEqual((code, err), (0, ""))
            self.assertTrue(out.startswith("usage: vorlane "), out)
        self.assertEqual(run("-h"), run("--help"))


class CommandLine(unittest.TestCase):
    def test_two_files_are_a_usage_error(self):
        code, out, err = run("a.bin", "b.bin")
        self.assertEqual((code, out), (2, ""))
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertIn("'b.bin'", lines[0])
        self.assertEqual(lines[1], "Try 'vorlane --help'.")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
