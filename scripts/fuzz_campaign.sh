#!/usr/bin/env bash
# A longer fuzzing campaign and the line-coverage report of driver/.
#
#   scripts/fuzz_campaign.sh SECONDS JOBS [OUT] [TARGET...]
#
# For each target (default: every directory of tests/fuzz/corpus) runs
# libFuzzer for SECONDS with JOBS worker processes (fork mode), starting from
# OUT/corpus/<target> and the repository's seeds and merging what it finds
# into OUT/corpus/<target> (OUT defaults to ../tavondis-fuzz, outside the
# repository). Executions add up in OUT/executions.tsv. Crashes land in
# OUT/artifacts/<target>/; add each one, once fixed, to the repository's
# corpus as tests/fuzz/corpus/<target>/regress-<name>.
#
# Then builds the targets with source-based coverage, replays every corpus
# (OUT's and the repository's; once as fuzzed and once with every debug
# message on), and writes OUT/coverage/report.txt (llvm-cov's per-file line
# summary of driver/) and OUT/coverage/unreached.txt (every line of driver/
# that no target reached). SECONDS 0 only writes the report; NO_COVERAGE=1
# skips it (for campaigns run side by side, one target each).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,20p' "$0"; exit 2; }
seconds=$1
jobs=$2
out=${3:-../tavondis-fuzz}
shift $(($# < 3 ? $# : 3))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
cores=$(nproc)
repo=$(pwd)

build() {  # dir, extra cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTAVONDIS_FUZZ=ON -DTAVONDIS_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$((cores < 4 ? cores : 4))" --target fuzz_all
}

if [ "$seconds" -gt 0 ]; then
  build build/fuzz
  for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/logs"
    run="$out/logs/$t-$(date -u +%Y%m%dT%H%M%S)"
    mkdir -p "$run"
    echo "campaign: $t for ${seconds}s with $jobs jobs (logs in $run)"
    # JOBS independent fuzzers sharing the corpus directory (each one logs
    # to fuzz-<n>.log); a fuzzer that finds a crash stops and leaves it in
    # the artifacts directory.
    (cd "$run" && "$repo/build/fuzz/tests/fuzz/fuzz_$t" -jobs="$jobs" -workers="$jobs" \
      -print_final_stats=1 -max_total_time="$seconds" -timeout=60 \
      -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" "$repo/tests/fuzz/corpus/$t") \
      >"$run/main.log" 2>&1 || true
    runs=$(cat "$run"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
    printf '%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "${runs:-0}" "$seconds" >>"$out/executions.tsv"
    crashes=$(find "$out/artifacts/$t" -type f | wc -l)
    echo "campaign: $t ran ${runs:-0} executions; $crashes crash inputs in $out/artifacts/$t"
  done
  echo "campaign: executions so far per target:"
  awk -F'\t' '{n[$2] += $3} END {for (t in n) printf "  %s %d\n", t, n[t]}' "$out/executions.tsv"
fi

[ "${NO_COVERAGE:-0}" = 1 ] && exit 0

# Coverage of driver/ by the corpora.
cov=build/fuzz-cov
build "$cov" -DTAVONDIS_FUZZ_COVERAGE=ON
rm -rf "$out/coverage"
mkdir -p "$out/coverage/raw"
objects=()
for t in "${targets[@]}"; do
  b="$cov/tests/fuzz/fuzz_$t"
  objects+=(-object "$b")
  dirs=("tests/fuzz/corpus/$t")
  [ -d "$out/corpus/$t" ] && dirs+=("$out/corpus/$t")
  LLVM_PROFILE_FILE="$out/coverage/raw/$t-%p.profraw" "$b" -runs=0 "${dirs[@]}" \
    >"$out/coverage/replay-$t.log" 2>&1 || echo "coverage: $t failed on its corpus (see $out/coverage/replay-$t.log)"
  TAVFUZZ_DEBUGLEVEL=0xFFFFFFFF LLVM_PROFILE_FILE="$out/coverage/raw/$t-log-%p.profraw" "$b" -runs=0 \
    "${dirs[@]}" >"$out/coverage/replay-$t-logging.log" 2>&1 ||
    echo "coverage: $t failed on its corpus with logging on"
done
llvm-profdata-14 merge -sparse "$out"/coverage/raw/*.profraw -o "$out/coverage/driver.profdata"
src=$(pwd)/driver
llvm-cov-14 report "${objects[@]:1}" -instr-profile="$out/coverage/driver.profdata" \
  "$src" >"$out/coverage/report.txt"
# Lines with a count of 0, as file:line: text.
llvm-cov-14 show "${objects[@]:1}" -instr-profile="$out/coverage/driver.profdata" \
  -show-line-counts -use-color=false "$src" |
  awk -v root="$src/" '
    /^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(root, "driver/", file); next }
    match($0, /^ *([0-9]+)\| *0\|/) {
      split($0, f, "|"); line = f[1]; gsub(/ /, "", line)
      text = substr($0, index($0, f[3]))
      printf "%s:%s:%s\n", file, line, text
    }' >"$out/coverage/unreached.txt"
tail -n 1 "$out/coverage/report.txt"
echo "coverage: $(wc -l <"$out/coverage/unreached.txt") lines of driver/ unreached; see $out/coverage/"
