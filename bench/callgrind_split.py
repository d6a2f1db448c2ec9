#!/usr/bin/env python3
"""Splits a callgrind profile's instructions by the part of the repository
whose code ran them.

Each function of the repository is charged its own instructions, under the
top directory of its source file (driver/, platform/, lowerdrv/, host/,
bench/); code inlined into it from another file of the repository is charged
to that file's part instead (a model routine from platform/'s headers inlined
into a driver function is the model's). Code from outside the repository (the C and C++ libraries, template
code expanded from system headers) is charged to the functions that called
it, in proportion to what each call cost, so that a mutex or an allocation
made by the model counts as the model's.

usage: callgrind_split.py <repo root> <callgrind.out> [divisor]
Prints one line: all=N driver=N platform=N lowerdrv=N host=N bench=N other=N,
each divided by the divisor (default 1).
"""
import collections
import re
import sys

PARTS = ("driver", "platform", "lowerdrv", "host", "bench")
# Functions whose file lies outside the repository but whose name says whose
# they are (e.g. a model function that starts with inlined library code).
NAMESPACES = (("velkcr::", "lowerdrv"), ("tavmodel::", "platform"),
              ("tavhost::", "host"), ("tavbench::", "bench"))


def parse(path):
    names = {"fl": {}, "fn": {}}
    self_cost = collections.Counter()
    file_of = {}
    edges = collections.defaultdict(collections.Counter)  # callee -> caller
    fl = fn = cfn = src = None
    after_call = False
    # Each cost line starts with one column per position kind ("line", or
    # "instr line" with --dump-instr=yes); the first event follows them.
    positions = 1

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        table = names[kind]
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "?")

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[positions]) if len(parts) > positions else 0
                if after_call:
                    edges[cfn][fn] += cost
                    after_call = False
                elif fn is not None:
                    self_cost[(fn, src)] += cost
                continue
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                fl = name("fl", value)
            elif key in ("fi", "fe"):
                src = name("fl", value)
            elif key == "fn":
                fn = name("fn", value)
                file_of.setdefault(fn, fl)
                src = fl
            elif key in ("cfl", "cfi"):
                name("fl", value)
            elif key == "cfn":
                cfn = name("fn", value)
            elif key == "calls":
                after_call = True
    return self_cost, file_of, edges


def part_of_file(f, root):
    """The part a source file belongs to, or None outside the repository."""
    f = f or ""
    if f.startswith(root):
        top = f[len(root):].lstrip("/").split("/", 1)[0]
        return top if top in PARTS else "other"
    if not f.startswith("/") and f.split("/", 1)[0] in PARTS:
        return f.split("/", 1)[0]
    return None


def part_of(fn, file_of, root):
    part = part_of_file(file_of.get(fn), root)
    if part is not None:
        return part
    for prefix, part in NAMESPACES:
        if fn.startswith(prefix):
            return part
    return None  # library code: charged to its callers


def split(root, path):
    self_cost, file_of, edges = parse(path)
    # A function whose first instruction comes from outside the repository
    # (a model export that opens with inlined library code, a std::function
    # handler around a model lambda) belongs to the part whose code it holds
    # most of; one with no repository code in it is library code.
    inlined = collections.defaultdict(collections.Counter)
    for (fn, src), cost in self_cost.items():
        part = part_of_file(src, root)
        if part is not None:
            inlined[fn][part] += cost

    def owner(fn):
        part = part_of(fn, file_of, root)
        if part is None and inlined.get(fn):
            part = inlined[fn].most_common(1)[0][0]
        return part

    totals = collections.Counter()
    pending = collections.Counter()
    for (fn, src), cost in self_cost.items():
        part = part_of_file(src, root)
        if part is None:
            part = owner(fn)
        if part is None:
            pending[fn] += cost
        else:
            totals[part] += cost
    # Hand library costs up the call graph; a library function called by
    # another library function passes its share on, a few levels deep.
    for _ in range(16):
        if not pending:
            break
        nxt = collections.Counter()
        for fn, cost in pending.items():
            callers = edges.get(fn)
            weight = sum(callers.values()) if callers else 0
            if weight == 0:
                totals["other"] += cost
                continue
            for caller, w in callers.items():
                share = cost * w / weight
                part = owner(caller)
                if part is None:
                    nxt[caller] += share
                else:
                    totals[part] += share
        pending = nxt
    totals["other"] += sum(pending.values())
    return totals


def main():
    root = sys.argv[1].rstrip("/") + "/"
    totals = split(root, sys.argv[2])
    div = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    allsum = sum(totals.values())
    fields = ["all=%d" % round(allsum / div)]
    fields += ["%s=%d" % (p, round(totals[p] / div))
               for p in PARTS + ("other",)]
    print(" ".join(fields))


if __name__ == "__main__":
    main()
