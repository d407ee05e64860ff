#!/usr/bin/env bash
# Prints the operator's performance figures from runs on kubesim:
#   1. one first installation on kubesim answering every request 2 ms late: its breakdown, the time
#      to the last create against the sum of the creates' round trips and against `kubectl apply`
#      of the same objects; API requests and CPU time of one steady-state reconcile (bench/operator_flow)
#   2. the same without the added latency
#   3. resident memory after the caches synced with 300 large CustomResourceDefinitions,
#      2,000 namespaces and 500 OpaPolicy objects, next to the cached objects' JSON (bench/operator_memory)
#   4. resident memory and the CPU of one reconcile with 1, 500 and 5,000 OpaPolicy objects
#      among 10,000 namespaces                                             (bench/operator_scale)
#   5. reconciles caused by a burst of 1,000 events                        (systest, a disabled case)
#   6. the writes of one steady-state reconcile by resource on v1.24.17 and on v1.36.3: only the
#      kinds written on every pass by design                               (bench/operator_flow)
#   7. on a real v1.36.3 API server, next to bench/peer (a controller-runtime v0.24 manager caching
#      the same kinds): RSS, growth per cached object, CPU and requests until the caches synced,
#      the reads of one reconcile, the metrics families a dashboard reads, and the installation
#      against its creates' round trips and kubectl apply (client-side and --server-side)
#                                                    (scripts/measure-real.sh, PW_REAL_RUNS runs, 1)
# Every figure with a target is printed with "met" or "NOT met", as a ratio from one run.
# Builds in build-bench/ (RelWithDebInfo, the shipped build); PW_BUILD_DIR overrides; at most
# PW_JOBS (4) compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
dir="${PW_BUILD_DIR:-build-bench}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "${PW_JOBS:-4}" --target policy-warden operator_flow operator_memory operator_scale \
  policy_warden_systest cache_reads

echo "== 1. installation (2 ms added to every request) and steady state"
flow=$(mktemp)
"$dir/bench/operator_flow" --latency 2ms | tee "$flow"
# The steady-state reconcile against the building of the desired objects within it.
awk '/building the desired objects/ {build = $(NF - 1)}
     /^steady-state reconcile over/ {for (i = 1; i <= NF; i++) if ($i == "median") {pass = $(i + 1); break}}
     END {if (build > 0 && pass > 0)
            printf "steady-state reconcile / building the desired objects: %.2f (%.3f ms / %.3f ms; target <= 1.5: %s)\n",
                   pass / build, pass, build, (pass / build <= 1.5 ? "met" : "NOT met")}' "$flow"
rm -f "$flow"
echo
echo "== 2. installation without added latency"
"$dir/bench/operator_flow" --passes 0
echo
echo "== 3. memory with the scale set"
"$dir/bench/operator_memory" --binary "$dir/warden/policy-warden" --crds 300 --namespaces 2000 --policies 500 \
  --timeout 300s
echo
echo "== 4. memory and the CPU of a reconcile as policies grow"
"$dir/bench/operator_scale" --binary "$dir/warden/policy-warden"
echo
echo "== 5. a burst of events"
"$dir/systest/policy_warden_systest" --gtest_also_run_disabled_tests \
  --gtest_filter='SystemTest.DISABLED_ReconcilesPerBurstOfEvents' | grep -E '^reconciles|FAILED' || true
echo
echo "== 6. writes of one steady-state reconcile, by Kubernetes version"
for version in v1.24.17 v1.36.3; do
  "$dir/bench/operator_flow" --k8s-version "$version" --passes 3 |
    sed -n '/^API requests of one steady-state/,/^resources written/p'
done
echo
echo "== 7. the real API server, next to the controller-runtime peer"
./scripts/measure-real.sh --runs "${PW_REAL_RUNS:-1}" --operator "$dir/warden/policy-warden" \
  --cache-reads "$dir/bench/cache_reads"
