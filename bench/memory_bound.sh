#!/usr/bin/env bash
# Memory over long runs (a benchmark, not a test): how much the job's
# resident memory grows
#  1. over 65,535 pings on the virtual clock: the largest resident set of a
#     run of 65,535 pings against one of 6,553 (the growth the 58,982 pings
#     between cost; the bound is 8 MB);
#  2. over MINUTES (default 10) of full-speed iperf3 TCP each way through two
#     Linux stacks (scripts/two_stacks.sh, needs root and iperf3): the job's
#     resident memory per interval, after its first minute against its
#     largest later (the bound is 32 MB).
#   bench/memory_bound.sh [MINUTES]     # 0 skips the second
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
run=${TAVONDIS_RUN:-build/default/tools/tavondis_run}
[ -x "$run" ] || { echo "memory_bound: build $run first" >&2; exit 2; }
peak_kb() {  # the largest VmRSS of a run of the job with these arguments
  "$run" "$@" >/dev/null &
  local pid=$! peak=0 kb
  while kill -0 "$pid" 2>/dev/null; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
    sleep 0.05
  done
  wait "$pid" || true
  echo "$peak"
}
small=$(peak_kb --pings 6553)
large=$(peak_kb --pings 65535)
echo "pings on the virtual clock: largest resident set $((small / 1024)) MB with 6,553 pings, $((large / 1024)) MB with 65,535: $(( (large - small) / 1024 )) MB for 58,982 more (bound 8 MB)"
[ "$minutes" -eq 0 ] && exit 0
secs=$((minutes * 60))
json=$(mktemp /tmp/tavondis-memory.XXXXXX.json)
TAVONDIS_RUN=$run ./scripts/two_stacks.sh --json "$json" --interval-ms 10000 --stages traffic -- "
  ip netns exec \$WIRE_NS iperf3 -s -D -1 -B 10.77.0.2 -p 5201
  ip netns exec \$OS_NS iperf3 -s -D -1 -B 10.77.0.1 -p 5202
  sleep 0.5
  ip netns exec \$OS_NS iperf3 -c 10.77.0.2 -p 5201 -t $secs | tail -3
  ip netns exec \$WIRE_NS iperf3 -c 10.77.0.1 -p 5202 -t $secs | tail -3
" | grep -E "sender|receiver|result"
python3 - "$json" <<'PY'
import json, sys
iv = json.load(open(sys.argv[1]))["intervals"]
warm = next((s for s in iv if s["start_ms"] + s["ms"] >= 60000), None)
if warm is None:
    sys.exit("memory_bound: the run was shorter than a minute")
later = max(s["rss_kb"] for s in iv[iv.index(warm):])
print(f"iperf3 each way: resident memory {warm['rss_kb'] / 1024:.1f} MB after the first minute, "
      f"{later / 1024:.1f} MB at most later, {iv[-1]['rss_kb'] / 1024:.1f} MB last: "
      f"{(later - warm['rss_kb']) / 1024:+.1f} MB (bound 32 MB)")
PY
rm -f "$json"
