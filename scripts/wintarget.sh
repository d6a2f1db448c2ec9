#!/usr/bin/env bash
# Builds the miniport for its real target, x64 Windows kernel mode, as far as
# a Linux machine can:
#  1. driver/ names no compiler builtin or GNU extension;
#  2. every driver source compiles for x86_64-pc-windows-msvc, freestanding,
#     warnings (GNU extensions included) as errors, and the platform records
#     keep their layouts under that ABI;
#  3. the objects need exactly the routines in tools/wintarget/imports.list,
#     and nothing that needs a C++ run time (static constructors, TLS);
#  4. the objects link into a native PE32+ image against mingw-w64's import
#     libraries for ndis.sys, ntoskrnl.exe and hal.dll (made from the real
#     modules' export tables) and one made from the list for the lower
#     driver; its import table is exactly that list. Every frame function
#     has unwind data, and pageable or discardable code raises no IRQL;
#  5. the image has its INIT (discardable) and PAGE sections, an exception
#     directory over every function and a valid checksum, written here.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

CXX=clang++-14
NM=llvm-nm-14
OBJDUMP=llvm-objdump-14
READOBJ=llvm-readobj-14
DLLTOOL=llvm-dlltool-14
LINK=lld-link-14
out=build/wintarget
list=tools/wintarget/imports.list
# mingw-w64-x86-64-dev's import libraries of the system's modules.
mingw_lib=/usr/x86_64-w64-mingw32/lib
declare -A system_lib=([ndis.sys]=libndis.a [ntoskrnl.exe]=libntoskrnl.a [hal.dll]=libhal.a)
jobs=$(nproc)

fail() {
  echo "wintarget: $*" >&2
  exit 1
}

for tool in "$CXX" "$NM" "$OBJDUMP" "$READOBJ" "$DLLTOOL" "$LINK" python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
for lib in "${system_lib[@]}"; do
  [ -f "$mingw_lib/$lib" ] || fail "$mingw_lib/$lib is missing (scripts/setup.sh installs mingw-w64-x86-64-dev)"
done

# 1. Builtins and extensions: reserved identifiers (other than the standard
# macros), GNU keywords, vendor attributes and pragmas.
pattern='\b__[A-Za-z_][A-Za-z0-9_]*|\b(asm|typeof)\b|\[\[ *(gnu|clang)::|#[[:space:]]*(pragma[[:space:]]+(GCC|clang)|include_next)'
ext=$(grep -rnE "$pattern" driver |
  sed -E 's/\b__(VA_ARGS__|cplusplus|FILE__|LINE__|func__)//g' | grep -E "$pattern" || true)
if [ -n "$ext" ]; then
  echo "$ext" >&2
  fail "driver/ uses compiler builtins or extensions; use the kernel's routines (platform/include)"
fi
echo "wintarget: driver/ uses no compiler builtin or extension"

# 2. Compile.
rm -rf "$out"
mkdir -p "$out/obj"
# Unwind tables: the kernel unwinds through every frame function (bug
# checks, exceptions), and -ffreestanding alone leaves them out.
flags=(--target=x86_64-pc-windows-msvc -std=c++20 -ffreestanding -fno-exceptions
  -fno-rtti -fms-extensions -funwind-tables -O2 -Wall -Wextra -Wgnu -Werror -I. -Iplatform/include)
