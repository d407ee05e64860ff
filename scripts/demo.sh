#!/usr/bin/env bash
# Runs policy-warden against a local simulated cluster and shows what it does.
#
#   scripts/demo.sh                 run the demo, then keep cluster and operator up until Ctrl-C
#   scripts/demo.sh --exit          stop after the summary
#   scripts/demo.sh --real-cluster  the same walk-through on a real control plane
#                                   (scripts/real-cluster.sh; may be combined with --exit)
#
# It installs what is missing, builds the operator and the simulator, starts
# kubesim (with its Gatekeeper stand-in) and the platform's objects, runs
# policy-warden against it, creates a sample OpaPolicy and follows the
# installation. Everything it starts is stopped when it ends, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

stay=1
real=0
inside=0
for arg in "$@"; do
  case "$arg" in
    --exit) stay=0 ;;
    --real-cluster) real=1 ;;
    --inside-real-cluster) inside=1 ;;  # set by the re-run below
    *) echo "usage: $0 [--exit] [--real-cluster]" >&2; exit 2 ;;
  esac
done

if ((!inside)); then
  ./scripts/install-deps.sh
  echo "==> building policy-warden and kubesim"
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target policy-warden kubesim >/dev/null
fi
if ((real && !inside)); then
  echo "==> starting a real control plane (kube-apiserver, etcd, controllers, kwok's nodes, a webhook stand-in)"
  args=(--inside-real-cluster)
  ((stay)) || args+=(--exit)
  exec ./scripts/real-cluster.sh run -- "$0" "${args[@]}"
fi
kubectl_bin=kubectl
((inside)) && kubectl_bin=${PW_REAL_CLUSTER_KUBECTL:-kubectl}
command -v "$kubectl_bin" >/dev/null || { echo "demo: kubectl is needed on PATH" >&2; exit 1; }

work="$(mktemp -d /tmp/policy-warden-demo.XXXXXX)"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "==> stopping"; exit 130' INT TERM

kubeconfig="$work/kubeconfig"
((inside)) && kubeconfig=$KUBECONFIG
k() { "$kubectl_bin" --kubeconfig "$kubeconfig" "$@"; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.2
  done
}
step() { printf '\n==> %s\n' "$*"; }

if ((inside)); then
  step "the real control plane: $(k version -o json | jq -r '.serverVersion.gitVersion'), nodes $(k get nodes -o name | tr '\n' ' ')"
  readiness="its pods are Ready on kwok's nodes and the deployment controller marks it Available"
else
  step "starting kubesim (simulated API server with a Gatekeeper stand-in that gets ready after 3 s)"
  build/tools/kubesim/kubesim --port 0 --kubeconfig "$kubeconfig" --gatekeeper --gatekeeper-delay 3s \
    >"$work/kubesim.out" 2>&1 &
  pids+=($!)
  wait_for 20 test -s "$kubeconfig" || { cat "$work/kubesim.out" >&2; exit 1; }
  head -1 "$work/kubesim.out"
  readiness="Gatekeeper's stand-in needs 3 s to become ready"
fi

step "creating the platform's objects: CRDs, namespace halden-system-zarn, Extension, ExtensionIntegration, policy-settings"
k apply -f deploy/crds/intents.zarn.halden.io_opapolicies.yaml -f deploy/crds/intents.zarn.halden.io_detachconfigs.yaml \
  -f deploy/crds/clusters.zarn.halden.io_extensions.yaml -f deploy/crds/clusters.zarn.halden.io_extensionintegrations.yaml
wait_for 20 k get opapolicies
k create namespace halden-system-zarn
owner_uid="$(k get namespace halden-system-zarn -o jsonpath='{.metadata.uid}')"
k apply -f - <<EOF
apiVersion: clusters.zarn.halden.io/v1alpha1
kind: Extension
metadata:
  name: policy-warden
  namespace: halden-system-zarn
  ownerReferences:
    - apiVersion: v1
      kind: Namespace
      name: halden-system-zarn
      uid: ${owner_uid}
---
apiVersion: clusters.zarn.halden.io/v1alpha1
kind: ExtensionIntegration
metadata:
  name: policy-warden
  namespace: halden-system-zarn
spec: {}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: policy-settings
  namespace: halden-system-zarn
data:
  generation: "1"
  setting: '{"gatekeeper":{"audit":{"replicas":1},"validatingWebhook":{"timeoutSeconds":5}}}'
EOF

step "starting policy-warden (its JSON log: $work/policy-warden.log)"
build/warden/policy-warden --kubeconfig "$kubeconfig" 2>"$work/policy-warden.log" &
warden_pid=$!
pids+=("$warden_pid")
# Follow the operator's decisions as they happen; unchanged objects ("status": "unchanged") are not shown.
tail -n +1 -F "$work/policy-warden.log" 2>/dev/null | jq -R -r --unbuffered '
  fromjson? | select(.msg | test("^(update gatekeeper state|waiting for healthy gatekeeper|successful createOrUpdate|skipped createOrUpdate|object deleted|gatekeeper enforcement disabled|Gatekeeper installation was skipped|Kubernetes server version|problem running manager|unable to)"))
  | select(.status != "unchanged")
  | "  [operator] \(.msg)" + (if .state then ": \(.state)" elif .kind then ": \(.status // "") \(.kind) \(.name)" elif .version then " \(.version)" else "" end)' &
