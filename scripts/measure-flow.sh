#!/usr/bin/env bash
# Measures the operator's install flow against kubesim: the breakdown of one first installation, the
# time from the first OpaPolicy to its last create against the sum of the creates' round trips and
# against `kubectl apply` of the same objects on a fresh kubesim; and the API requests and CPU time of
# one steady-state reconcile.
#   scripts/measure-flow.sh [extra operator_flow flags, e.g. --latency 2ms --passes 100]
# Builds (as the shipped build, -O2) in build-bench/, or in $PW_BUILD_DIR when set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${PW_BUILD_DIR:-build-bench}"
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target operator_flow
"$dir/bench/operator_flow" "$@"
