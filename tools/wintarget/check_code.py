#!/usr/bin/env python3
"""Checks the driver's x64 objects for what the kernel needs of their code.

Usage: check_code.py OBJDUMP READOBJ OBJ...

1. Unwind data: every function has a .pdata entry, or is a leaf that never
   moves the stack pointer, saves a register or calls (the x64 ABI needs no
   entry for those). Without it the kernel cannot unwind through the
   function: a bug check or an exception in it takes the machine down
   without a usable stack.
2. Pageable and discardable code: nothing in PAGE or INIT takes a spin lock
   or writes the IRQL register itself. Code that runs at DISPATCH_LEVEL must
   be resident; the pageable routine may call a resident one that raises.

Prints what it checked; exits 1 with every fault listed.
"""
import re
import subprocess
import sys

# The routines that raise the IRQL, and the instruction that does it inline.
RAISING_CALLS = ("KeAcquireSpinLockRaiseToDpc", "KeAcquireSpinLock",
                 "KfRaiseIrql", "KeRaiseIrqlToDpcLevel")
CR8_WRITE = re.compile(r"\bmovq?\s+%\w+,\s*%cr8\b")
# What makes a function a frame function, needing unwind data.
FRAME_INSN = re.compile(r"^(push|call|enter)\w*\b|,\s*%rsp$")
SECTION = re.compile(r"^Disassembly of section (\S+):")
RELOC = re.compile(r"^\s+[0-9a-f]+:\s+IMAGE_REL_AMD64_\w+\s+(\S+)")
INSN = re.compile(r"^\s+[0-9a-f]+:\s+(.*)$")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True,
                          text=True).stdout


def code_sections(readobj, obj):
    """Section numbers of the object's code sections, in order, with names."""
    sections = []
    number = name = size = None
    for line in run(readobj, "--sections", obj).splitlines():
        m = re.match(r"\s*Number:\s+(\d+)", line)
        if m:
            number = int(m.group(1))
        m = re.match(r"\s*Name:\s+(\S+)", line)
        if m:
            name = m.group(1)
        m = re.match(r"\s*RawDataSize:\s+(\d+)", line)
        if m:
            size = int(m.group(1))
        # objdump shows no empty section.
        if "IMAGE_SCN_CNT_CODE" in line and size:
            sections.append((number, name))
    return sections


def function_starts(objdump, obj):
    """Section number -> {offset: name} of the function symbols."""
    starts = {}
    for line in run(objdump, "-t", obj).splitlines():
        m = re.match(r"\[\s*\d+\]\(sec\s+(\d+)\).*\(ty\s+20\).*\s0x([0-9a-f]+) (\S+)$",
                     line)
        if m:
            starts.setdefault(int(m.group(1)), {})[int(m.group(2), 16)] = m.group(3)
    return starts


def functions(objdump, readobj, obj):
    """(section name, function) -> [instruction or 'reloc SYMBOL' lines]."""
    sections = iter(code_sections(readobj, obj))
    starts = function_starts(objdump, obj)
    out = {}
    names = {}
    section = None
    current = None
    for line in run(objdump, "-d", "-r", "--no-show-raw-insn",
                    obj).splitlines():
        if SECTION.match(line):
            number, section = next(sections)
            names = starts.get(number, {})
            current = None
            continue
        m = RELOC.match(line)
        if m:
            if current is not None:
                current.append("reloc " + m.group(1))
            continue
        m = INSN.match(line)
        if not m:
            continue
        offset = int(line.split(":")[0], 16)
        if offset in names:
            current = out.setdefault((section, names[offset]), [])
        if current is not None:
            current.append(m.group(1).strip())
    return out


def unwound(readobj, obj):
    starts = set()
    for line in run(readobj, "--unwind", obj).splitlines():
        m = re.match(r"\s*StartAddress:\s+(\S+)", line)
        if m:
            starts.add(m.group(1))
    return starts


def main():
    objdump, readobj, objs = sys.argv[1], sys.argv[2], sys.argv[3:]
    faults = []
    framed = leaves = pageable = 0
    for obj in objs:
        starts = unwound(readobj, obj)
        for (section, name), body in functions(objdump, readobj, obj).items():
            is_frame = any(FRAME_INSN.search(i) for i in body
                           if not i.startswith("reloc "))
            if name in starts:
                framed += 1
            elif is_frame:
                faults.append(f"{obj}: {name} sets up a frame but has no "
                              "unwind data")
            else:
                leaves += 1
            if section not in ("PAGE", "INIT"):
                continue
            pageable += 1
            for i in body:
                if i.startswith("reloc ") and i.split()[1].removeprefix(
                        "__imp_") in RAISING_CALLS:
                    faults.append(f"{obj}: {name} in {section} calls "
                                  f"{i.split()[1]}")
                elif CR8_WRITE.search(i):
                    faults.append(f"{obj}: {name} in {section} writes the "
                                  "IRQL register")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        return 1
    print(f"check_code: {framed} functions with unwind data, {leaves} frameless "
          f"leaves; {pageable} in PAGE or INIT, none raising the IRQL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
