#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds the Spin model to the code: each function of the core has a model of the same name
whose steps are the function's, in the same order, or the list of differences says why not.

A function's steps, in the order its text has them:
- each atomic operation, as FIELD.OPERATION (here().stage.load(...) is stage.load);
- each call of another function of the core, and of the lock, the event and the fork guard
  (Acquire, Release, Set, Wait, HoldOffForks, AllowForks, CallerHoldsForksOff, SleepWhile).
A model's steps, in the order its text has them:
- each atomic operation that a comment names, as FIELD.OPERATION(...), and each call that a
  comment of its own names, as /* StartedOver() */, where Promela writes it as an expression;
- each call of an inline that models a function of the core, or of those above; the inlines
  that model no function (helpers) are taken as part of the model that calls them.
An inline models the function of its name; MODEL_NAMES below lists the others, and the
#define that stands for one (Once, RegisterForkHandlers) is read as an inline. The mutants' code
(#ifdef MUTANT_...) is not the model's.

    model_matches_code.py DIFFERENCES MODEL... -- CODE...
Prints each function's steps where they differ, and exits 1 if any does.
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from core_source import ATOMIC_CALL, field_operation  # noqa: E402

PLATFORM = {"Acquire", "Release", "Set", "Wait", "Create", "HoldOffForks", "AllowForks",
            "CallerHoldsForksOff", "SleepWhile", "Wake", "KeepLoaded", "OpenRuntime", "Print"}
# The model's names for the code's functions, where they are not the same.
MODEL_NAMES = {
    "OnceObjects": "Once", "OnceForkHandlers": "Once", "OnceForkHandlersNested": "Once",
    "RegisterForkHandlersNested": "RegisterForkHandlers", "CreateLock": "Create",
    "CreateEvent": "Create", "WakeOne": "Wake", "WakeAll": "Wake",
}
CALL = re.compile(r"\b(?:Env::)?([A-Z]\w*)\s*\(")
CODE_FUNCTION = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:static\s+|inline\s+|\[\[\w+\]\]\s+)*"
                           r"[\w:<>,*&]+(?:\s+[\w:<>,*&]+)*\s+[*&]*([A-Z]\w*)\s*\(", re.M)
MODEL_INLINE = re.compile(r"\binline\s+(\w+)\s*\([^)]*\)\s*\{")
MODEL_MACRO = re.compile(r"#define\s+(ONCE|REGISTER_FORK_HANDLERS)\(")
MACRO_MODELS = {"ONCE": "Once", "REGISTER_FORK_HANDLERS": "RegisterForkHandlers"}


def body(text, start):
    """The text from the brace at or after start to the one that closes it."""
    opening = text.index("{", start)
    depth = 0
    for at in range(opening, len(text)):
        if text[at] == "{":
            depth += 1
        elif text[at] == "}":
            depth -= 1
            if depth == 0:
                return text[opening + 1:at]
    raise ValueError("unbalanced braces")


# ---- The code -------------------------------------------------------------------------------

def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\])*"', '""', text)


def code_functions(paths):
    functions = {}
    for path in paths:
        text = strip_comments_and_strings(Path(path).read_text())
        for match in CODE_FUNCTION.finditer(text):
            name = match.group(1)
            rest = text[match.end():]
            # A definition: the parameter list is followed by a body, not by a semicolon.
            head = re.match(r"[^;{]*\{", rest)
            if not head:
                continue
            functions[name] = (path, body(text, match.end()))
    names = set(functions)
    steps = {}
    for name, (path, text) in functions.items():
        found = [(m.start(), field_operation(m)) for m in ATOMIC_CALL.finditer(text)]
        found += [(m.start(), m.group(1)) for m in CALL.finditer(text)
                  if m.group(1) in names | PLATFORM and m.group(1) != name]
        steps[name] = (path, [step for _, step in sorted(found)])
    return steps


# ---- The model ------------------------------------------------------------------------------

