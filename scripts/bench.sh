#!/usr/bin/env bash
# Builds (optimised as the shipped build, -O2) and runs every benchmark under bench/, printing their figures.
#   scripts/bench.sh [benchmark-binary-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*_bench.cc; do names+=("$(basename "$f" .cc)"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "build-bench/bench/$n" --benchmark_counters_tabular=true
done
