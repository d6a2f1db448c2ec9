#!/usr/bin/env bash
# Soak on the real clock (not a test): MINUTES (default 30) of iperf3 TCP both
# ways at once and a ping flood between two network namespaces whose only
# path is the driver (scripts/two_stacks.sh), with a lifecycle event (pause,
# reset, cable pull, OIDs, statistics in turn) every EVERY seconds (default
# 5). Ping round trips are taken before and after the bulk traffic, while
# the job holds the adapter up with no events (stages hold, traffic with
# the events, hold; the script keeps time with the job). At the
# end: per interval the TCP throughput each way (iperf3), the job's own
# figures (frames each way, send queue, resident memory and the allocator's
# live heap in it, longest send), the
# events, the checks below and the job's verdict.
#   checks: last-interval TCP throughput >= 90 % of the first interval's,
#   ping after the bulk traffic within 2x of ping before it, resident memory
#   at its highest after the first minute < 32 MB above the first minute's,
#   and the job's verdict PASS.
# SOAK_INTERVAL=S sets the length of an interval (default 60 s for 10
# minutes or more, 10 s for one minute or more, else 2 s). Needs root, /dev/net/tun, iperf3, ping and python3. Pin it to a few cores
# with taskset, e.g. taskset -c 10-12 bench/soak.sh 30
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
every=${2:-5}
for tool in iperf3 ping python3; do
  command -v "$tool" >/dev/null || { echo "soak: needs $tool (apt-get install iperf3 iputils-ping python3)" >&2; exit 2; }
done
secs=$((minutes * 60))
interval=${SOAK_INTERVAL:-$(( secs >= 600 ? 60 : (secs >= 60 ? 10 : 2) ))}
dir=$(mktemp -d /tmp/tavondis-soak.XXXXXX)
echo "soak: $minutes min, an event every $every s, intervals of $interval s; files in $dir" >&2
export SOAK_DIR=$dir SOAK_SECS=$secs SOAK_INTERVAL=$interval
rc=0
# The job: quiet 10 s (ping before), the bulk with its events, quiet 10 s
# (ping after); the bulk stage lasts the iperf3 runs and a margin.
quiet=10
export SOAK_QUIET=$quiet
./scripts/two_stacks.sh --json "$dir/job.json" --progress \
  --stages hold,traffic,hold --tap-seconds "$quiet" \
  --traffic-seconds "$((secs + 4))" \
  --schedule pause,reset,cable-pull,oids,statistics \
  --schedule-every "$every" --interval-ms "$((interval * 1000))" -- '
  set -e
  t0=$(date +%s.%N)
  until_s() { sleep "$(awk -v a="$1" -v t0="$t0" -v now="$(date +%s.%N)" "BEGIN { d = a - (now - t0); print (d > 0 ? d : 0) }")"; }
  ping_rtt() { ip netns exec $OS_NS ping -q -c 400 -i 0.01 10.77.0.2 | tail -1; }
  ip netns exec $WIRE_NS iperf3 -s -D -1 -B 10.77.0.2 -p 5201
  ip netns exec $OS_NS iperf3 -s -D -1 -B 10.77.0.1 -p 5202
  sleep 1
  ping_rtt > $SOAK_DIR/ping_before.txt
  until_s $SOAK_QUIET
  ip netns exec $OS_NS iperf3 -c 10.77.0.2 -p 5201 -t $SOAK_SECS -i $SOAK_INTERVAL --json > $SOAK_DIR/os_to_wire.json &
  a=$!
  ip netns exec $WIRE_NS iperf3 -c 10.77.0.1 -p 5202 -t $SOAK_SECS -i $SOAK_INTERVAL --json > $SOAK_DIR/wire_to_os.json &
  b=$!
  ip netns exec $OS_NS ping -f -q -w $SOAK_SECS 10.77.0.2 > $SOAK_DIR/flood.txt 2>&1 &
  c=$!
  wait $a; wait $b; wait $c || true
  until_s $((SOAK_QUIET + SOAK_SECS + 8))
  ping_rtt > $SOAK_DIR/ping_after.txt
' 2>"$dir/progress.txt" | tee "$dir/job.txt" | tail -n 12 || rc=$?
python3 - "$dir" <<'PY' || rc=$?
import json, os, re, sys
d = sys.argv[1]
def load(name):
    try:
        with open(os.path.join(d, name)) as f:
            return json.load(f)
    except Exception as e:
        print(f"soak: cannot read {name}: {e}")
        return None
def avg_rtt(name):
    try:
        text = open(os.path.join(d, name)).read()
    except OSError:
        return None
    m = re.search(r"= [\d.]+/([\d.]+)/([\d.]+)/", text)
    return (float(m.group(1)), float(m.group(2))) if m else None
