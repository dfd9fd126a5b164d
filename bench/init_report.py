# SPDX-License-Identifier: MIT
"""Runs the Init benchmark and prints each case's median time with its ratios to the raw
write and to the guarded raw write, thread count by thread count.

Usage: init_report.py INIT_BENCHMARK [--repetitions N]
"""

import argparse
import json
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("benchmark")
    parser.add_argument("--repetitions", type=int, default=9)
    args = parser.parse_args()
    report = subprocess.run(
        # Repetitions of the cases interleaved at random, so that a slow spell of the machine
        # falls on all of them alike.
        [args.benchmark, f"--benchmark_repetitions={args.repetitions}",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout

    medians = {}
    for entry in json.loads(report)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            name, threads = re.match(r"(\w+)/.*threads:(\d+)", entry["run_name"]).groups()
            medians[(name, int(threads))] = entry["real_time"]

    print(f"{'case':<18}{'threads':>8}{'median':>11}{'/ raw':>8}{'/ guarded':>11}")
    for (name, threads), time in sorted(medians.items(), key=lambda item: item[0][::-1]):
        raw = medians[("RawWrite", threads)]
        guarded = medians[("GuardedRawWrite", threads)]
        print(f"{name:<18}{threads:>8}{time:>8.0f} ns{time / raw:>8.3f}{time / guarded:>11.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
