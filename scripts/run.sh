#!/usr/bin/env bash
# The local run: set up, build, then run the agent for about a minute against local stand-ins (the
# Ombrix service, moto's AWS server with a sample cluster, a UDP listener for the aggregator) and
# print what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target om-docdb-control -j "$(nproc)"
OM_BINARY="$PWD/build/agents/om-docdb-control/om-docdb-control" exec python3 scripts/local_run.py "$@"
