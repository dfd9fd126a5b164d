# SPDX-License-Identifier: MIT
"""hello under an emulator that gives the program pages of a chosen size (qemu-user's -p,
which Debian 12's qemu 7.2 honours and later ones do not): on every page size up to the
architecture's largest, the component asks for MADV_WIPEONFORK on exactly its state's pages,
whole pages at their alignment, and hello's bytes are exact. (qemu 7.2 gives no page larger
than 64 KiB, and qemu-i386 none but 4 KiB, so the fallback where the page is larger than the
state is the unit test's, IsWholePagesTest.) The call is read from the
emulator's -strace log; whether the wipe then happens is for an emulator that makes it (qemu
10.0: the suite's _Fork tests).

Usage: page_size_test.py --qemu QEMU --largest-page BYTES --hello PATH [--hello PATH...]
                         [--sysroot DIR] [--readelf READELF]

Each --hello is a build of hello (one per link mode); the first must be the fully static one,
whose state lies at its link-time address, read from its symbol table with readelf.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None
MADV_WIPEONFORK = 18
GREETING = b"Hello, world!\n" * 2
STATE_SYMBOL = "export_component::(anonymous namespace)::here"


def run_with_pages(hello, page_size):
    """Runs hello with pages of page_size; returns the result and the madvise calls that the
    emulator logged, as (address, length, advice)."""
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "strace")
        command = [ARGS.qemu, "-p", str(page_size), "-D", log, "-strace"]
        if ARGS.sysroot:
            command += ["-L", ARGS.sysroot]
        result = subprocess.run([*command, hello], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        with open(log, errors="replace") as file:
            calls = re.findall(r"\bmadvise\((0x[0-9a-f]+),(\d+),(\w+)\)", file.read())
    # qemu names the advice it knows, and gives the number of any other.
    return result, [(int(address, 16), int(length),
                     MADV_WIPEONFORK if advice == "MADV_WIPEONFORK" else int(advice, 0)
                     if advice.isdigit() else advice)
                    for address, length, advice in calls]


def state_of(hello):
    """The address and size of the component's state in a program that is loaded where it
    was linked."""
    listing = subprocess.run([ARGS.readelf, "-sW", "-C", hello], check=True,
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[7] == STATE_SYMBOL:
            return int(fields[1], 16), int(fields[2], 0)
    raise AssertionError(f"no {STATE_SYMBOL} in {hello}")


def page_sizes():
    """The page sizes that Linux kernels of the architecture run with: 4 KiB, and 16 and 64
    KiB up to its largest."""
    return [size for size in (4096, 16384, 65536) if size <= ARGS.largest_page]


class PageSizeTest(unittest.TestCase):
    def assert_exact(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, GREETING, b"something"))

    def test_the_wipe_is_asked_for_the_states_own_pages_on_every_page_size(self):
        address, size = state_of(ARGS.hello[0])
        self.assertEqual(size, ARGS.largest_page, "the state is as large as the largest page")
        self.assertEqual(address % ARGS.largest_page, 0, "the state starts the largest page")
        for page_size in page_sizes():
            with self.subTest(page_size=page_size):
                result, calls = run_with_pages(ARGS.hello[0], page_size)
                self.assert_exact(result)
                wipes = [c for c in calls if c[2] == MADV_WIPEONFORK]
                self.assertEqual([(length, advice) for _, length, advice in wipes],
                                 [(size, MADV_WIPEONFORK)])
                # The program is position-independent: the state is where it was linked, moved
                # by where the program was loaded, which keeps its alignment.
                bias = wipes[0][0] - address
                self.assertEqual(bias % ARGS.largest_page, 0, hex(wipes[0][0]))

    def test_every_link_mode_asks_for_whole_pages_at_the_pages_alignment(self):
        for hello in ARGS.hello:
            for page_size in page_sizes():
                with self.subTest(hello=os.path.basename(hello), page_size=page_size):
                    result, calls = run_with_pages(hello, page_size)
                    self.assert_exact(result)
                    wipes = [c for c in calls if c[2] == MADV_WIPEONFORK]
                    self.assertEqual(len(wipes), 1, calls)
                    address, length, _ = wipes[0]
                    self.assertEqual(address % page_size, 0, hex(address))
                    self.assertEqual(length, ARGS.largest_page)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--largest-page", type=int, required=True)
    parser.add_argument("--hello", action="append", required=True)
    parser.add_argument("--sysroot")
    parser.add_argument("--readelf", default="readelf")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
