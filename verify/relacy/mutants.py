#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The memory-order mutants of the core, made from its source.

Every memory order stronger than relaxed in the core's files is weakened by one step, one at a
time: acq_rel to acquire and to release, acquire and release to relaxed, seq_cst to acq_rel.
A mutant is named by what it weakens, which survives the code moving about in its file:

    FILE FUNCTION RECEIVER.OPERATION[#N] FROM->TO

(#N for the Nth such access of the function, from 2). The check (check.cpp) finds the access
by its file, the line where its call begins and the argument's place in it (0, or 1 for a
compare-and-swap's order on failure), so each line may hold one such call only.

A mutant that no case rejects must be listed, with its reason, in the file of orders the
algorithm does not need (unneeded-orders); a listed mutant must not be rejected, and a listed
one that is no longer in the code is an error too.

    mutants.py --cmake UNNEEDED FILE...   one line per mutant for CMake: TEST|SITE|EXPECTED
    mutants.py UNNEEDED FILE...           the same, for a reader
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from core_source import ATOMIC_CALL  # noqa: E402

WEAKER = {
    "acq_rel": ["acquire", "release"],
    "acquire": ["relaxed"],
    "release": ["relaxed"],
    "seq_cst": ["acq_rel"],
}
ORDER = re.compile(r"std::memory_order_(relaxed|consume|acquire|release|acq_rel|seq_cst)\b")
# A function's first line, as the core writes them: a return type, a name, a parameter list.
FUNCTION = re.compile(r"^\s*[\w:<>,*&]+(?:\s+[\w:<>,*&]+)*\s+[*&]*(\w+)\s*"
                      r"\([^()]*(?:\([^()]*\)[^()]*)*(?:\)\s*(?:const\s*)?\{|,?$)")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "alignas", "static_assert"}


class Fault(Exception):
    pass


def sites(path):
    """(line of the call, slot, order, function, receiver.operation) for each order stronger
    than relaxed."""
    lines = path.read_text().splitlines()
    function = "?"
    calls = []  # (line, column, receiver.operation), in the order they come
    found = []
    for number, text in enumerate(lines, 1):
        code = text.split("//", 1)[0]
        match = FUNCTION.match(code)
        if match and match.group(1) not in NOT_FUNCTIONS and not code.lstrip().startswith("#"):
            function = match.group(1)
        for call in ATOMIC_CALL.finditer(code):
            calls.append((number, call.end(), f"{call.group(1)}.{call.group(2)}"))
        for order in ORDER.finditer(code):
            # The call the order belongs to: the last one that began before it.
            before = [c for c in calls if (c[0], c[1]) <= (number, order.start())]
            if not before:
                raise Fault(f"{path.name}:{number}: a memory order outside an atomic call")
            line, column, operation = before[-1]
            slot = sum(1 for o in found if o[5] == (line, column))
            found.append((line, slot, order.group(1), function, operation, (line, column)))
    result = [s[:5] for s in found if s[2] in WEAKER]
    places = [(s[0], s[1]) for s in result]
    for place in set(places):
        if places.count(place) > 1:
            raise Fault(f"{path.name}:{place[0]}: two atomic calls with orders on one line")
    return result


def mutants(files):
    """(name, site) for every mutant of the files: the site is FILE:LINE:SLOT:ORDER."""
    result = []
    for path in files:
        seen = {}
        for line, slot, order, function, operation in sites(path):
            key = f"{function} {operation}"
            seen[key] = seen.get(key, 0) + 1
            if seen[key] > 1:
                key += f"#{seen[key]}"
            if slot == 1:
                key += " on failure"
            for weaker in WEAKER[order]:
                result.append((f"{path.name} {key} {order}->{weaker}",
                               f"{path.name}:{line}:{slot}:{weaker}"))
    return result


def test_name(name):
    """The mutant's name as CTest can take it:
    life_cycle.h/Start/keptLoaded.exchange/acq_rel-to-acquire."""
    name = name.replace("()", "").replace("->", "-to-").replace("#", "-")
    name = name.replace(" on failure", "/on-failure")
    return "/".join(name.split(" "))


def unneeded(path):
    """The listed mutants: NAME: reason, one a line; # begins a comment."""
    listed = {}
    for number, text in enumerate(Path(path).read_text().splitlines(), 1):
        text = "" if text.lstrip().startswith("#") else text.strip()
        if not text:
            continue
        name, colon, reason = text.partition(": ")
        if not colon or not reason.strip():
            raise Fault(f"{path}:{number}: a listed order needs its reason after ': '")
        listed[name.strip()] = reason.strip()
    return listed


def main(argv):
    cmake = argv[1:2] == ["--cmake"]
    args = argv[2:] if cmake else argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        listed = unneeded(args[0])
        found = mutants([Path(f) for f in args[1:]])
    except Fault as fault:
        print(f"mutants.py: {fault}", file=sys.stderr)
        return 1
    names = {name for name, _ in found}
    stale = sorted(set(listed) - names)
    if stale:
        for name in stale:
            print(f"mutants.py: {args[0]} lists '{name}', which the code does not have",
                  file=sys.stderr)
        return 1
    for name, site in found:
        expected = "unneeded" if name in listed else "rejected"
        print(f"{test_name(name)}|{site}|{expected}" if cmake else
              f"{expected:9} {site:28} {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
