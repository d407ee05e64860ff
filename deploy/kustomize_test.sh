#!/usr/bin/env bash
# Checks deploy/ as a kustomization, rendered by the kubectl of the test control plane
# (testcluster/build.sh builds it once): deploy/ holds the definitions and the operator,
# deploy/crds/ and deploy/operator/ are bases of their own, every object file of a base is in it,
# no Namespace is created, the namespaced objects all live in halden-system-zarn, the image is
# the project's version, and an overlay's `images:` entry (what `kustomize edit set image`
# writes) replaces it, over deploy/ and over deploy/operator/.
set -euo pipefail
cd "$(dirname "$0")/.."
kubectl=$(./testcluster/build.sh kubernetes | awk '$1 == "kubernetes" {print $2}')/kubectl
[ -x "$kubectl" ] || { echo "kustomize_test: no kubectl at $kubectl" >&2; exit 1; }

work=$(mktemp -d /tmp/policy-warden-kustomize-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "kustomize_test: FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: want '$2', got '$3'"; fi; }

version=$(sed -n 's/^project(policy_warden VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# json: the YAML documents on standard input as JSON lines.
json() { /usr/bin/python3 -c 'import json, sys, yaml
for d in yaml.safe_load_all(sys.stdin):
    if d is not None: print(json.dumps(d))'; }
# render DIR: the objects DIR's kustomization builds, as JSON lines.
render() { "$kubectl" kustomize "$1" | json; }
# objects DIR: "Kind namespace/name" of each object of `render DIR`, sorted.
objects() { render "$1" | jq -r '"\(.kind) \(.metadata.namespace // "")/\(.metadata.name)"' | LC_ALL=C sort; }
# files DIR: "Kind namespace/name" of each object in DIR's *.yaml files, sorted.
files() { for f in "$1"/*.yaml; do json <"$f"; done |
  jq -r '"\(.kind) \(.metadata.namespace // "")/\(.metadata.name)"' | LC_ALL=C sort; }

crds=$(files deploy/crds)
operator=$(files deploy/operator)
expect "crds/ base: every definition file, the variant left out" "$crds" "$(objects deploy/crds)"
expect "operator/ base: every object file" "$operator" "$(objects deploy/operator)"
expect "deploy/: both bases" "$(LC_ALL=C sort <<<"$crds"$'\n'"$operator")" "$(objects deploy)"
expect "four definitions" 4 "$(grep -c '^CustomResourceDefinition ' <<<"$crds")"
expect "no definition in operator/" 0 "$(grep -c '^CustomResourceDefinition ' <<<"$operator" || true)"

all=$(render deploy)
expect "no Namespace" "" "$(jq -r 'select(.kind == "Namespace") | .metadata.name' <<<"$all")"
expect "namespaced objects in halden-system-zarn" "halden-system-zarn" \
  "$(jq -r 'select(.metadata.namespace != null) | .metadata.namespace' <<<"$all" | sort -u)"
image() { render "$1" | jq -r 'select(.kind == "Deployment") | .spec.template.spec.containers[].image'; }
expect "image of deploy/" "policy-warden:$version" "$(image deploy)"
expect "image of deploy/operator/" "policy-warden:$version" "$(image deploy/operator)"
# Deployment and kustomizations name the same version as the project.
expect "deployment.yaml's image" "policy-warden:$version" \
  "$(json <deploy/operator/deployment.yaml | jq -r '.spec.template.spec.containers[].image')"

# Overlays, as a platform writes them (kubectl has no `edit`; this is the entry it writes).
for base in deploy deploy/operator; do
  overlay=$work/overlay-${base//\//-}
  mkdir -p "$overlay"
  cat >"$overlay/kustomization.yaml" <<EOF
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources:
- $(realpath --relative-to="$overlay" "$base")
images:
- name: policy-warden
  newName: registry.example/platform/policy-warden
  newTag: 9.8.7
EOF
  expect "overlay over $base sets the image" "registry.example/platform/policy-warden:9.8.7" "$(image "$overlay")"
  expect "overlay over $base keeps the objects" "$(objects "$base")" "$(objects "$overlay")"
done

[ "$failures" -eq 0 ] || { echo "kustomize_test: $failures failure(s)" >&2; exit 1; }
echo "kustomize_test: all passed"
