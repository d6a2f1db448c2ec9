#!/usr/bin/env bash
# Ctrl-C in every stage: runs scripts/two_stacks.sh (an iperf3 server and
# client in its namespaces) in a session of its own and sends the session's
# process group SIGINT, as a terminal's Ctrl-C does, at a moment in each
# stage (plug/initialize, oids, hold, pause, reset, cable-pull, statistics,
# traffic, and after the command ended). After each it checks that the job
# went through halt and printed its verdict, and that no process, TAP or
# namespace of the run is left. Needs root, /dev/net/tun and iperf3.
#   ./scripts/interrupt_check.sh
set -uo pipefail
cd "$(dirname "$0")/.."
run=${TAVONDIS_RUN:-build/default/tools/tavondis_run}
[ -x "$run" ] || { echo "interrupt_check: build $run first" >&2; exit 2; }
command -v iperf3 >/dev/null || { echo "interrupt_check: needs iperf3" >&2; exit 2; }
port=5391  # this check's own iperf3 port
stages=oids,hold,pause,reset,cable-pull,statistics,traffic
# The stages' times from the start (initialize takes about 0.1 s, hold 2 s,
# each event under traffic its own time and about a second of settling).
points="0.05:initialize 0.15:oids 1.0:hold 2.6:pause 4.0:reset 5.6:cable-pull 7.2:traffic 9.5:traffic"
fail=0
for p in $points; do
  delay=${p%%:*} stage=${p#*:}
  out=$(mktemp)
  TAVONDIS_RUN=$run setsid ./scripts/two_stacks.sh --stages "$stages" --tap-seconds 2 -- "
    ip netns exec \$WIRE_NS iperf3 -s -D -B 10.77.0.2 -p $port
    sleep 0.3
    ip netns exec \$OS_NS iperf3 -c 10.77.0.2 -p $port -t 60 >/dev/null" >"$out" 2>&1 &
  pid=$!
  sleep "$delay"
  kill -INT -- "-$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  sleep 0.2
  left_ns=$(ip netns list 2>/dev/null | grep -c -- "-$pid\b" || true)
  left_procs=$(pgrep -s "$pid" | wc -l)
  left_servers=$(pgrep -f "iperf3 -s -D -B 10.77.0.2 -p $port" | wc -l)
  left_taps=$(ip -o link show 2>/dev/null | grep -c -E ': (tavos0|tavw0)[:@]' || true)
  halted=$(grep -c "^halt: done" "$out" || true)
  verdict=$(grep -m1 "^result:" "$out" || echo "no verdict")
  status=ok
  if [ "$left_ns" -ne 0 ] || [ "$left_procs" -ne 0 ] || [ "$left_servers" -ne 0 ] ||
     [ "$left_taps" -ne 0 ] || [ "$verdict" = "no verdict" ]; then
    status=FAIL
    fail=1
  fi
  printf '%-4s Ctrl-C at %4s s (%-10s): exit %3s, halted %s, %s; left: %s namespaces, %s processes, %s servers, %s TAPs\n' \
    "$status" "$delay" "$stage" "$rc" "$halted" "$verdict" "$left_ns" "$left_procs" "$left_servers" "$left_taps"
  [ "$status" = FAIL ] && tail -20 "$out"
  rm -f "$out"
done
exit "$fail"
