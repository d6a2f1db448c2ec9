#!/usr/bin/env bash
# The main job: build and run the adapter end to end on the model (a
# simulated NCM device whose wire leads to a remote station), with the
# default settings. Extra arguments go to tavondis_run (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j"$(nproc)" --target tavondis_run >/dev/null
exec build/default/tools/tavondis_run "$@"
