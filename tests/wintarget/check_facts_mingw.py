#!/usr/bin/env python3
"""Checks the rows of tests/wintarget/windows_facts.h that name a mingw-w64
header as their reference against that header itself: each such size,
alignment, offset and value is compiled as a static assertion for
x86_64-w64-mingw32 against Debian's mingw-w64-x86-64-dev headers, so a number
mistyped in the table (rather than in our declarations) fails too.

usage: check_facts_mingw.py REPO_ROOT [CLANG]"""
import os
import subprocess
import sys
import tempfile

MINGW = "/usr/share/mingw-w64/include"


def rows(root, clang):
    # Let the preprocessor flatten the table: one line per row.
    src = (
        '#include "tests/wintarget/windows_facts.h"\n'
        "#define ROW_R(t, s, a, ref) @R|t|s|a|ref\n"
        "#define ROW_F(t, f, o, ref) @F|t|f|o|ref\n"
        "#define ROW_V(n, v, ref) @V|n|v|ref\n"
        "WINDOWS_RECORDS(ROW_R)\nWINDOWS_FIELDS(ROW_F)\nWINDOWS_VALUES(ROW_V)\n"
    )
    out = subprocess.run(
        [clang, "-E", "-P", "-x", "c", "-I", root, "-"],
        input=src, capture_output=True, text=True, check=True).stdout
    for chunk in out.split("@")[1:]:
        parts = [p.strip() for p in chunk.split("|")]
        # Adjacent string literals of the reference, as one string.
        ref = "".join(s.strip().strip('"') for s in parts[-1].split('" "'))
        yield parts[0], parts[1:-1], ref


def main():
    root = sys.argv[1]
    clang = sys.argv[2] if len(sys.argv) > 2 else "clang-14"
    if not os.path.isdir(os.path.join(MINGW, "ddk")):
        print("check_facts_mingw: %s/ddk is missing "
              "(scripts/setup.sh installs mingw-w64-x86-64-dev)" % MINGW)
        return 1
    checks = []
    for kind, args, ref in rows(root, clang):
        if not ref.startswith("mingw-w64"):
            continue
        why = '"%s row %s per %s"' % (kind, " ".join(args), ref)
        if kind == "R":
            t, size, align = args
            checks.append("_Static_assert(sizeof(%s) == %s && _Alignof(%s) == %s, %s);"
                          % (t, size, t, align, why))
        elif kind == "F":
            t, field, offset = args
            checks.append("_Static_assert(offsetof(%s, %s) == %s, %s);"
                          % (t, field, offset, why))
        else:
            name, value = args
            checks.append("_Static_assert((unsigned)(%s) == (unsigned)(%s), %s);"
                          % (name, value, why))
    code = ("#define UM_NDIS620 1\n#include <ntddk.h>\n#include <ntddndis.h>\n"
            "#include <ntstatus.h>\n#include <stddef.h>\n" + "\n".join(checks) + "\n")
    resource = subprocess.run([clang, "-print-resource-dir"], capture_output=True,
                              text=True, check=True).stdout.strip()
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as f:
        f.write(code)
        path = f.name
    try:
        r = subprocess.run(
            [clang, "--target=x86_64-w64-mingw32", "-nostdinc", "-isystem", MINGW,
             "-isystem", os.path.join(MINGW, "ddk"), "-isystem",
             os.path.join(resource, "include"), "-ferror-limit=0", "-w",
             "-fsyntax-only", path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        print("check_facts_mingw: rows of windows_facts.h differ from mingw-w64's headers")
        return 1
    print("check_facts_mingw: %d rows agree with mingw-w64's headers" % len(checks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
