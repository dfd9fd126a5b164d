# SPDX-License-Identifier: MIT
"""Runs the Init benchmark (Google Benchmark) in rounds and prints, thread count by thread count,
each case's median time per call and its ratios to the raw write and to the guarded write, the
median [quartiles] of the per-round ratios. A round is one run of the benchmark program that
takes every case once, in an order shuffled afresh each round, so that a slow spell of the
machine falls on all of them alike.

Usage: init_report.py INIT_BENCHMARK [--rounds N] [--min-time SECONDS]
"""

import argparse
import collections
import json
import re
import statistics
import subprocess
import sys

from spread import ratio_with_spread

CASES = ["InitWhenReady", "GuardedRawWrite", "RawWrite"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("benchmark")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per case a round")
    args = parser.parse_args()

    times = collections.defaultdict(list)  # (case, threads) -> real time per call, per round
    for _ in range(args.rounds):
        report = subprocess.run(
            [args.benchmark, "--benchmark_enable_random_interleaving=true",
             f"--benchmark_min_time={args.min_time}", "--benchmark_format=json"],
            check=True, capture_output=True, text=True).stdout
        for entry in json.loads(report)["benchmarks"]:
            name, threads = re.match(r"(\w+)/.*threads:(\d+)", entry["run_name"]).groups()
            times[(name, int(threads))].append(entry["real_time"])

    def ratios(case, floor):
        return [a / b for a, b in zip(times[case], times[floor])]

    print(f"{'case':<16}{'threads':>8}{'median':>11}{'/ raw write':>22}{'/ guarded write':>22}")
    for (name, threads) in sorted(times, key=lambda key: (key[1], CASES.index(key[0]))):
        print(f"{name:<16}{threads:>8}{statistics.median(times[(name, threads)]):>8.0f} ns"
              f"{ratio_with_spread(ratios((name, threads), ('RawWrite', threads))):>22}"
              f"{ratio_with_spread(ratios((name, threads), ('GuardedRawWrite', threads))):>22}")
    print(f"median [quartiles] of {args.rounds} rounds, each case for {args.min_time} s a round")
    return 0


if __name__ == "__main__":
    sys.exit(main())