# One object per source, named after its folder and file.
compile_one() {
  local src=$1
  local obj="$out/obj/$(echo "$src" | sed 's|^driver/||; s|/|_|g; s|\.cpp$|.obj|')"
  "$CXX" "${flags[@]}" -c "$src" -o "$obj" || {
    echo "wintarget: $src does not compile for x64 Windows kernel mode" >&2
    return 1
  }
}
export -f compile_one
export CXX out
export flags_text="${flags[*]}"
printf '%s\n' driver/*/*.cpp |
  xargs -P "$jobs" -n 1 bash -c 'read -ra flags <<<"$flags_text"; compile_one "$0"' ||
  fail "driver sources fail the Windows-target compile"
"$CXX" "${flags[@]}" -fsyntax-only tests/wintarget/layouts.cpp ||
  fail "platform record layouts differ under the Windows x64 ABI"
echo "wintarget: $(ls "$out"/obj/*.obj | wc -l) driver sources compile for x86_64-pc-windows-msvc kernel mode; layouts hold"

# 3. What the objects need from outside themselves.
objs=("$out"/obj/*.obj)
awk '/^\[/ { module = substr($0, 2, length($0) - 2); next }
     /^[A-Za-z_]/ { print module, $1 }' "$list" | sort -k2 >"$out/expected_pairs"
cut -d' ' -f2 "$out/expected_pairs" | sort -u >"$out/expected"
"$NM" --defined-only --extern-only --format=just-symbols "${objs[@]}" 2>/dev/null |
  grep -v ':$' | grep -v '^$' | sort -u >"$out/defined"
"$NM" --undefined-only --format=just-symbols "${objs[@]}" 2>/dev/null |
  grep -v ':$' | grep -v '^$' | sort -u >"$out/undefined"
comm -23 "$out/undefined" "$out/defined" >"$out/imports"
echo "wintarget: the objects import:"
sed 's/^/  /' "$out/imports"
unexpected=$(comm -23 "$out/imports" "$out/expected")
unused=$(comm -13 "$out/imports" "$out/expected")
[ -z "$unexpected" ] || fail "unexpected imports (not in $list):
$unexpected"
[ -z "$unused" ] || fail "$list names routines the driver no longer calls:
$unused"
# Dynamic initializers and thread-local data need a C++ run time that a
# kernel driver does not have.
for obj in "${objs[@]}"; do
  if "$READOBJ" --sections "$obj" | grep -qE 'Name: (\.CRT\$|\.tls)'; then
    fail "$obj has static constructors or thread-local data"
  fi
done
echo "wintarget: imports are exactly $list; no static constructors, no TLS"
# Unwind data for every frame function; nothing pageable or discardable
# raises the IRQL itself.
python3 tools/wintarget/check_code.py "$OBJDUMP" "$READOBJ" "${objs[@]}" ||
  fail "the objects' code is not what the kernel needs (above)"

# 4. Link a native image. A system module's routines resolve only against
# mingw-w64's import library of that module: the list may name only what it
# exports. The lower driver's come from an import library made from the list.
for module in $(cut -d' ' -f1 "$out/expected_pairs" | sort -u); do
  if [ -n "${system_lib[$module]:-}" ]; then
    "$NM" --defined-only --format=just-symbols "$mingw_lib/${system_lib[$module]}" 2>/dev/null |
      sort -u >"$out/$module.exports"
    missing=$(awk -v m="$module" '$1 == m { print $2 }' "$out/expected_pairs" |
      comm -23 - "$out/$module.exports")
    [ -z "$missing" ] || fail "$module does not export (mingw-w64's ${system_lib[$module]}):
$missing"
    continue
  fi
  [ "$module" = velkcr.sys ] || fail "$list names the unknown module $module"
  base=${module%.*}
  {
    echo "LIBRARY $module"
    echo "EXPORTS"
    awk -v m="$module" '$1 == m { print "  " $2 }' "$out/expected_pairs"
  } >"$out/$base.def"
  "$DLLTOOL" -m i386:x86-64 -d "$out/$base.def" -l "$out/$base.lib"
done
system_libs=()
for lib in "${system_lib[@]}"; do system_libs+=("$mingw_lib/$lib"); done
# INIT (DriverEntry) is discarded once it has returned: the WDK links with
# the same section flag.
"$LINK" /nologo /driver /section:INIT,ERD /subsystem:native,6.01 /entry:DriverEntry /nodefaultlib \
  /machine:x64 /out:"$out/tavondis.sys" "${objs[@]}" "$out"/velkcr.lib "${system_libs[@]}" ||
  fail "the objects do not link into a native image"
"$READOBJ" --file-headers "$out/tavondis.sys" >"$out/headers"
grep -q 'Magic: 0x20B' "$out/headers" || fail "tavondis.sys is not PE32+"
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' "$out/headers" || fail "tavondis.sys is not x64"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_NATIVE' "$out/headers" || fail "tavondis.sys is not native"
"$READOBJ" --coff-imports "$out/tavondis.sys" |
  awk '/Name:/ { module = tolower($2) } /Symbol:/ { print module, $2 }' | sort -k2 >"$out/image_pairs"
if ! diff -u "$out/expected_pairs" "$out/image_pairs" >&2; then
  fail "tavondis.sys imports differ from $list"
fi
echo "wintarget: tavondis.sys is a native PE32+ x64 image; its import table:"
awk '{ printf "  %-14s %s\n", $1, $2 }' "$out/image_pairs"

# 5. What the loader and the kernel look for in the image: the checksum
# (lld-link writes none; a driver's is checked), the sections with their
# characteristics, and the exception directory over every function.
python3 tools/wintarget/pe_checksum.py write "$out/tavondis.sys" >/dev/null
python3 tools/wintarget/pe_checksum.py check "$out/tavondis.sys" ||
  fail "tavondis.sys has no valid checksum"
# The check notices one changed byte.
cp "$out/tavondis.sys" "$out/corrupt.sys"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(1024); b = f.read(1)[0]; f.seek(1024); f.write(bytes([b ^ 1]))' "$out/corrupt.sys"
! python3 tools/wintarget/pe_checksum.py check "$out/corrupt.sys" 2>/dev/null ||
  fail "the checksum check passes an image with a changed byte"
stored=$("$OBJDUMP" -p "$out/tavondis.sys" | awk '$1 == "CheckSum" { print $2 }')
[ -n "$stored" ] && [ "$((16#$stored))" -ne 0 ] ||
  fail "llvm-objdump reads no checksum in tavondis.sys"
"$READOBJ" --sections "$out/tavondis.sys" |
  awk '/Name:/ { name = $2 } /Characteristics \[/ { print name, $3 }' |
  tr -d '()' >"$out/sections"
section_flags() { awk -v n="$1" '$1 == n { print $2 }' "$out/sections"; }
discardable=0x02000000
executable=0x20000000
# The unwind codes (.xdata) are merged into .rdata, as link.exe does.
for name in .text .pdata INIT PAGE; do
  [ -n "$(section_flags "$name")" ] || fail "tavondis.sys has no $name section"
done
for name in INIT PAGE; do
  (($(section_flags "$name") & executable)) || fail "tavondis.sys's $name is not code"
done
(($(section_flags INIT) & discardable)) || fail "tavondis.sys's INIT is not discardable"
for name in .text PAGE .pdata .rdata .data; do
  flags=$(section_flags "$name")
  [ -z "$flags" ] || ! ((flags & discardable)) || fail "tavondis.sys's $name is discardable"
done
"$READOBJ" --file-headers "$out/tavondis.sys" >"$out/headers"
exception_size=$(awk '/ExceptionTableSize:/ { print $2 }' "$out/headers")
[ -n "$exception_size" ] && [ "$((exception_size))" -ne 0 ] ||
  fail "tavondis.sys has no exception directory"
entries=$("$READOBJ" --unwind "$out/tavondis.sys" | grep -c 'RuntimeFunction {')
object_entries=$("$READOBJ" --unwind "${objs[@]}" | grep -c 'RuntimeFunction {')
[ "$((exception_size / 12))" -eq "$entries" ] ||
  fail "the exception directory holds $((exception_size / 12)) entries, .pdata $entries"
# The linker drops duplicate inline functions, and their entries with them.
[ "$entries" -le "$object_entries" ] && [ "$entries" -gt 0 ] ||
  fail "the image has $entries unwind entries, its objects $object_entries"
echo "wintarget: sections $(cut -d' ' -f1 "$out/sections" | tr '\n' ' ')(INIT discardable);" \
  "$entries unwind entries in the exception directory; CheckSum 0x$stored"
