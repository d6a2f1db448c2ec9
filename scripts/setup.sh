#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (as root), and
# nothing when it is already there.
set -euo pipefail
need=()
# clang, lld and llvm build the driver for x64 Windows (scripts/wintarget.sh),
# which links it against mingw-w64-x86-64-dev's import libraries of ndis.sys,
# ntoskrnl.exe and hal.dll;
# nlohmann-json writes the main job's JSON report, python3-jsonschema checks it;
# tshark decodes the USB captures in the tests; iperf3 and ping serve the
# two-stack benchmark; libclang-rt-14-dev has libFuzzer and the sanitizers'
# runtimes for the fuzz targets (llvm-14 brings llvm-cov and llvm-profdata).
# libjs-chart.js is inlined into the --html report; chromium renders it in
# its test, whose screenshot libpng-dev reads.
for pkg in cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libpcap-dev pkg-config clang-format \
  clang-14 libclang-rt-14-dev lld-14 llvm-14 mingw-w64-x86-64-dev nlohmann-json3-dev python3-jsonschema tshark iperf3 iputils-ping \
  libjs-chart.js libpng-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# Chromium without its recommends (a desktop's worth of packages).
browser=()
dpkg -s chromium >/dev/null 2>&1 || browser+=(chromium)
if [ ${#need[@]} -gt 0 ] || [ ${#browser[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  # wireshark-common (tshark's) asks whether non-root users may capture,
  # which nothing here needs.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
  [ ${#need[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${need[@]}"
  [ ${#browser[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${browser[@]}"
fi
