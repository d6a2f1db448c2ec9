#!/usr/bin/env bash
# The fuzz step of the test run: builds the libFuzzer targets (clang-14 with
# the address and undefined-behaviour sanitizers), replays every corpus in
# tests/fuzz/corpus (once as fuzzed, once with the driver's debug messages
# all on), then fuzzes each target from a fixed seed for SECONDS, as many at
# once as there are cores. A crash, a breached rule or an oracle's failure
# fails the run; the input that did it is kept in build/fuzz/artifacts/.
#
# The replay is the step's fixed verdict: the same inputs on every machine.
# The fuzzing after it is bounded by time (-max_total_time), and by a count
# of inputs as a second bound: what a machine twice as fast as the one the
# rates below were measured on runs in that time, so a fast machine stops
# at the count and a slow one at the time. How far it gets depends on the
# machine; what it reports never does: a failure is a fault, with its input.
# Finding new faults is the campaigns' job (scripts/fuzz_campaign.sh).
#
#   scripts/fuzz_ci.sh [SECONDS per target, default 10] [SEED, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
seed=${2:-1}
jobs=$(nproc)
build=build/fuzz
corpus=tests/fuzz/corpus

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTAVONDIS_FUZZ=ON -DTAVONDIS_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_all

targets=()
for dir in "$corpus"/*/; do targets+=("$(basename "$dir")"); done
bin() { echo "$build/tests/fuzz/fuzz_$1"; }
# Executions per second of each target from the repository's corpus, on
# one core of a loaded machine (clang-14 -O2, ASan and UBSan).
rate() {
  case $1 in
    ntb16) echo 150000 ;;
    oid) echo 24000 ;;
    receive) echo 22000 ;;
    notify) echo 10000 ;;
    keywords) echo 2500 ;;
    lifecycle) echo 2400 ;;
    *) echo 2000 ;;
  esac
}
mkdir -p "$build/artifacts"

for t in "${targets[@]}"; do
  echo "fuzz: replaying $corpus/$t"
  "$(bin "$t")" -runs=0 -artifact_prefix="$build/artifacts/$t-" "$corpus/$t" 2>"$build/replay-$t.log" ||
    { tail -n 40 "$build/replay-$t.log"; echo "fuzz: $t failed on its corpus" >&2; exit 1; }
  TAVFUZZ_DEBUGLEVEL=0xFFFFFFFF "$(bin "$t")" -runs=0 -artifact_prefix="$build/artifacts/$t-" \
    "$corpus/$t" 2>"$build/replay-$t-logging.log" ||
    { tail -n 40 "$build/replay-$t-logging.log"; echo "fuzz: $t failed on its corpus with logging on" >&2; exit 1; }
done

# Each target fuzzes a scratch copy of its corpus; new inputs stay there.
pids=()
names=()
status=0
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if ! wait "$pid"; then
    tail -n 40 "$build/fuzz-$name.log"
    echo "fuzz: $name found a fault (input in $build/artifacts/)" >&2
    status=1
  else
    grep -h 'stat::number_of_executed_units\|stat::average_exec_per_sec' "$build/fuzz-$name.log" |
      sed "s/^/fuzz: $name /"
  fi
}
for t in "${targets[@]}"; do
  rm -rf "$build/scratch/$t"
  mkdir -p "$build/scratch/$t"
  "$(bin "$t")" -seed="$seed" -max_total_time="$seconds" -runs=$((2 * seconds * $(rate "$t"))) \
    -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$build/artifacts/$t-" "$build/scratch/$t" "$corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then wait_one; fi
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
exit $status
