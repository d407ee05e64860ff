#!/usr/bin/env bash
# Measures policy-warden's resident memory once its caches have synced, against kubesim holding the
# platform's definitions and N large CustomResourceDefinitions (the Gatekeeper definitions copied
# under other groups), next to the size of their JSON without managedFields and the target (that
# size plus 15 MB); first without the large definitions, for the baseline.
#   scripts/measure-memory.sh [N, default 300]
# Builds (as the shipped build, -O2) in build-bench/, or in $PW_BUILD_DIR when set.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
dir="${PW_BUILD_DIR:-build-bench}"
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target policy-warden operator_memory
crds="${1:-300}"
echo "== baseline: the platform's definitions only"
"$dir/bench/operator_memory" --binary "$dir/warden/policy-warden" --crds 0
echo "== with $crds large CustomResourceDefinitions"
"$dir/bench/operator_memory" --binary "$dir/warden/policy-warden" --crds "$crds"