pids+=($!)
sleep 1
kill -0 "$warden_pid" 2>/dev/null || { echo "policy-warden exited early:" >&2; cat "$work/policy-warden.log" >&2; exit 1; }

step "creating OpaPolicy 'require-team-label' targeting Deployments and Pods"
start=$SECONDS
k apply -f - <<'EOF'
apiVersion: intents.zarn.halden.io/v1alpha1
kind: OpaPolicy
metadata:
  name: require-team-label
spec:
  policy: '{"spec":{"match":{"kinds":[{"apiGroups":["apps"],"kinds":["Deployment"]},{"apiGroups":[""],"kinds":["Pod"]}]}}}'
EOF

step "waiting for Gatekeeper's objects"
wait_for 60 k get deployment gatekeeper-controller-manager -n gatekeeper-system || { echo "no Gatekeeper deployment" >&2; exit 1; }
k get deployments,services,serviceaccounts -n gatekeeper-system
echo "  cluster-scoped: $(k get crd -o name | grep -c gatekeeper.sh) Gatekeeper CRDs, $(k get clusterrole,clusterrolebinding -o name | grep -c gatekeeper) RBAC objects"

step "waiting for the validating webhook (enabled only once Gatekeeper is ready)"
wait_for 60 k get validatingwebhookconfiguration gatekeeper-validating-webhook-configuration ||
  { echo "the webhook was not enabled; operator log:" >&2; tail -20 "$work/policy-warden.log" >&2; exit 1; }
webhook_after=$((SECONDS - start))
k get validatingwebhookconfiguration gatekeeper-validating-webhook-configuration -o jsonpath='{range .webhooks[?(@.name=="validation.gatekeeper.sh")]}  failurePolicy: {.failurePolicy}{"\n"}  timeoutSeconds: {.timeoutSeconds}{"\n"}{range .rules[*]}  rule: {.operations} {.apiGroups} {.resources}{"\n"}{end}{end}'

step "ExtensionIntegration policy-warden (status written by the operator)"
ready() { [ "$(k get extensionintegration policy-warden -n halden-system-zarn -o jsonpath='{.status.applicationConditions[?(@.type=="Ready")].status}')" = True ]; }
wait_for 30 ready || true
k get extensionintegration policy-warden -n halden-system-zarn \
  -o jsonpath='  version: {.status.applicationVersion}{"\n"}{range .status.applicationConditions[*]}  {.type}: {.status} ({.reason}) {.message}{"\n"}{end}'

step "policy-settings status (the operator's entry)"
wait_for 10 k get configmap policy-settings -n halden-system-zarn -o jsonpath='{.data.status}' || true
k get configmap policy-settings -n halden-system-zarn -o jsonpath='{.data.status}' |
  jq -r '."policy-warden" // {} | "  phase: \(.Phase)\n  message: \(.Message)\n  observed generation: \(.ObservedGeneration)",
         (.Conditions // {} | to_entries[] | "  \(.key): \(.value.status) (\(.value.reason // ""))")' 

step "summary"
kinds=namespaces,customresourcedefinitions,serviceaccounts,roles,clusterroles,rolebindings,clusterrolebindings,secrets,services,deployments,poddisruptionbudgets,resourcequotas,validatingwebhookconfigurations,mutatingwebhookconfigurations
managed=$(k get "$kinds" -A -o json | jq '[.items[] | select(.metadata.annotations["zarn.halden.io/managed"])] | length')
echo "  OpaPolicy objects:            $(k get opapolicies -o name | wc -l)"
echo "  managed Gatekeeper objects:   ${managed}"
echo "  webhook enabled after:        ${webhook_after} s (${readiness})"
echo "  ExtensionIntegration Ready:   $(k get extensionintegration policy-warden -n halden-system-zarn -o jsonpath='{.status.applicationConditions[?(@.type=="Ready")].status}')"
echo "  exempt namespaces:            $(k get namespaces -l admission.gatekeeper.sh/ignore -o jsonpath='{.items[*].metadata.name}')"
((stay)) && echo "  operator log:                 $work/policy-warden.log"

if ((stay)); then
  step "the cluster and the operator keep running; press Ctrl-C to stop"
  if ((inside)); then
    echo "  try, in another shell: nsenter --net=/proc/$$/ns/net -- $kubectl_bin --kubeconfig $kubeconfig delete opapolicy require-team-label   (Gatekeeper is removed)"
  else
    echo "  try: kubectl --kubeconfig $kubeconfig delete opapolicy require-team-label   (Gatekeeper is removed)"
  fi
  wait "$warden_pid"
fi