ok = True
def check(what, good, detail):
    global ok
    ok = ok and good
    print(f"  {'ok  ' if good else 'FAIL'} {what}: {detail}")
tcp = {}
for way, name in (("OS -> wire", "os_to_wire.json"), ("wire -> OS", "wire_to_os.json")):
    j = load(name)
    tcp[way] = [i["sum"]["bits_per_second"] / 1e6 for i in j["intervals"]] if j and "intervals" in j else []
job = load("job.json")
iv = job["intervals"] if job else []
print("\nper interval (TCP from iperf3; the rest from the job):")
print("    at s   TCP os->wire  TCP wire->os   job os->wire  job wire->os  queue  RSS MB  heap MB  longest send ms")
n = max(len(iv), max(len(v) for v in tcp.values()) if tcp else 0)
for k in range(n):
    a = tcp["OS -> wire"][k] if k < len(tcp["OS -> wire"]) else float("nan")
    b = tcp["wire -> OS"][k] if k < len(tcp["wire -> OS"]) else float("nan")
    if k < len(iv):
        s = iv[k]
        ms = max(s["ms"], 1)
        print(f"  {s['start_ms']/1000:6.0f} {a:12.1f} {b:13.1f} {s['bytes_os_to_wire']*8/ms/1000:13.1f} "
              f"{s['bytes_wire_to_os']*8/ms/1000:13.1f} {s['send_queue']:6d} {s['rss_kb']/1024:7.1f} "
              f"{s.get('heap_kb', 0)/1024:8.1f} {s['round_trip_us']/1000:9.3f}")
    else:
        print(f"  {'':6} {a:12.1f} {b:13.1f}")
if job:
    ev = job["events"]
    names = {}
    for e in ev:
        names.setdefault(e["name"], []).append(e)
    print(f"\nevents: {len(ev)}")
    for name, es in names.items():
        print(f"  {name:11} x{len(es):4}: gap os->wire max {max(e['gap_os_to_wire_ms'] for e in es)} ms, "
              f"wire->os max {max(e['gap_wire_to_os_ms'] for e in es)} ms; refused {sum(e['refused_os_to_wire'] for e in es)}, "
              f"lost {sum(e['lost_os_to_wire'] for e in es)}, not indicated {sum(e['not_indicated'] for e in es)}; "
              f"failed {sum(not e['ok'] for e in es)}")
print("\nchecks:")
for way, v in tcp.items():
    # iperf3's last interval may be a short remainder: the last full one.
    full = v[:-1] if len(v) > 2 else v
    if len(full) >= 2:
        check(f"TCP {way} last interval >= 90 % of the first", full[-1] >= 0.9 * full[0],
              f"{full[0]:.1f} -> {full[-1]:.1f} Mbit/s")
    else:
        check(f"TCP {way} ran", False, "no intervals")
before, after = avg_rtt("ping_before.txt"), avg_rtt("ping_after.txt")
if before and after:
    check("ping after the bulk within 2x of before", after[0] <= 2 * before[0],
          f"avg {before[0]:.3f} ms before, {after[0]:.3f} ms after (max {before[1]:.3f} / {after[1]:.3f})")
else:
    check("ping before and after", False, "missing")
flood = avg_rtt("flood.txt")
if flood:
    print(f"  (ping flood during the bulk: avg {flood[0]:.3f} ms, max {flood[1]:.3f} ms)")
warm = [s for s in iv if s["start_ms"] + s["ms"] >= 60000]
if len(warm) >= 2:
    # Judged by the highest interval after the first minute, not the last:
    # memory held in the middle and given back later was still held.
    peak = max(warm[1:], key=lambda s: s["rss_kb"])
    grow = (peak["rss_kb"] - warm[0]["rss_kb"]) / 1024
    check("RSS growth after the first minute < 32 MB (at its peak)", grow < 32,
          f"{warm[0]['rss_kb']/1024:.1f} MB at {(warm[0]['start_ms'] + warm[0]['ms'])/1000:.0f} s, "
          f"peak {peak['rss_kb']/1024:.1f} MB at {(peak['start_ms'] + peak['ms'])/1000:.0f} s ({grow:+.1f} MB), "
          f"final {iv[-1]['rss_kb']/1024:.1f} MB")
if job:
    v = job["verdict"]
    check("the job's verdict", v["result"] == "PASS", v["result"] + "".join("; " + f for f in v["failures"]) +
          "".join(f"; [{b['rule']}] {b['message']}" for b in v["breaches"][:5]))
print("\nsoak:", "PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
exit "$rc"
