# SPDX-License-Identifier: MIT
"""System calls of hello against the join floor (join_floor.cpp), from exec to the first Init
returning: every call that any thread of the process begins after the execve, up to and
including the main thread's first call after its write of Init's bytes (the guarded write's
restore of the signal mask, in both); and those of the whole run, which also holds the calls
that hello's initialisation thread, which nobody joins, may make after that. strace -f counts
them; runs alternate between the programs, and each figure is the median over the runs with its
range, since how often a caller sleeps depends on when it comes. The whole run's futex and
madvise calls are counted apart.

strace stops every thread at every call, which changes when a caller comes: with --perf the
whole run is counted instead by the kernel's tracepoints (perf stat), which leave the threads'
timing as it is, and the span to Init's return is not counted.

Usage: system_calls.py PROGRAM... [--runs N] [--perf]
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")
INIT_WRITE = re.compile(r'^\d+\s+write\(2, "something"')
APART = ("futex", "madvise")


def count_one(program, trace):
    """The calls up to Init's return, and those of the whole run by name."""
    subprocess.run(["strace", "-f", "-qq", "-o", trace, program], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    calls = collections.Counter()
    main, written, until_init = None, False, None
    with open(trace) as lines:
        for line in lines:
            match = CALL.match(line)
            if not match:
                continue
            thread, name = match.groups()
            if main is None:
                main = thread  # the execve, not counted
                continue
            calls[name] += 1
            if thread == main and until_init is None:
                if written:
                    until_init = sum(calls.values())
                written = INIT_WRITE.match(line) is not None
    return until_init, calls


def count_one_by_perf(program, output):
    """None, and the calls of the whole run by name."""
    events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in APART]
    subprocess.run(["perf", "stat", "-x,", "-o", output, "-e", ",".join(events), program],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    counted = {}
    with open(output) as lines:
        for line in lines:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counted[fields[2].rpartition(":")[2]] = int(fields[0])
    calls = collections.Counter({name: counted[f"sys_enter_{name}"] for name in APART})
    calls["others"] = counted["sys_enter"] - sum(calls.values())
    return None, calls


def summary(values):
    if None in values:
        return ""
    return f"{statistics.median(values):g} ({min(values)}–{max(values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--perf", action="store_true", help="count the whole run with perf")
    args = parser.parse_args()
    count = count_one_by_perf if args.perf else count_one
    counts = {program: [] for program in args.programs}
    with tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        for _ in range(args.runs):
            for program in args.programs:
                counts[program].append(count(program, trace))
    print("| program | to Init's return | whole run | " + " | ".join(APART) + " |")
    print("|---|---:|---:|" + "---:|" * len(APART))
    for program, runs in counts.items():
        cells = [summary([until_init for until_init, _ in runs]),
                 summary([sum(calls.values()) for _, calls in runs])]
        cells += [summary([calls[name] for _, calls in runs]) for name in APART]
        print(f"| {os.path.basename(program)} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
