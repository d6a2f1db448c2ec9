#!/usr/bin/env bash
# The job's throughput beside its anchors (a benchmark, not a test; CI does
# not run it). For ROUNDS interleaved rounds, each path in fresh network
# namespaces of its own: a veth pair (the kernel only), a bare relay of ours
# between two TAPs (bench/tap_relay.cpp: one read and one write per frame),
# and the job in two-stack mode (scripts/two_stacks.sh). On each, iperf3 TCP
# for SECONDS each way and UDP at each fixed rate from the OS side; then
# every round's figures, the medians, and the job's share of the relay.
# All traffic stays inside the namespaces. Needs root, /dev/net/tun,
# iperf3 and python3.
#
#   bench/anchors.sh [ROUNDS [SECONDS [UDP_RATES]]] [-- JOB OPTIONS]
#   bench/anchors.sh 3 10 "200M 1000M" -- --usb-rate 5000
#
# Pin it to cores you name, e.g. taskset -c 7-9 bench/anchors.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3 secs=10 rates="200M 1000M"
[ $# -gt 0 ] && [ "$1" != "--" ] && { rounds=$1; shift; }
[ $# -gt 0 ] && [ "$1" != "--" ] && { secs=$1; shift; }
[ $# -gt 0 ] && [ "$1" != "--" ] && { rates=$1; shift; }
[ "${1:-}" = "--" ] && shift
job_args=("$@")

[ "$(id -u)" -eq 0 ] || { echo "anchors: needs root" >&2; exit 2; }
for tool in iperf3 python3 ip; do
  command -v "$tool" >/dev/null || { echo "anchors: needs $tool" >&2; exit 2; }
done

build=build/default
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVONDIS_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tav_tap_relay tavondis_run >/dev/null
relay_bin=$build/bench/tav_tap_relay
export TAVONDIS_RUN=$build/tools/tavondis_run

work=$(mktemp -d)
A=tav-anc-a-$$ B=tav-anc-b-$$
pids=()
teardown() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  pids=()
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
}
trap 'teardown; rm -rf "$work"' EXIT

two_namespaces() {
  ip netns add "$A"
  ip netns add "$B"
  ip -n "$A" link set lo up
  ip -n "$B" link set lo up
}

address() {  # NS IFACE IP
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
}

# The measurements, run with A holding 10.77.0.1 and B 10.77.0.2. Writes
# "name value" lines to $1.
measure() {
  local out=$1
  ip netns exec "$B" iperf3 -s -B 10.77.0.2 -p 5301 >/dev/null 2>&1 &
  pids+=($!)
  ip netns exec "$A" iperf3 -s -B 10.77.0.1 -p 5302 >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  ip netns exec "$A" iperf3 -c 10.77.0.2 -p 5301 -t "$secs" -J >"$work/tcp_out.json" || true
  ip netns exec "$B" iperf3 -c 10.77.0.1 -p 5302 -t "$secs" -J >"$work/tcp_in.json" || true
  for r in $rates; do
    ip netns exec "$A" iperf3 -c 10.77.0.2 -p 5301 -u -b "$r" -l 1400 -w 4M -t "$secs" -J \
      >"$work/udp_$r.json" || true
  done
  python3 - "$work" "$rates" >"$out" <<'EOF'
import json, sys
work, rates = sys.argv[1], sys.argv[2].split()
def load(name):
    try:
        with open(f"{work}/{name}.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}
def tcp(name):
    s = load(name).get("end", {}).get("sum_received", {})
    return s.get("bits_per_second", 0) / 1e6
print("tcp_out", f"{tcp('tcp_out'):.0f}")
print("tcp_in", f"{tcp('tcp_in'):.0f}")
for r in rates:
    s = load(f"udp_{r}").get("end", {}).get("sum", {})
    lost = s.get("lost_percent")
    print(f"udp_{r}_loss", "nan" if lost is None else f"{lost:.2f}")
    print(f"udp_{r}_got", f"{s.get('bits_per_second', 0) * (1 - (100 if lost is None else lost) / 100) / 1e6:.0f}")
EOF
}

run_veth() {
  two_namespaces
  ip link add tavanc0 netns "$A" type veth peer name tavanc1 netns "$B"
  address "$A" tavanc0 10.77.0.1
  address "$B" tavanc1 10.77.0.2
  measure "$1"
  teardown
}

run_relay() {
  two_namespaces
  "$relay_bin" tavanca tavancb >"$work/relay.out" &
  pids+=($!)
  for _ in $(seq 1 50); do grep -q ready "$work/relay.out" && break; sleep 0.1; done
  ip link set tavanca netns "$A"
  ip link set tavancb netns "$B"
  address "$A" tavanca 10.77.0.1
  address "$B" tavancb 10.77.0.2
  measure "$1"
  teardown
}

run_job() {
  # two_stacks.sh makes and removes its own namespaces; the measurement runs
  # inside them with the same addresses.
  local out=$1
  A_SAVE=$A B_SAVE=$B
  ./scripts/two_stacks.sh "${job_args[@]}" -- "
    A=\$OS_NS B=\$WIRE_NS
    $(declare -f measure)
    secs=$secs rates='$rates' work=$work pids=()
    measure $out
    for p in \"\${pids[@]}\"; do kill \$p 2>/dev/null; wait \$p 2>/dev/null; done
    true
  " >"$work/job_report.txt" 2>&1 || echo "anchors: the job run failed (report: $work/job_report.txt)" >&2
  grep -E "^result:|usb ntbs" "$work/job_report.txt" | sed 's/^/    job: /' >&2 || true
  A=$A_SAVE B=$B_SAVE
}

for round in $(seq 1 "$rounds"); do
  for path in veth relay job; do
    echo "round $round: $path" >&2
    "run_$path" "$work/r${round}_$path.txt"
  done
done

python3 - "$work" "$rounds" "$rates" "$secs" <<'EOF'
import statistics, sys
work, rounds, rates, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4]
paths = ["veth", "relay", "job"]
def read(r, p):
    d = {}
    try:
        for line in open(f"{work}/r{r}_{p}.txt"):
            k, v = line.split()
            d[k] = float(v)
    except OSError:
        pass
    return d
data = {(r, p): read(r, p) for r in range(1, rounds + 1) for p in paths}
keys = ["tcp_out", "tcp_in"]
for rate in rates:
    keys += [f"udp_{rate}_got", f"udp_{rate}_loss"]
label = {"tcp_out": "TCP OS side -> wire, Mbit/s", "tcp_in": "TCP wire -> OS side, Mbit/s"}
for rate in rates:
    label[f"udp_{rate}_got"] = f"UDP {rate} offered, Mbit/s arrived"
    label[f"udp_{rate}_loss"] = f"UDP {rate} offered, % lost"
print(f"iperf3, {secs} s a test, {rounds} interleaved round(s), fresh namespaces each")
head = f"{'figure':38}" + "".join(f"{p:>10}" for p in paths) + f"{'job/relay':>11}"
for r in range(1, rounds + 1):
    print(f"\nround {r}\n{head}")
    for k in keys:
        v = [data[(r, p)].get(k, float("nan")) for p in paths]
        share = "" if "loss" in k or not v[1] else f"{100 * v[2] / v[1]:10.0f}%"
        print(f"{label[k]:38}" + "".join(f"{x:10.2f}" if "loss" in k else f"{x:10.0f}" for x in v) + share)
print(f"\nmedian\n{head}")
for k in keys:
    v = []
    for p in paths:
        xs = [data[(r, p)][k] for r in range(1, rounds + 1) if k in data[(r, p)]]
        v.append(statistics.median(xs) if xs else float("nan"))
    share = "" if "loss" in k or not v[1] else f"{100 * v[2] / v[1]:10.0f}%"
    print(f"{label[k]:38}" + "".join(f"{x:10.2f}" if "loss" in k else f"{x:10.0f}" for x in v) + share)
EOF
