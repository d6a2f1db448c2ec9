#!/usr/bin/env bash
# Two Linux network stacks talking through the driver: the OS side of the
# adapter on TAP tavos0 (10.77.0.1/24) in namespace tav-os-PID, the device's
# wire on TAP tavw0 (10.77.0.2/24) in namespace tav-wire-PID. The main job
# runs with both TAPs; once the link is up the given command runs (with
# $OS_NS and $WIRE_NS set; default: a ping each way), then the job halts and
# prints its verdict and traffic figures. On any exit (the command's end, a
# failure, Ctrl-C or SIGTERM) the job is stopped through halt and its report
# printed, every process left in the two namespaces (servers the command
# started) is ended and the namespaces go. Needs root (namespaces, TAPs) and
# /dev/net/tun.
#   ./scripts/two_stacks.sh
#   ./scripts/two_stacks.sh 'ip netns exec $OS_NS ping -c 5 10.77.0.2'
#   ./scripts/two_stacks.sh --json report.json -- 'ip netns exec ...'
set -euo pipefail
cd "$(dirname "$0")/.."
job_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ] && [ "${1#--}" != "$1" ]; do
  case "$1" in
    --progress) job_args+=("$1"); shift ;;
    *) job_args+=("$1" "$2"); shift 2 ;;
  esac
done
[ "${1:-}" = "--" ] && shift
command=${1:-'ip netns exec $OS_NS ping -c 3 -i 0.2 10.77.0.2 && ip netns exec $WIRE_NS ping -c 3 -i 0.2 10.77.0.1'}

if [ "$(id -u)" -ne 0 ]; then
  echo "two_stacks.sh: needs root (network namespaces and TAP interfaces)" >&2
  exit 2
fi
if [ ! -c /dev/net/tun ]; then
  echo "two_stacks.sh: no /dev/net/tun here (load the tun module, or give the container the device)" >&2
  exit 2
fi
if [ -z "${TAVONDIS_RUN:-}" ]; then
  ./scripts/setup.sh >/dev/null
  cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/default -j"$(nproc)" --target tavondis_run >/dev/null
  TAVONDIS_RUN=build/default/tools/tavondis_run
fi

export OS_NS=tav-os-$$ WIRE_NS=tav-wire-$$
job=""
out=$(mktemp)
job_rc=0
# Ends every process still in one of our namespaces (by its PID).
end_namespace() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -z "$pids" ] && return 0
  kill $pids 2>/dev/null || true
  for _ in $(seq 1 50); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$job" ]; then
    # Through halt, the counts and the verdict: the report is printed.
    kill -TERM "$job" 2>/dev/null || true
    wait "$job" || job_rc=$?
    job=""
  fi
  [ -s "$out" ] && cat "$out"
  rm -f "$out"
  end_namespace "$OS_NS"
  end_namespace "$WIRE_NS"
  ip netns del "$OS_NS" 2>/dev/null || true
  ip netns del "$WIRE_NS" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ip netns add "$OS_NS"
ip netns add "$WIRE_NS"
ip -n "$OS_NS" link set lo up
ip -n "$WIRE_NS" link set lo up

# The job ignores the terminal's Ctrl-C; the cleanup stops it with SIGTERM.
( trap '' INT; exec "$TAVONDIS_RUN" --upper-tap tavos0,10.77.0.1/24 --upper-netns "$OS_NS" \
  --tap tavw0,10.77.0.2/24 --tap-netns "$WIRE_NS" "${job_args[@]}" >"$out" ) &
job=$!
# The OS side is ready once its carrier is up (the adapter's link).
for _ in $(seq 1 300); do
  ip -n "$OS_NS" link show tavos0 2>/dev/null | grep -q LOWER_UP && break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
rc=0
bash -c "$command" || rc=$?
cleanup
[ "$rc" -ne 0 ] && { echo "two_stacks.sh: the command failed ($rc)" >&2; exit "$rc"; }
exit "$job_rc"
