#!/bin/sh
# Instructions per frame of each data path, split by the part of the tree
# that ran them, measured with callgrind on bench/probe_datapath.cpp.
#
#   bench/callgrind_paths.sh [build dir] [iterations] [path...]
#
# The build dir defaults to build/default (configure and build it first:
# the probe is the tav_probe target). Only the probe's measured iterations
# are counted; library code is charged to the repository code that called
# it, and code inlined from another file of the repository to that file's
# part (the model's inline routines in platform/'s headers are the model's,
# wherever they are inlined). "model" is everything that is not driver/ (platform, lowerdrv, host
# and what they call); "all" is driver and model, and "harness" the probe's
# own code (bench/: the send ring, the rig), beside them. The idle row is per
# deferred-work pass.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/default}
iterations=${2:-500}
[ $# -gt 2 ] && shift 2 || set --
paths=${*:-"send rx1 rx8 idle nbls-1 nbls-8 nbls-64 nbs-1 nbs-8 nbs-64"}

probe=$build/bench/tav_probe
[ -x "$probe" ] || { echo "no $probe: build the tav_probe target" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-9s %7s %8s %8s %8s %8s %8s %8s %8s %8s\n' path frames all driver \
  platform lowerdrv host other model harness
for path in $paths; do
  out=$work/$path.out
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
    "$probe" "$path" "$iterations" >"$work/$path.txt" 2>"$work/$path.err" || {
    echo "$path: the probe failed" >&2
    cat "$work/$path.err" >&2
    exit 1
  }
  frames=$(sed -n 's/.*frames=\([0-9]*\).*/\1/p' "$work/$path.txt")
  passes=$(sed -n 's/.*passes=\([0-9]*\).*/\1/p' "$work/$path.txt")
  per=$frames
  [ "$per" -eq 0 ] && per=$passes
  python3 "$here/callgrind_split.py" "$root" "$out" "$per" | awk \
    -v path="$path" -v n="$((frames / iterations))" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      model = v["all"] - v["driver"] - v["bench"]
      printf "%-9s %7d %8d %8d %8d %8d %8d %8d %8d %8d\n", path, n, v["all"] - v["bench"],
        v["driver"], v["platform"], v["lowerdrv"], v["host"], v["other"], model,
        v["bench"]
    }'
done
