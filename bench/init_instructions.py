#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Init once ready against its floor, in instructions per call, which callgrind counts the same
on any machine however busy: the floor is the guarded write behind the plainest ready check,
an acquire load and a compare (init_floor.cpp's CheckedGuardedWrite). Each figure is the
difference between a run of CALLS calls and one of none, over CALLS; the check is the calling
function's own instructions, without the write it hands over to.

    init_instructions.py INIT_FLOOR [CALLS]
"""

import os
import re
import subprocess
import sys
import tempfile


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
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, calls = argv[1], int(argv[2]) if len(argv) > 2 else 10000
    with tempfile.TemporaryDirectory() as directory:
        figures = {}
        for what, function in (("init", "Init"),
                               ("floor", "(anonymous namespace)::CheckedGuardedWrite()")):
            none, _ = callgrind(program, what, 0, directory)
            some, own = callgrind(program, what, calls, directory)
            check = own.get(function, 0)
            figures[what] = ((some - none) / calls, check / (calls + (what == "init")))
    (init, init_check), (floor, floor_check) = figures["init"], figures["floor"]
    print(f"{'':28} {'per call':>9} {'the check':>10}")
    print(f"{'Init once ready':28} {init:9.1f} {init_check:10.1f}")
    print(f"{'checked guarded write':28} {floor:9.1f} {floor_check:10.1f}")
    print(f"{'  Init / floor':28} {init / floor:9.3f} {init_check - floor_check:+10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
