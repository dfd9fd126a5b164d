#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shared library's load and first Init against its floors' (load_floor.cpp), side by side
in one run: dlopen, dlsym of Init and the first Init returning, as load_host does them. The
floor is a shared library as plain as one can be that starts a thread and waits for it; the
hardened floor is the same with the component's safeguards (the thread's mask, stack and
detached state, the page wiped in children of fork, a fork handler).

Instructions are callgrind's, all threads, the difference between a run that loads the library
and one that loads nothing, each taken COUNTS times: whether the caller's Init finds the
thread done or sleeps for it moves a count by a few hundred, so the median is given with the
range. They repeat on any machine however busy. Time is load_host's own clock around the three
steps, one process a load, the libraries taken in turn (which goes first rotates) over ROUNDS
rounds of RUNS loads each: each round gives the ratio of the medians, and the figure is the
median of the rounds' ratios with their quartiles and range. Each library is loaded from a
copy under the same name in folders of equal length, so that the loader reads paths of the
same length for all. The imports are the symbols each one leaves undefined, which the loader
binds as it loads them (BIND_NOW); the binding is the loader's instructions for that, its
relocation of the library with the look-ups of what it imports and the check of the symbol
versions it needs, and its difference between two libraries over their difference in imports
is what an import costs.

    shared_load.py LOAD_HOST COMPONENT FLOOR HARDENED_FLOOR [ROUNDS [RUNS [COUNTS]]]
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile


def imports(library):
    """The symbols that the library takes from other objects."""
    listing = subprocess.run(["nm", "-D", "--undefined-only", library], check=True,
                             capture_output=True, text=True).stdout
    return [line.split()[-1] for line in listing.splitlines() if line.strip()]


def instructions(host, library, directory, name):
    """All threads' instructions of load_host, loading the library or (None) nothing, and of
    them the loader's binding of symbols: its relocation of objects with the look-ups of the
    symbols they import, and its check of the versions they need."""
    out = os.path.join(directory, f"callgrind.{name}")
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", host]
    if library is not None:
        command.append(library)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as profile:
        total = int(re.search(r"^summary: (\d+)", profile.read(), re.M).group(1))
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               check=True, capture_output=True, text=True).stdout
    binding = sum(int(count.replace(",", "")) for count in re.findall(
        r"^ *([\d,]+) \([ \d.%]+\)  \S*:(?:_dl_relocate_object|_dl_check_map_versions) \[",
        annotated, re.M))
    os.remove(out)
    return total, binding


def load_time(host, library):
    """Nanoseconds from dlopen to the first Init returning, in a new process."""
    result = subprocess.run([host, library], check=True, capture_output=True, text=True)
    return int(result.stdout)


def quartiles(values):
    ordered = sorted(values)
    q1, median, q3 = statistics.quantiles(ordered, n=4, method="inclusive")
    return ordered[0], q1, median, q3, ordered[-1]


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    host = argv[1]
    libraries = {"component": argv[2], "floor": argv[3], "hardened": argv[4]}
    rounds = int(argv[5]) if len(argv) > 5 else 15
    runs = int(argv[6]) if len(argv) > 6 else 100
    repeats = int(argv[7]) if len(argv) > 7 else 5
    names = list(libraries)
    with tempfile.TemporaryDirectory() as directory:
        copies = {}
        for index, name in enumerate(names):
            folder = os.path.join(directory, str(index))
            os.mkdir(folder)
            copies[name] = os.path.join(folder, "library.so")
            shutil.copyfile(libraries[name], copies[name])

        counts = {name: [] for name in names}
        bindings = {name: [] for name in names}
        for _ in range(repeats):
            nothing, nothing_bound = instructions(host, None, directory, "none")
            for name in names:
                total, bound = instructions(host, copies[name], directory, name)
                counts[name].append(total - nothing)
                bindings[name].append(bound - nothing_bound)

        times = {name: [] for name in names}
        ratios = {name: [] for name in names[1:]}
        for round_ in range(rounds):
            this_round = {name: [] for name in names}
            for run in range(runs):
                shift = (round_ + run) % len(names)
                for name in names[shift:] + names[:shift]:
                    this_round[name].append(load_time(host, copies[name]))
            medians = {name: statistics.median(this_round[name]) for name in names}
            for name in names:
                times[name] += this_round[name]
            for name in ratios:
                ratios[name].append(medians["component"] / medians[name])

    imported = {name: imports(libraries[name]) for name in names}
    instruction = {name: statistics.median(counts[name]) for name in names}
    bound = {name: statistics.median(bindings[name]) for name in names}
    print(f"{'':32} {'instructions':>12} {'range':>15} {'median time':>12} {'imports':>8}"
          f" {'binding':>8}")
    titles = {"component": "libexport.so", "floor": "floor .so", "hardened": "hardened floor .so"}
    for name in names:
        low, high = min(counts[name]), max(counts[name])
        print(f"{titles[name]:32} {instruction[name]:12,.0f} {low:7,}-{high:7,}"
              f" {statistics.median(times[name]) / 1000:9.1f} us {len(imported[name]):8}"
              f" {bound[name]:8,.0f}")
    for name in names[1:]:
        low, q1, median, q3, high = quartiles(ratios[name])
        more = len(imported["component"]) - len(imported[name])
        print(f"{'  component / ' + titles[name]:32}"
              f" {instruction['component'] / instruction[name]:12.3f} {'':15} {median:12.3f}"
              f" {more:+8} {bound['component'] - bound[name]:+8,.0f}")
        print(f"{'    time, ' + str(rounds) + ' rounds of ' + str(runs):32} quartiles"
              f" {q1:.3f}-{q3:.3f}, range {low:.3f}-{high:.3f}")
        if more > 0:
            print(f"{'    binding per import more':32}"
                  f" {(bound['component'] - bound[name]) / more:12,.0f}")
    for name in names[1:]:
        extra = sorted(set(imported["component"]) - set(imported[name]))
        print(f"imported by the component and not by the {titles[name]}: {', '.join(extra) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
