# SPDX-License-Identifier: MIT
"""Start-up cost of hello against the baseline and the floor, side by side in one run, for each
link mode, and against the hardened floor (static only), and of hello with the component in a
shared library of its own (hello_shared) against the dynamic floor and baseline.

For each program, first the counts, which all but repeat: instructions executed, all threads
(callgrind), the threads of the run, its main thread included (callgrind writes one profile per
thread), and system calls, all threads (strace -f); each the median and range of a few runs,
since the two threads do not always meet the same way (the futex calls, and the instructions
of a wait that sleeps or does not).
Then what moves with the machine: wall time (hyperfine) in interleaved rounds, every program of
a link mode taken in turn in each round and in the reverse order in the next, a ratio taken
per round; and peak resident memory, each run cold, the programs taken in turn. Ratios of
times are the median [quartiles] of the per-round ratios, and of peak memory of the ratios run by
run. Output goes to /dev/null throughout, and every program runs with PATH alone in its
environment.

Usage: startup.py BIN_DIR [--rounds N] [--runs N] [--cold-runs N] [--counted-runs N]
"""

import argparse
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

from spread import median_with_range, ratio_with_spread

MODES = ["dynamic", "static-runtime", "static"]
# The programs of each link mode, hello first and the baseline last; the hardened floor is
# built fully static only, and hello with the shared library is timed with the dynamic ones,
# its yardsticks.
PROGRAMS = {mode: ["hello", "floor", "baseline"] for mode in MODES}
PROGRAMS["static"] = ["hello", "floor", "hardened_floor", "baseline"]
FLOOR_NAMES = {"floor": "floor", "hardened_floor": "hardened floor"}


# Every program runs with this environment alone, whoever runs the benchmark: the C library's
# start-up reads all of it (glibc matches each variable against its tunables), tens of thousands
# of instructions for a shell's environment, which would make the counts depend on the shell.
ENVIRONMENT = {"PATH": "/usr/bin:/bin"}


def run_quietly(command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=ENVIRONMENT)


def instructions_and_threads(program, scratch):
    out = os.path.join(scratch, "callgrind.out")
    log = os.path.join(scratch, "valgrind.log")
    # The threads scheduled in turn, so that the two meet the same way nearly every run.
    run_quietly(["valgrind", "--tool=callgrind", "--fair-sched=yes", "--separate-threads=yes",
                 f"--callgrind-out-file={out}", f"--log-file={log}", program])
    collected = re.search(r"Collected : (\d+)", open(log).read())
    files = [f for f in os.listdir(scratch) if f.startswith("callgrind.out")]
    for f in files:
        os.remove(os.path.join(scratch, f))
    # One profile per thread, named callgrind.out-NN, beside the summary file.
    threads = sum(1 for f in files if re.search(r"-\d+$", f))
    return int(collected.group(1)), threads


def system_calls(program, scratch):
    """The run's system calls, all threads, by name."""
    out = os.path.join(scratch, "strace.out")
    run_quietly(["strace", "-f", "-c", "-o", out, program])
    calls = collections.Counter()
    for line in open(out):
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] name
        if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] += int(fields[3])
    return calls


def wall_rounds(groups, rounds, runs, scratch):
    """Per program, its median wall time in each round. A round runs each group once, its
    programs one after another (hyperfine takes a program's runs together), in the reverse
    order every other round."""
    report = os.path.join(scratch, "hyperfine.json")
    medians = collections.defaultdict(list)
    for round_number in range(rounds):
        for group in groups:
            order = group if round_number % 2 == 0 else group[::-1]
            run_quietly(["hyperfine", "--shell=none", "--warmup", "3", "--runs", str(runs),
                         "--output=null", "--style=none", "--export-json", report, *order])
            for program, result in zip(order, json.load(open(report))["results"]):
                medians[program].append(statistics.median(result["times"]))
    return medians


def peak_memory_runs(programs, runs):
    """Per program, its peak resident memory (KiB) in each of runs cold runs, the programs taken
    in turn, through a small static spawner: a child's peak counts what it held before exec
    too."""
    spawner = os.path.join(os.path.dirname(programs[0]), "peak_memory")
    peaks = collections.defaultdict(list)
    for run in range(runs):
        for program in programs if run % 2 == 0 else programs[::-1]:
            peaks[program].append(int(subprocess.run([spawner, program], check=True,
                                                     capture_output=True,
                                                     env=ENVIRONMENT).stdout))
    return peaks


