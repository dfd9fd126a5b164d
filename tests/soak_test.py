# SPDX-License-Identifier: MIT
"""Runs the real hello many times, several at once to load the machine; every run must give
exactly its normal bytes and exit 0.

Under Wine (--windows with an emulator) a few runs in a thousand may instead end by SIGKILL or
SIGSEGV after their exact bytes: Wine's exit ends the initialisation thread with a signal
while that thread is ending itself, and glibc's teardown of the Linux process then dies or
waits for a lock the thread took with it, until the Wine server kills the process. The
program is done by then; Windows code that crashed would end with an exception's exit code,
not a Linux signal. Or a run may end with exit 0 and its exact bytes followed, on standard
error, by Wine's own line "wine client error:...", not the program's: exit ended a thread that
Wine was still setting up, which the initialisation thread can be once main has initialised in
its place. Such runs are listed and allowed up to one run in a hundred; anything else fails.

Usage: soak_test.py --hello PATH [--windows] [--runs N] [--parallel N] [--emulator CMD...]
"""

import argparse
import concurrent.futures
import re
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hello", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--emulator", nargs="*", default=[])
    args = parser.parse_args()

    eol = b"\r\n" if args.windows else b"\n"
    expected = (b"Hello, world!" + eol) * 2, b"something", 0
    command = [*args.emulator, args.hello]

    def run(_):
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=30)
        except subprocess.TimeoutExpired:
            return "timed out"
        return (result.stdout, result.stderr, result.returncode)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        outcomes = list(pool.map(run, range(args.runs)))
    seconds = time.monotonic() - started

    wine_line = re.compile(rb"something(wine client error:[0-9a-f]+: [^\n]*\n?)\Z")

    def ended_by_wine_exit(outcome):
        if not (args.windows and args.emulator) or outcome == "timed out":
            return False
        stdout, stderr, status = outcome
        return stdout == expected[0] and (
            (stderr == expected[1] and status in (-signal.SIGKILL, -signal.SIGSEGV)) or
            (wine_line.match(stderr) is not None and status == 0))

    ended_by_wine = [i for i, o in enumerate(outcomes) if ended_by_wine_exit(o)]
    bad = [(i, o) for i, o in enumerate(outcomes) if o != expected and not ended_by_wine_exit(o)]
    print(f"{args.runs} runs, {args.parallel} at once, {seconds:.1f} s, {len(bad)} wrong, "
          f"{len(ended_by_wine)} ended by Wine after their bytes {ended_by_wine}")
    for i, outcome in bad[:5]:
        print(f"run {i}: {outcome!r}")
    return 1 if bad or len(ended_by_wine) > args.runs // 100 else 0


if __name__ == "__main__":
    sys.exit(main())
