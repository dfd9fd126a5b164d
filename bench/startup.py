"""Start-up cost of hello against the baseline, side by side in one run, for each link mode.

For each program: instructions executed (callgrind; repeatable on a noisy machine), median
wall time (hyperfine), median peak resident memory, and the threads the run created. The
ratios are hello / baseline in the same link mode. Output goes to /dev/null throughout.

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


def instructions_and_threads(program, scratch):
    out = os.path.join(scratch, "callgrind.out")
    log = os.path.join(scratch, "valgrind.log")
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                    f"--callgrind-out-file={out}", f"--log-file={log}", program],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    collected = re.search(r"Collected : (\d+)", open(log).read())
    threads = [f for f in os.listdir(scratch) if f.startswith("callgrind.out")]
    for f in threads:
        os.remove(os.path.join(scratch, f))
    return int(collected.group(1)), len(threads)


def wall_medians(programs, runs, scratch):
    report = os.path.join(scratch, "hyperfine.json")
    subprocess.run(["hyperfine", "--shell=none", "--warmup", "20", "--runs", str(runs),
                    "--output=null", "--style=none", "--export-json", report, *programs],
                   check=True, stdout=subprocess.DEVNULL)
    return [r["median"] for r in json.load(open(report))["results"]]


def peak_memory_kib(program, runs):
    peaks = []
    with open(os.devnull, "wb") as null:
        for _ in range(runs):
            child = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=null,
                                     stderr=null)
            _, _, usage = os.wait4(child.pid, 0)
            child.returncode = 0
            peaks.append(usage.ru_maxrss)
    return statistics.median(peaks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()

    programs = []
    for mode in MODES:
        suffix = mode.replace("-", "_")
        programs += [os.path.join(args.bin_dir, f"hello_{suffix}"),
                     os.path.join(args.bin_dir, f"baseline_{suffix}")]

    with tempfile.TemporaryDirectory() as scratch:
        walls = wall_medians(programs, args.runs, scratch)
        rows = []
        for program, wall in zip(programs, walls):
            instructions, threads = instructions_and_threads(program, scratch)
            rows.append((os.path.basename(program), instructions, wall,
                         peak_memory_kib(program, 50), threads))

    print(f"{'program':<24}{'instructions':>14}{'ratio':>7}{'wall (median)':>15}{'ratio':>7}"
          f"{'peak RSS':>11}{'ratio':>7}{'threads':>9}")
    for i in range(0, len(rows), 2):
        hello, baseline = rows[i], rows[i + 1]
        for name, instructions, wall, peak, threads in (hello, baseline):
            print(f"{name:<24}{instructions:>14,}{instructions / baseline[1]:>7.3f}"
                  f"{wall * 1e6:>12.0f} us{wall / baseline[2]:>7.3f}"
                  f"{peak:>7.0f} KiB{peak / baseline[3]:>7.3f}{threads:>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
