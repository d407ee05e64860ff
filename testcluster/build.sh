#!/usr/bin/env bash
# Builds the control-plane binaries the real-cluster tests run, each from its wrapper module
# under testcluster/, into a cache outside the build tree keyed by component and version:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/policy-warden/testcluster/<component>-<version>/
# A component whose directory is already there is skipped. Prints "<component> <bin dir>" per
# component on stdout; progress goes to stderr.
#
#   testcluster/build.sh                 # every component
#   testcluster/build.sh kubernetes etcd # only these
#
# Components: kubernetes (kube-apiserver, kube-controller-manager, kube-scheduler, kubectl), etcd, kwok
# (with its stages.yaml), launcher (testcluster/launcher), webhook-standin (by default only
# when testcluster/webhook-standin/go.mod exists).
set -euo pipefail

export GOTOOLCHAIN=local
export CGO_ENABLED=0
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${PW_TESTCLUSTER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/policy-warden/testcluster}

K8S_VERSION=v1.36.3
ETCD_VERSION=v3.6.16
KWOK_VERSION=v0.8.0

kubernetes_binaries=(kube-apiserver kube-controller-manager kube-scheduler kubectl)

log() { echo "build.sh: $*" >&2; }

# Prints the version of module $2 that the wrapper module in directory $1 requires.
required_version() {
  (cd "$1" && go list -m -f '{{.Version}}' "$2")
}

# install_into <component-dir> <builder function> <file...>: unless every file is already in
# the directory, runs the builder into a fresh temporary directory beside it and renames that
# into place, so an interrupted build never leaves a directory that looks complete.
install_into() {
  local dir=$1 builder=$2 f complete=1
  shift 2
  for f in "$@"; do
    [ -f "$dir/$f" ] || complete=0
  done
  if [ -d "$dir" ] && [ $complete -eq 1 ]; then
    log "$(basename "$dir"): cached"
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  local tmp
  tmp=$(mktemp -d "${dir}.tmp.XXXXXX")
  local start=$SECONDS
  if ! "$builder" "$tmp"; then
    rm -rf "$tmp"
    return 1
  fi
  chmod 755 "$tmp"
  mv "$tmp" "$dir"
  log "$(basename "$dir"): built in $((SECONDS - start))s"
}

build_kubernetes() {
  local out=$1 have
  have=$(required_version "$here/kubernetes" k8s.io/kubernetes)
  [ "$have" = "$K8S_VERSION" ] || { log "testcluster/kubernetes requires $have, expected $K8S_VERSION"; return 1; }
  local minor=${K8S_VERSION#v1.}
  minor=${minor%%.*}
  local date
  # The release's publication time as the module proxy records it; the commit is not known
  # from the module alone, so gitCommit keeps its placeholder.
  date=$(cd "$here/kubernetes" && go list -m -f '{{.Time.UTC.Format "2006-01-02T15:04:05Z"}}' k8s.io/kubernetes)
  local ldflags="-s -w"
  local pkg
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    ldflags+=" -X $pkg.gitVersion=$K8S_VERSION -X $pkg.gitMajor=1 -X $pkg.gitMinor=$minor"
    ldflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$date"
  done
  log "kubernetes-$K8S_VERSION: building ${kubernetes_binaries[*]}"
  local pkgs=()
  for pkg in "${kubernetes_binaries[@]}"; do pkgs+=("k8s.io/kubernetes/cmd/$pkg"); done
  (cd "$here/kubernetes" && go build -trimpath -ldflags "$ldflags" -o "$out/" "${pkgs[@]}")
}

build_etcd() {
  local out=$1 have
  have=$(required_version "$here/etcd" go.etcd.io/etcd/server/v3)
  [ "$have" = "$ETCD_VERSION" ] || { log "testcluster/etcd requires $have, expected $ETCD_VERSION"; return 1; }
  log "etcd-$ETCD_VERSION: building etcd"
  (cd "$here/etcd" && go build -trimpath -ldflags "-s -w" -o "$out/etcd" go.etcd.io/etcd/server/v3)
}

build_kwok() {
  local out=$1 have
  have=$(required_version "$here/kwok" sigs.k8s.io/kwok)
  [ "$have" = "$KWOK_VERSION" ] || { log "testcluster/kwok requires $have, expected $KWOK_VERSION"; return 1; }
  log "kwok-$KWOK_VERSION: building kwok"
  (cd "$here/kwok" && go build -trimpath -ldflags "-s -w" -o "$out/kwok" sigs.k8s.io/kwok/cmd/kwok)
  # Standalone kwok acts only through the stages in its --config. These are kwok's own
  # defaults as kwokctl installs them (node initialize, heartbeat with lease; pod ready,
  # complete, delete), taken from the same module version.
  local src
  src=$(cd "$here/kwok" && go list -m -f '{{.Dir}}' sigs.k8s.io/kwok)
  local f first=1
  for f in node/fast/node-initialize.yaml node/heartbeat-with-lease/node-heartbeat-with-lease.yaml \
           pod/fast/pod-ready.yaml pod/fast/pod-complete.yaml pod/fast/pod-delete.yaml; do
    [ $first -eq 1 ] || echo "---"
    first=0
    cat "$src/kustomize/stage/$f"
  done > "$out/stages.yaml"
}

build_webhook_standin() {
  local out=$1
  log "webhook-standin: building"
  (cd "$here/webhook-standin" && go build -trimpath -o "$out/webhook-standin" .)
}

build_launcher() {
  local out=$1
  log "launcher: building"
  (cd "$here/launcher" && go build -trimpath -o "$out/launcher" .)
}

# The stand-in and the launcher have no release version: their directories are keyed by a
# hash of their sources.
source_key() {
  (cd "$1" &&
    find . -type f \( -name '*.go' -o -name go.mod -o -name go.sum \) -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -c1-16)
}

components=("$@")
if [ ${#components[@]} -eq 0 ]; then
  components=(kubernetes etcd kwok launcher)
  [ -f "$here/webhook-standin/go.mod" ] && components+=(webhook-standin)
fi

for c in "${components[@]}"; do
  case "$c" in
    kubernetes) dir="$cache_root/kubernetes-$K8S_VERSION"; install_into "$dir" build_kubernetes "${kubernetes_binaries[@]}" ;;
    etcd) dir="$cache_root/etcd-$ETCD_VERSION"; install_into "$dir" build_etcd etcd ;;
    kwok) dir="$cache_root/kwok-$KWOK_VERSION"; install_into "$dir" build_kwok kwok stages.yaml ;;
    webhook-standin)
      [ -f "$here/webhook-standin/go.mod" ] || { log "testcluster/webhook-standin has no go.mod"; exit 1; }
      dir="$cache_root/webhook-standin-$(source_key "$here/webhook-standin")"
      install_into "$dir" build_webhook_standin webhook-standin ;;
    launcher) dir="$cache_root/launcher-$(source_key "$here/launcher")"; install_into "$dir" build_launcher launcher ;;
    *) log "unknown component: $c (kubernetes, etcd, kwok, launcher, webhook-standin)"; exit 2 ;;
  esac
  echo "$c $dir"
done
