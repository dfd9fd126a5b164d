"""Checks of what the build produced, read with the toolchain's own nm and objdump.

Usage: binary_test.py --nm NM --library LIB [--objdump OBJDUMP --exe EXE]
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.symbols = output(ARGS.nm, ARGS.library)

    def test_init_is_a_plain_unmangled_symbol(self):
        self.assertIn("Init", re.findall(r"^[0-9a-fA-F]+ T (\S+)$", self.symbols, re.M))

    def test_needs_nothing_of_the_cxx_run_time(self):
        """A C host links the library with the C driver, which brings no C++ run time."""
        defined = set(re.findall(r"^[0-9a-fA-F]+ [A-Za-z] (\S+)$", self.symbols, re.M))
        needed = {re.sub(r"^__imp_", "", name)
                  for name in re.findall(r"^\s+U (\S+)$", self.symbols, re.M)} - defined
        cxx_run_time = re.compile(r"_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast")
        self.assertEqual(sorted(name for name in needed if cxx_run_time.match(name)), [])


class WindowsImageTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.exe:
            self.skipTest("only a Windows executable carries a manifest and export directory")
        self.headers = output(ARGS.objdump, "-p", ARGS.exe)

    def test_has_no_export_directory(self):
        self.assertRegex(self.headers, r"Entry 0 0+ 0+ Export Directory")
        self.assertNotIn("The Export Tables", self.headers)

    def test_embeds_the_manifest_asking_for_the_invokers_level_without_ui_access(self):
        # One RT_MANIFEST (type 24) resource with the process manifest's ID, 1.
        self.assertRegex(self.headers, r"Entry: ID: 0x0*18, .*\n.*\n.*Entry: ID: 0x0*1,")
        with open(ARGS.exe, "rb") as image:
            contents = image.read()
        self.assertRegex(
            contents, rb'<requestedExecutionLevel\s+level="asInvoker"\s+uiAccess="false"\s*/>')


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--objdump")
    parser.add_argument("--exe")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
