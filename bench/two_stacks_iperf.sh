#!/usr/bin/env bash
# Benchmark on the real clock (not a test): iperf3 TCP for SECONDS (default
# 10) each way and a ping flood between two network namespaces whose only
# path is the driver (scripts/two_stacks.sh), then the job's verdict and
# traffic figures. The iperf3 servers serve one test each; whatever is left
# in the namespaces at the end (or on Ctrl-C) is ended with them. Needs root,
# /dev/net/tun, iperf3 and ping. Options after SECONDS go to the main job,
# e.g. a usbmon capture of the run:
#   bench/two_stacks_iperf.sh 10 --usb-pcap /tmp/run.pcap
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
[ $# -gt 0 ] && shift
for tool in iperf3 ping; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install iperf3 iputils-ping)" >&2; exit 2; }
done
exec ./scripts/two_stacks.sh "$@" -- "
  ip netns exec \$WIRE_NS iperf3 -s -D -1 -B 10.77.0.2 -p 5201
  ip netns exec \$OS_NS iperf3 -s -D -1 -B 10.77.0.1 -p 5202
  sleep 0.5
  echo '== ping, OS side -> wire, idle, 500 echoes'
  ip netns exec \$OS_NS ping -q -c 500 -i 0.01 10.77.0.2 | tail -1
  echo '== iperf3 TCP, OS side -> wire, $secs s'
  ip netns exec \$OS_NS iperf3 -c 10.77.0.2 -p 5201 -t $secs | tail -4
  echo '== iperf3 TCP, wire -> OS side, $secs s'
  ip netns exec \$WIRE_NS iperf3 -c 10.77.0.1 -p 5202 -t $secs | tail -4
  echo '== ping flood, OS side -> wire, 2000 echoes'
  ip netns exec \$OS_NS ping -f -c 2000 -q 10.77.0.2
  echo '== ping, OS side -> wire, after the bulk, 500 echoes'
  ip netns exec \$OS_NS ping -q -c 500 -i 0.01 10.77.0.2 | tail -1
"
