#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shared library's load and first Init against its floor's (load_floor.cpp), side by side
in one run: dlopen, dlsym of Init and the first Init returning, as load_host does them.

Instructions are callgrind's, all threads, the difference between a run that loads the library
and one that loads nothing; they repeat on any machine however busy. Time is load_host's own
clock around the three steps, one process a load, the two libraries taken in turn (which goes
first alternates) over ROUNDS rounds of RUNS loads each: each round gives the ratio of the two
medians, and the figure is the median of the rounds' ratios with their quartiles and range.
Each library is loaded from a copy under the same name in folders of equal length, so that
the loader reads paths of the same length for both. The imports are the symbols each one
leaves undefined, which the loader binds at load (BIND_NOW).

    shared_load.py LOAD_HOST COMPONENT FLOOR [ROUNDS [RUNS]]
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
    """All threads' instructions of load_host, loading the library or (None) nothing."""
    out = os.path.join(directory, f"callgrind.{name}")
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", host]
    if library is not None:
        command.append(library)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    for path in os.listdir(directory):
        if path.startswith(f"callgrind.{name}"):
            with open(os.path.join(directory, path)) as profile:
                match = re.search(r"^summary: (\d+)", profile.read(), re.M)
            total += int(match.group(1)) if match else 0
    return total


def load_time(host, library):
    """Nanoseconds from dlopen to the first Init returning, in a new process."""
    result = subprocess.run([host, library], check=True, capture_output=True, text=True)
    return int(result.stdout)


def quartiles(values):
    ordered = sorted(values)
    q1, median, q3 = statistics.quantiles(ordered, n=4, method="inclusive")
    return ordered[0], q1, median, q3, ordered[-1]


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, component, floor = argv[1:4]
    rounds = int(argv[4]) if len(argv) > 4 else 15
    runs = int(argv[5]) if len(argv) > 5 else 100
    with tempfile.TemporaryDirectory() as directory:
        copies = {}
        for folder, library in (("c", component), ("f", floor)):
            os.mkdir(os.path.join(directory, folder))
            copies[folder] = os.path.join(directory, folder, "library.so")
            shutil.copyfile(library, copies[folder])

        nothing = instructions(host, None, directory, "none")
        counts = {folder: instructions(host, copy, directory, folder) - nothing
                  for folder, copy in copies.items()}

        ratios = []
        times = {"c": [], "f": []}
        for round_ in range(rounds):
            this_round = {"c": [], "f": []}
            for run in range(runs):
                order = ("c", "f") if (round_ + run) % 2 == 0 else ("f", "c")
                for folder in order:
                    this_round[folder].append(load_time(host, copies[folder]))
            for folder in times:
                times[folder] += this_round[folder]
            ratios.append(statistics.median(this_round["c"]) / statistics.median(this_round["f"]))

    component_imports, floor_imports = imports(component), imports(floor)
    print(f"{'':30} {'instructions':>12} {'median time':>12} {'imports':>8}")
    for name, folder, imported in (("libexport.so", "c", component_imports),
                                   ("floor .so", "f", floor_imports)):
        print(f"{name:30} {counts[folder]:12,} {statistics.median(times[folder]) / 1000:9.1f} us"
              f" {len(imported):8}")
    low, q1, median, q3, high = quartiles(ratios)
    print(f"{'  component / floor':30} {counts['c'] / counts['f']:12.3f} {median:12.3f}"
          f" {len(component_imports) - len(floor_imports):+8}")
    print(f"time ratio over {rounds} rounds of {runs} loads each: median {median:.3f}, "
          f"quartiles {q1:.3f}-{q3:.3f}, range {low:.3f}-{high:.3f}")
    extra = sorted(set(component_imports) - set(floor_imports))
    print(f"imported by the component and not by the floor: {', '.join(extra) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
