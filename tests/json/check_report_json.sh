#!/usr/bin/env bash
# The main job's --json output validates against host/job/report.schema.json
# for the roads a run can take (default, RARP with both pcaps, a stage plan of its
# own, no pings), written to a file and to standard output; and the schema
# rejects a report that lost a field or carries a wrong type.
set -euo pipefail
run=$1
schema=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$run" --json "$dir/default.json" >/dev/null
"$run" --pings 1 --rarp --pcap "$dir/x.pcap" --usb-pcap "$dir/usb.pcap" --json "$dir/rarp.json" >/dev/null
"$run" --pings 0 --stages reset,ping,statistics --json "$dir/stages.json" >/dev/null
"$run" --pings 2 --json - >"$dir/stdout.json"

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
  "$dir/default.json" "$dir/rarp.json" "$dir/stages.json" "$dir/stdout.json" \
  --expect-invalid "$dir/no_result.json" "$dir/wrong_type.json"
