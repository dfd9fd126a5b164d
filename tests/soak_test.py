"""Runs the real hello many times, several at once to load the machine; every run must give
exactly its normal bytes and exit 0.

Usage: soak_test.py --hello PATH [--windows] [--runs N] [--parallel N] [--emulator CMD...]
"""

import argparse
import concurrent.futures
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

    bad = [(i, o) for i, o in enumerate(outcomes) if o != expected]
    print(f"{args.runs} runs, {args.parallel} at once, {seconds:.1f} s, {len(bad)} wrong")
    for i, outcome in bad[:5]:
        print(f"run {i}: {outcome!r}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
