#!/usr/bin/env bash
# Checks a control plane started by scripts/real-cluster.sh; run it inside:
#   scripts/real-cluster.sh run -- testcluster/smoke.sh
# The server is v1.36.3; a Deployment becomes Available and its Service gets an
# EndpointSlice with a pod address in 198.51.100.0/24; the kernel has no route outside the
# namespace's ranges ("network is unreachable"); faults through $PW_REAL_CLUSTER_CTL
# (see below).
set -euo pipefail
kubectl=${PW_REAL_CLUSTER_KUBECTL:-kubectl}
fail() { echo "smoke: FAIL: $*" >&2; exit 1; }

server=$("$kubectl" version -o json | jq -r .serverVersion.gitVersion)
[ "$server" = v1.36.3 ] || fail "server version $server"

# No route out: the kernel's route lookup fails (nothing is dialled, nothing is sent).
if route=$(ip route get 10.1.1.1 2>&1); then fail "a route to 10.1.1.1 exists: $route"; fi
[[ "$route" == *"Network is unreachable"* ]] || fail "route lookup to 10.1.1.1: $route"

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

# Faults through $PW_REAL_CLUSTER_CTL: kill and start kube-apiserver, restart etcd and
# kube-apiserver, compact etcd; a watch resumed from a resourceVersion older than the
# compaction still replays from the watch cache, and gets 410 Expired once kube-apiserver
# has restarted after the compaction; drop and restore the apiserver's traffic.
ctl=${PW_REAL_CLUSTER_CTL:?PW_REAL_CLUSTER_CTL not set}
# until_ok SECONDS CMD...: retries CMD until it succeeds (a client reconnects after a restart).
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
"$kubectl" -n "$ns" create configmap faults --from-literal=n=0 >/dev/null
$ctl kill kube-apiserver >/dev/null
"$kubectl" -n "$ns" get configmap faults >/dev/null 2>&1 && fail "kube-apiserver answers after kill"
$ctl start kube-apiserver >/dev/null
"$kubectl" -n "$ns" get configmap faults >/dev/null || fail "no answer after start kube-apiserver"
t0=$SECONDS
$ctl restart etcd --kill >/dev/null
until_ok 30 "$kubectl" -n "$ns" patch configmap faults -p '{"data":{"n":"1"}}' ||
  fail "no write through kube-apiserver after restart etcd"
$ctl restart kube-apiserver --kill >/dev/null
old_rv=$("$kubectl" -n "$ns" patch configmap faults -p '{"data":{"n":"2"}}' -o jsonpath='{.metadata.resourceVersion}') ||
  fail "no write after restart kube-apiserver"
t1=$SECONDS
"$kubectl" -n "$ns" patch configmap faults -p '{"data":{"n":"3"}}' >/dev/null
rev=$($ctl compact)
[[ "$rev" =~ ^[0-9]+$ ]] || fail "compact printed '$rev'"
watch_from() {
  "$kubectl" get --raw "/api/v1/namespaces/$ns/configmaps?watch=1&resourceVersion=$1&timeoutSeconds=1"
}
# kube-apiserver does not learn of an outside compaction: its watch cache still has the events.
w=$(watch_from "$old_rv") || fail "watch from $old_rv after compact"
grep -q '"type":"MODIFIED"' <<<"$w" || fail "watch from $old_rv after compact: $w"
$ctl compact --restart-apiserver >/dev/null
w=$(watch_from "$old_rv") || fail "watch from $old_rv after compact --restart-apiserver"
grep -q '"code":410' <<<"$w" || fail "watch from $old_rv after compact --restart-apiserver: $w"
# A list at exactly that version reaches etcd, which has compacted it away.
l=$("$kubectl" get --raw "/api/v1/namespaces/$ns/configmaps?resourceVersion=$old_rv&resourceVersionMatch=Exact" 2>&1) &&
  fail "list at $old_rv after compaction: $l"
grep -q 'Expired' <<<"$l" || fail "list at $old_rv after compaction: $l"
# While the apiserver's port drops traffic a request times out (nothing refuses it); once
# restored it answers again.
$ctl drop-traffic >/dev/null
"$kubectl" --request-timeout=2s -n "$ns" get configmap faults >/dev/null 2>&1 &&
  fail "kube-apiserver answers while its traffic is dropped"
$ctl restore-traffic >/dev/null
until_ok 30 "$kubectl" --request-timeout=2s -n "$ns" get configmap faults ||
  fail "no answer after restore-traffic"
"$kubectl" delete namespace "$ns" --wait=false >/dev/null
echo "smoke: ok (server $server, endpoint $addr, route out: ${route##*: };" \
  "restarts in $((t1 - t0))s, compacted at $rev, watch from $old_rv: 410)"
