#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Init once ready against its floor, in instructions per call, which callgrind counts the same
on any machine however busy. The floor is the guarded write behind the plainest ready check, an
acquire load and a compare (init_floor.cpp's CheckedGuardedWrite). Each figure is the
difference between a run of 2 x CALLS calls and one of CALLS, over CALLS, so that what only the
first calls pay is left out.

The ready check alone is what a call costs beyond the same write called without it: Init
against the run time's print called directly, the floor against the guarded write called
directly, and, for a plain library's check, the guarded write behind pthread_once.

    init_instructions.py INIT_FLOOR [CALLS] [--functions]

--functions also prints, function by function, where Init's instructions per call go against
the floor's.
"""

import os
import re
import subprocess
import sys
import tempfile

WHAT = {
    "init": "Init once ready",
    "print": "  its print alone",
    "floor": "checked guarded write",
    "write": "  the guarded write alone",
    "once": "pthread_once, guarded write",
}


def callgrind(program, what, calls, directory):
    """The run's total instructions, and the per-function self counts."""
    out = os.path.join(directory, f"{what}.{calls}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program,
                    "count", what, str(calls)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100", out], check=True,
                               capture_output=True, text=True).stdout
    total = int(re.search(r"^([\d,]+) +\(100.0%\) +PROGRAM TOTALS", annotated,
                          re.M).group(1).replace(",", ""))
    own = {}
    for count, name in re.findall(r"^ *([\d,]+) \([ \d.]+%\)  [^:\n]*:(.+?)(?: \[[^\]]*\])?$",
                                  annotated, re.M):
        own[name] = own.get(name, 0) + int(count.replace(",", ""))
    return total, own


def main(argv):
    arguments = [a for a in argv[1:] if a != "--functions"]
    if not arguments:
        print(__doc__, file=sys.stderr)
        return 2
    program, calls = arguments[0], int(arguments[1]) if len(arguments) > 1 else 10000
    per_call, functions = {}, {}
    with tempfile.TemporaryDirectory() as directory:
        for what in WHAT:
            none, own_none = callgrind(program, what, calls, directory)
            some, own_some = callgrind(program, what, 2 * calls, directory)
            per_call[what] = (some - none) / calls
            functions[what] = {name: (count - own_none.get(name, 0)) / calls
                               for name, count in own_some.items()}

    print(f"{'instructions per call':32} {'per call':>9} {'ready check':>12}")
    check = {"init": per_call["init"] - per_call["print"],
             "floor": per_call["floor"] - per_call["write"],
             "once": per_call["once"] - per_call["write"]}
    for what, label in WHAT.items():
        print(f"{label:32} {per_call[what]:9.1f}" +
              (f" {check[what]:12.1f}" if what in check else ""))
    print(f"{'  Init / checked guarded write':32} {per_call['init'] / per_call['floor']:9.3f}"
          f" {check['init'] - check['floor']:+12.1f}")

    if "--functions" in argv:
        print()
        print(f"{'function, per call':60} {'Init':>7} {'floor':>7}")
        names = {n for w in ("init", "floor") for n, c in functions[w].items() if c >= 0.5}
        for name in sorted(names, key=lambda n: -max(functions["init"].get(n, 0),
                                                     functions["floor"].get(n, 0))):
            print(f"{name[:60]:60} {functions['init'].get(name, 0):7.1f}"
                  f" {functions['floor'].get(name, 0):7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