def per_round_ratios(figures, a, b):
    return [x / y for x, y in zip(figures[a], figures[b])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--rounds", type=int, default=30, help="interleaved rounds of timing")
    parser.add_argument("--runs", type=int, default=20, help="runs of a program in a round")
    parser.add_argument("--cold-runs", type=int, default=31, help="cold runs for peak memory")
    parser.add_argument("--counted-runs", type=int, default=5,
                        help="runs under callgrind and under strace")
    args = parser.parse_args()

    def path(program, mode):
        return os.path.join(args.bin_dir, f"{program}_{mode.replace('-', '_')}")

    groups = [[path(program, mode) for program in PROGRAMS[mode]] for mode in MODES]
    shared = os.path.join(args.bin_dir, "hello_shared")
    groups[0].append(shared)
    programs = [program for group in groups for program in group]

    with tempfile.TemporaryDirectory() as scratch:
        counts = {}
        for program in programs:
            runs = [instructions_and_threads(program, scratch) for _ in range(args.counted_runs)]
            counts[program] = ([r[0] for r in runs], max(r[1] for r in runs))
        calls = collections.defaultdict(list)
        for _ in range(args.counted_runs):
            for program in programs:
                calls[program].append(system_calls(program, scratch))
        walls = wall_rounds(groups, args.rounds, args.runs, scratch)
    peaks = peak_memory_runs(programs, args.cold_runs)

    def instructions(program):
        return statistics.median(counts[program][0])

    def exact_or_range(values):
        low, high = min(values), max(values)
        if low == high:
            return f"{low:,}"
        return f"{statistics.median(values):,.0f} [{low:,}-{high:,}]"

    print(f"{'program':<24}{'instructions':>28}{'ratio':>7}{'threads':>8}{'system calls':>14}"
          f"{'wall':>9}{'peak RSS, KiB':>20}")
    varying = set()

    def print_row(program, baseline):
        totals = [sum(c.values()) for c in calls[program]]
        for name in set().union(*calls[program]):
            if len({c[name] for c in calls[program]}) > 1:
                varying.add(name)
        print(f"{os.path.basename(program):<24}{exact_or_range(counts[program][0]):>28}"
              f"{instructions(program) / instructions(baseline):>7.3f}{counts[program][1]:>8}"
              f"{median_with_range(totals):>14}"
              f"{statistics.median(walls[program]) * 1e6:>6.0f} us"
              f"{median_with_range(peaks[program]):>20}")

    def print_ratio(label, a, b):
        print(f"{label:<24}{'':>28}{instructions(a) / instructions(b):>7.3f}"
              f"{'wall':>14} {ratio_with_spread(per_round_ratios(walls, a, b)):>21}"
              f"{'peak':>7} {ratio_with_spread(per_round_ratios(peaks, a, b))}")

    for mode, group in zip(MODES, groups):
        own = group[:len(PROGRAMS[mode])]
        hello, baseline = own[0], own[-1]
        for program in own:
            print_row(program, baseline)
        for name, program in zip(PROGRAMS[mode], own):
            if name in FLOOR_NAMES:
                print_ratio(f"  hello / {FLOOR_NAMES[name]}", hello, program)
        print_ratio("  hello / baseline", hello, baseline)
    dynamic = groups[0]
    print_row(shared, dynamic[2])
    print_ratio("  hello_shared / floor", shared, dynamic[1])
    print()
    print(f"instructions: callgrind; system calls: strace -f; each the median [range] of "
          f"{args.counted_runs} runs" +
          (f", the counts of {', '.join(sorted(varying))} moving from run to run"
           if varying else ""))
    print(f"wall: hyperfine, median of {args.rounds} interleaved rounds of {args.runs} runs; "
          "ratios: median [quartiles] of the per-round ratios")
    print(f"peak RSS: median [range] of {args.cold_runs} cold runs, taken in turn; ratios: "
          "median [quartiles] of the run-by-run ratios")
    return 0


if __name__ == "__main__":
    sys.exit(main())
