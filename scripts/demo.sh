#!/usr/bin/env bash
# Runs the operator against a local simulated cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
echo "demo: the operator and the simulated cluster are not built yet; run ./scripts/test.sh for the libraries' tests." >&2
exit 1
