# SPDX-License-Identifier: MIT
"""Windows, under Wine: a host that holds a lock of its own while it makes the first Init, from
its own start-up routine, while another of its threads loads a DLL whose DllMain takes that same
lock (dll_lock_host.cpp, plugins/lock_dll.c). The loading thread holds the loader lock and waits
for the host's lock; the call must not wait for anything that needs the loader lock. Every run
returns, whenever the load begins: before the call, with it, or right after it. And the same
with the DLL loaded before the host starts, imported by it (plugins/registry_dll.c): its DllMain
makes every thread that begins, the initialisation thread among them, wait under the loader lock
for the lock that the call holds.

Usage: dll_lock_test.py --host PATH --dll PATH --registry-host PATH [--runs N]
                        [--emulator CMD...]
"""

import argparse
import collections
import concurrent.futures
import re
import subprocess
import sys
import unittest

ARGS = None
PARALLEL = 4
# Far more than a run takes under Wine on a busy machine: a run that has not ended by then is
# deadlocked.
SECONDS = 20
# Wine's own line, not the program's, when ExitProcess ends a thread that was still being set up:
# the thread finds the server's socket already closed by the exiting one. The initialisation
# thread, once a caller has initialised in its place, may still be one.
WINE_CLIENT_ERROR = re.compile(rb"wine client error:[0-9a-f]+: [^\n]*\n?\Z")


def native_path(path):
    """The path as the host takes it: on the drive that Wine maps the Unix root to."""
    return "Z:" + path.replace("/", "\\")


def command(mode):
    if mode == "imported":
        return [*ARGS.emulator, ARGS.registry_host]
    return [*ARGS.emulator, ARGS.host, mode, native_path(ARGS.dll)]


def run_host(mode):
    try:
        result = subprocess.run(command(mode), capture_output=True, stdin=subprocess.DEVNULL,
                                timeout=SECONDS)
    except subprocess.TimeoutExpired:
        return ("hung", b"", b"")
    return (f"exit {result.returncode}", result.stdout, WINE_CLIENT_ERROR.sub(b"", result.stderr))


class DllMainTakesTheHostsLockTest(unittest.TestCase):
    def test_every_run_returns_whenever_the_load_begins(self):
        # The runs of every mode share one pool, so that hung runs, each holding a worker for its
        # whole time-out, overlap; the outcomes are counted per mode.
        modes = {"before": "before the call", "together": "with the call",
                 "after": "right after the call", "imported": "before the host started"}
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            runs = {mode: [pool.submit(run_host, mode) for _ in range(ARGS.runs)]
                    for mode in modes}
            seen = {mode: collections.Counter(run.result() for run in runs[mode])
                    for mode in modes}
        expected = ("exit 0", b"", b"something" * 2)
        for mode in modes:
            with self.subTest(mode):
                self.assertEqual(dict(seen[mode]), {expected: ARGS.runs},
                                 f"the load begun {modes[mode]}, {ARGS.runs} runs")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--registry-host", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