def without_mutants(text):
    """The model's text without the mutants' code: #ifdef MUTANT_X's part and #ifndef's #else."""
    kept, stack = [], []  # stack: for each open #if, whether its current part is a mutant's
    for line in text.splitlines():
        directive = re.match(r"\s*#\s*(ifdef|ifndef|if|else|endif)\b\s*(\w*)", line)
        if directive:
            kind, name = directive.groups()
            if kind in ("ifdef", "ifndef", "if"):
                mutant = name.startswith("MUTANT_")
                stack.append((mutant, kind == "ifdef" if mutant else False))
            elif kind == "else" and stack:
                mutant, dropped = stack[-1]
                stack[-1] = (mutant, (not dropped) if mutant else False)
            elif kind == "endif" and stack:
                stack.pop()
            continue
        if any(dropped for _, dropped in stack):
            continue
        kept.append(line.rstrip("\\"))
    return "\n".join(kept)


def model_inlines(paths):
    text = "\n".join(without_mutants(Path(p).read_text()) for p in paths)
    inlines = {}
    for match in MODEL_INLINE.finditer(text):
        inlines[match.group(1)] = body(text, match.start())
    for match in MODEL_MACRO.finditer(text):
        inlines[MACRO_MODELS[match.group(1)]] = body(text, match.end())
    return inlines


def model_steps(inlines, code_names):
    def modelled(name):
        return MODEL_NAMES.get(name, name)

    def steps_of(name, seen=()):
        text = inlines[name]
        found = []
        for comment in re.finditer(r"/\*(.*?)\*/", text, re.S):
            found += [(comment.start() + m.start(), field_operation(m))
                      for m in ATOMIC_CALL.finditer(comment.group(1))]
            # A comment that is only a call stands for that call, where Promela writes the
            # function as an expression.
            call = re.fullmatch(r"\s*([A-Z]\w*)\(\)\s*", comment.group(1))
            if call and modelled(call.group(1)) in code_names | PLATFORM:
                found.append((comment.start(), modelled(call.group(1))))
        code = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), text, flags=re.S)
        for m in re.finditer(r"\b([A-Z]\w*)\s*\(", code):
            callee = m.group(1)
            if modelled(callee) in code_names | PLATFORM and modelled(callee) != modelled(name):
                found.append((m.start(), modelled(callee)))
            elif callee in inlines and callee not in seen and callee != name:
                # A helper of the model: its steps are the caller's.
                found += [(m.start() + i / 1000, s) for i, s in
                          enumerate(steps_of(callee, seen + (name,)))]
        return [step for _, step in sorted(found)]

    steps = {}
    for name in inlines:
        if modelled(name) in code_names:
            steps.setdefault(modelled(name), steps_of(name))
    return steps


# ---- The differences by design ------------------------------------------------------------

def differences(path):
    """FUNCTION: reason, or FUNCTION without FIELD...: reason; # begins a comment."""
    unmodelled, fields = {}, {}
    for number, text in enumerate(Path(path).read_text().splitlines(), 1):
        text = text.strip()
        if not text or text.startswith("#"):
            continue
        what, colon, reason = text.partition(": ")
        if not colon or not reason.strip():
            raise SystemExit(f"{path}:{number}: a difference needs its reason after ': '")
        words = what.split()
        if len(words) >= 3 and words[1] == "without":
            fields[words[0]] = set(words[2:])
        elif len(words) == 1:
            unmodelled[words[0]] = reason
        else:
            raise SystemExit(f"{path}:{number}: FUNCTION, or FUNCTION without FIELD...")
    return unmodelled, fields


def main(argv):
    if "--" not in argv or len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    listed, models, sources = argv[1], argv[2:split], argv[split + 1:]
    unmodelled, without = differences(listed)
    code = code_functions(sources)
    model = model_steps(model_inlines(models), set(code))
    failures = 0
    for name, (path, steps) in code.items():
        if name in unmodelled:
            if name in model:
                print(f"{name}: the model has it, but {listed} says it is not modelled")
                failures += 1
            continue
        if not steps:
            continue
        dropped = without.get(name, set())
        kept = [s for s in steps if s.split(".")[0] not in dropped]
        if name not in model:
            print(f"{name} ({Path(path).name}): no model; its steps are {', '.join(kept)}")
            failures += 1
        elif kept != model[name]:
            print(f"{name} ({Path(path).name}) differs from its model:\n"
                  f"  code:  {', '.join(kept)}\n  model: {', '.join(model[name])}")
            failures += 1
    for name in sorted(set(unmodelled) | set(without)):
        if name not in code:
            print(f"{listed} names {name}, which the code does not have")
            failures += 1
    if failures:
        return 1
    print(f"model_matches_code: {len(code) - len(unmodelled)} functions as their models, "
          f"{len(unmodelled)} not modelled as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
