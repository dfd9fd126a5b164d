# SPDX-License-Identifier: MIT
"""The first run of hello under Wine on a machine that has never run Wine: cmake/wine-run in a
Wine prefix that does not exist yet. Booting a new prefix makes Wine write lines of its own
(the configuration directory created, updated) to the standard error of whatever boots it;
the runner boots it quietly before the program, so the program's streams hold its bytes alone.
Two programs start at the same moment, as the first tests of a suite do, and one comes after.

Usage: wine_first_run_test.py --hello PATH --runner PATH
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

EXPECTED = (b"Hello, world!\r\n" * 2, b"something", 0)


class FirstRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wine-first-run-")
        # The prefix's folder itself is left for the runner to make.
        self.env = {**os.environ, "WINEPREFIX": os.path.join(self.folder, "prefix")}

    def tearDown(self):
        # The runner keeps the prefix's server for good; this prefix's goes with the test.
        subprocess.run([ARGS.runner, "--stop-server"], env=self.env, stdin=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_hello(self, _=None):
        result = subprocess.run([ARGS.runner, ARGS.hello], env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        return result.stdout, result.stderr, result.returncode

    def test_a_new_prefix_is_booted_without_a_word_in_the_programs_streams(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = list(pool.map(self.run_hello, range(2)))
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "prefix", "drive_c")))
        for outcome in first + [self.run_hello()]:
            self.assertEqual(outcome, EXPECTED)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--hello", required=True)
    parser.add_argument("--runner", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
