# SPDX-License-Identifier: MIT
"""Start-up cost of hello against the baseline and the floor, side by side in one run, for each
link mode, and against the hardened floor (static only), and of hello with the component in a
shared library of its own (hello_shared) against the dynamic floor and baseline.

For each program: instructions executed (callgrind; repeatable on a noisy machine), median
wall time (hyperfine), median peak resident memory, and the threads of the run, its main
thread included (callgrind writes one profile per thread). The ratios are to the baseline in
the same link mode, and for hello also to the floors. Output goes to /dev/null throughout.

Usage: startup.py BIN_DIR [--runs N]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

MODES = ["dynamic", "static-runtime", "static"]
# The programs of each link mode, hello first and the baseline last; the hardened floor is
# built fully static only.
PROGRAMS = {mode: ["hello", "floor", "baseline"] for mode in MODES}
PROGRAMS["static"] = ["hello", "floor", "hardened_floor", "baseline"]
FLOOR_NAMES = {"floor": "floor", "hardened_floor": "hardened floor"}


def instructions_and_threads(program, scratch):
    out = os.path.join(scratch, "callgrind.out")
    log = os.path.join(scratch, "valgrind.log")
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                    f"--callgrind-out-file={out}", f"--log-file={log}", program],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    collected = re.search(r"Collected : (\d+)", open(log).read())
    files = [f for f in os.listdir(scratch) if f.startswith("callgrind.out")]
    for f in files:
        os.remove(os.path.join(scratch, f))
    # One profile per thread, named callgrind.out-NN, beside the summary file.
    threads = sum(1 for f in files if re.search(r"-\d+$", f))
    return int(collected.group(1)), threads


def wall_medians(programs, runs, scratch, rounds=5):
    """Each program's median wall time, as the median over several rounds that take the
    programs in turn, so that a slow spell of the machine falls on all of them alike."""
    report = os.path.join(scratch, "hyperfine.json")
    medians = [[] for _ in programs]
    for _ in range(rounds):
        subprocess.run(["hyperfine", "--shell=none", "--warmup", "10", "--runs", str(runs),
                        "--output=null", "--style=none", "--export-json", report, *programs],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for i, result in enumerate(json.load(open(report))["results"]):
            medians[i].append(result["median"])
    return [statistics.median(m) for m in medians]


def peak_memory_kib(program, runs):
    # Through a small static spawner: a child's peak counts what it held before exec too.
    spawner = os.path.join(os.path.dirname(program), "peak_memory")
    return statistics.median(
        int(subprocess.run([spawner, program], check=True, capture_output=True).stdout)
        for _ in range(runs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--runs", type=int, default=100, help="runs per round of timing")
    args = parser.parse_args()

    programs = []
    for mode in MODES:
        suffix = mode.replace("-", "_")
        programs += [os.path.join(args.bin_dir, f"{program}_{suffix}")
                     for program in PROGRAMS[mode]]
    programs.append(os.path.join(args.bin_dir, "hello_shared"))

    with tempfile.TemporaryDirectory() as scratch:
        walls = wall_medians(programs, args.runs, scratch)
        rows = []
        for program, wall in zip(programs, walls):
            instructions, threads = instructions_and_threads(program, scratch)
            rows.append((os.path.basename(program), instructions, wall,
                         peak_memory_kib(program, 50), threads))

    print(f"{'program':<24}{'instructions':>14}{'ratio':>7}{'wall (median)':>15}"
          f"{'ratio':>7}{'peak RSS':>11}{'ratio':>7}{'threads':>9}")
    def print_row(row, baseline):
        name, instructions, wall, peak, threads = row
        print(f"{name:<24}{instructions:>14,}{instructions / baseline[1]:>7.3f}"
              f"{wall * 1e6:>12.0f} us{wall / baseline[2]:>7.3f}"
              f"{peak:>7.0f} KiB{peak / baseline[3]:>7.3f}{threads:>9}")

    def print_ratio(label, hello, floor):
        print(f"{label:<24}{'':>14}{hello[1] / floor[1]:>7.3f}{'':>15}"
              f"{hello[2] / floor[2]:>7.3f}{'':>11}{hello[3] / floor[3]:>7.3f}")

    grouped, shared = rows[:-1], rows[-1]
    start = 0
    for mode in MODES:
        group = grouped[start:start + len(PROGRAMS[mode])]
        start += len(group)
        hello, baseline = group[0], group[-1]
        for row in group:
            print_row(row, baseline)
        for name, row in zip(PROGRAMS[mode], group):
            if name in FLOOR_NAMES:
                print_ratio(f"  hello / {FLOOR_NAMES[name]}", hello, row)
    # The shared library is loaded by the dynamic loader, so its yardsticks are the dynamic ones.
    floor, baseline = grouped[1:3]
    print_row(shared, baseline)
    print_ratio("  hello_shared / floor", shared, floor)
    return 0


if __name__ == "__main__":
    sys.exit(main())
