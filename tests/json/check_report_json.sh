#!/usr/bin/env bash
# The main job's --json output validates against host/job/report.schema.json
# for the roads a run can take (default, RARP with both pcaps, a stage plan of its
# own, no pings, and where root and /dev/net/tun allow, two stacks on TAPs in
# namespaces of their own with intervals and scheduled events), written to a
# file and to standard output; and the schema rejects a report that lost a
# field or carries a wrong type.
set -euo pipefail
run=$1
schema=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$run" --json "$dir/default.json" >/dev/null
"$run" --pings 1 --rarp --pcap "$dir/x.pcap" --usb-pcap "$dir/usb.pcap" --json "$dir/rarp.json" >/dev/null
"$run" --pings 0 --stages reset,ping,statistics --json "$dir/stages.json" >/dev/null
"$run" --pings 2 --json - >"$dir/stdout.json"
reports=("$dir/default.json" "$dir/rarp.json" "$dir/stages.json" "$dir/stdout.json")

# The OS side on a TAP: its report adds the traffic intervals and the events.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] && command -v ping >/dev/null; then
  # The report is what is checked here, whatever its verdict (sends late by
  # the 2 s a person watching would see, on a loaded machine, fail it).
  rc=0
  TAVONDIS_RUN=$run "$(dirname "$0")/../../scripts/two_stacks.sh" \
    --json "$dir/upper.json" --interval-ms 200 --schedule pause --schedule-every 1 \
    --send-late-ms 30000 --rss-growth-mb 1048576 \
    -- 'ip netns exec $OS_NS ping -q -c 12 -i 0.2 10.77.0.2 || true' >/dev/null || rc=$?
  [ "$rc" -le 1 ] || { echo "check_report_json: the two-stack run ended with $rc" >&2; exit 1; }
  /usr/bin/python3 - "$dir/upper.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r.get("intervals"), "an upper-tap run reports its intervals"
assert r.get("events"), "an upper-tap run with a schedule reports its events"
PY
  reports+=("$dir/upper.json")
else
  echo "check_report_json: no two-stack report here (needs root, /dev/net/tun and ping)" >&2
fi

/usr/bin/python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
r = json.load(open(f"{d}/default.json"))
del r["verdict"]["result"]
json.dump(r, open(f"{d}/no_result.json", "w"))
r = json.load(open(f"{d}/default.json"))
r["pings"]["answered"] = "4"
json.dump(r, open(f"{d}/wrong_type.json", "w"))
PY

exec /usr/bin/python3 "$(dirname "$0")/validate_report.py" "$schema" \
  "${reports[@]}" --expect-invalid "$dir/no_result.json" "$dir/wrong_type.json"
