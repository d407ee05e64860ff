#!/usr/bin/env bash
# Checks a control plane started by scripts/real-cluster.sh; run it inside:
#   scripts/real-cluster.sh run -- testcluster/smoke.sh
# The server is v1.36.3; a Deployment becomes Available and its Service gets an
# EndpointSlice with a pod address in 198.51.100.0/24; a dial outside the namespace's
# ranges fails at once with "network is unreachable".
set -euo pipefail
kubectl=${PW_REAL_CLUSTER_KUBECTL:-kubectl}
fail() { echo "smoke: FAIL: $*" >&2; exit 1; }

server=$("$kubectl" version -o json | jq -r .serverVersion.gitVersion)
[ "$server" = v1.36.3 ] || fail "server version $server"

out=$(curl -sS --max-time 5 https://10.1.1.1 2>&1 || true)
python3 - <<'PY' || fail "dial to 10.1.1.1 did not fail with network is unreachable"
import errno, socket, sys
s = socket.socket()
s.settimeout(5)
try:
    s.connect(("10.1.1.1", 443))
except OSError as e:
    sys.exit(0 if e.errno == errno.ENETUNREACH else 1)
sys.exit(1)
PY

ns=smoke-$$
"$kubectl" create namespace "$ns" >/dev/null
"$kubectl" -n "$ns" create deployment web --image=registry.invalid/web:1 --replicas=1 --port=8080 >/dev/null
"$kubectl" -n "$ns" expose deployment web --port=80 --target-port=8080 >/dev/null
"$kubectl" -n "$ns" wait --for=condition=Available deployment/web --timeout=60s >/dev/null ||
  fail "deployment not Available"

deadline=$((SECONDS + 30))
addr=""
until [[ "$addr" == 198.51.100.* ]]; do
  [ $SECONDS -lt $deadline ] || fail "no EndpointSlice address for service web (got '$addr')"
  addr=$("$kubectl" -n "$ns" get endpointslices -l kubernetes.io/service-name=web \
    -o jsonpath='{.items[*].endpoints[*].addresses[0]}')
  [[ "$addr" == 198.51.100.* ]] || sleep 0.2
done
"$kubectl" delete namespace "$ns" --wait=false >/dev/null
echo "smoke: ok (server $server, endpoint $addr, curl: ${out##*: })"
