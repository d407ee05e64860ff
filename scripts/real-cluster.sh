#!/usr/bin/env bash
# A real Kubernetes v1.36.3 control plane (etcd, kube-apiserver, kube-controller-manager,
# kube-scheduler, kwok for two fake nodes, and the webhook stand-in when it is built), run
# inside a network namespace this script creates: loopback, 192.0.2.0/24 and
# 198.51.100.0/24 on lo, no route out. See testcluster/README.md.
#
#   scripts/real-cluster.sh run -- CMD [ARGS...]
#       Builds what is missing, starts the control plane, runs CMD inside the same namespace
#       with KUBECONFIG (admin, group system:masters), PW_REAL_CLUSTER_DIR,
#       PW_REAL_CLUSTER_AUDIT_LOG, PW_REAL_CLUSTER_APISERVER and PW_REAL_CLUSTER_KUBECTL
#       (a kubectl v1.36.3) and PW_REAL_CLUSTER_CTL (a command prefix: `$PW_REAL_CLUSTER_CTL
#       kill etcd`, `... start etcd`, ...; see testcluster/README.md) set, stops everything and
#       exits with CMD's status. The state dir is removed when CMD succeeds, kept (and its
#       path printed) when it fails or PW_REAL_CLUSTER_KEEP=1.
#   scripts/real-cluster.sh up [STATE_DIR]
#       Starts the control plane in the background and prints how to reach it.
#   scripts/real-cluster.sh exec [STATE_DIR] -- CMD [ARGS...]
#       Runs CMD inside the namespace of a cluster started with up, with its environment.
#   scripts/real-cluster.sh down [STATE_DIR]
#       Stops a cluster started with up (the state dir, with its logs, stays).
#
# STATE_DIR defaults to ${TMPDIR:-/tmp}/policy-warden-real-cluster. Environment:
#   PW_REAL_CLUSTER_TIMEOUT  per-component start deadline (Go duration, default 30s)
#   PW_REAL_CLUSTER_KEEP=1   keep the state dir of run
#   PW_REAL_CLUSTER_STANDIN=0  leave the webhook stand-in (Gatekeeper's image) out of the pod
#                            runner's image table
#   PW_REAL_CLUSTER_GATEKEEPER_IMAGES  more references, space-separated, that the pod runner
#                            plays as Gatekeeper's image (one ending in "*" stands for every
#                            reference that starts with what comes before it)
#   PW_REAL_CLUSTER_IMAGES   more image tables for the pod runner, colon-separated JSON files
#                            (image reference -> {"rootfs", "entrypoint", "cmd", "env", "user",
#                            "workingDir", "mounts", "executables", "extraArgs"})
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
default_state="${TMPDIR:-/tmp}/policy-warden-real-cluster"

die() { echo "real-cluster: $*" >&2; exit 1; }

# Builds (or finds in the cache) every binary and sets launcher_args.
prepare() {
  local out line name dir
  out=$("$repo/testcluster/build.sh" kubernetes etcd kwok launcher) || die "build failed"
  launcher_args=()
  launcher=""
  while read -r name dir; do
    case "$name" in
      kubernetes) launcher_args+=(--kubernetes-bin-dir "$dir") ;;
      etcd) launcher_args+=(--etcd-bin-dir "$dir") ;;
      kwok) launcher_args+=(--kwok-bin-dir "$dir") ;;
      launcher) launcher="$dir/launcher" ;;
    esac
  done <<<"$out"
  standin=""
  if [ "${PW_REAL_CLUSTER_STANDIN:-1}" != 0 ] && [ -f "$repo/testcluster/webhook-standin/go.mod" ]; then
    if line=$("$repo/testcluster/build.sh" webhook-standin); then
      standin="${line#webhook-standin }/webhook-standin"
    else
      echo "real-cluster: WARNING: webhook-standin did not build; Gatekeeper's pods will not start" >&2
    fi
  fi
  launcher_args+=(--timeout "${PW_REAL_CLUSTER_TIMEOUT:-30s}")
}

# Writes the pod runner's config into state dir $1 and adds it to launcher_args: the launcher
# plays the kubelet for Gatekeeper's namespace and the platform's. Gatekeeper's image runs the
# webhook stand-in, a binary of this machine, in place of Gatekeeper's /manager: its directory
# is bound at /srv (empty on Debian, so nothing is created on the host) because the container's
# user cannot reach the build cache; it is told its pod's IP, since the pods share one network
# namespace.
pod_runner_config() {
  local file=$1/pod-runner.json images="{}" gatekeeper ref
  if [ -n "$standin" ]; then
    gatekeeper=$(printf '{"rootfs": "/", "mounts": ["%s:/srv:ro"], "executables": {"/manager": "/srv/webhook-standin"}, "extraArgs": ["--pod-ip={{podIP}}"]}' "$(dirname "$standin")")
    images="{"
    # (split into words without globbing: a pattern's "*" stays as it is)
    local -a more=()
    read -r -a more <<<"${PW_REAL_CLUSTER_GATEKEEPER_IMAGES:-}"
    # Gatekeeper v3.19.1 by its public name and by the platform registry's digest, the
    # operator's default.
    for ref in openpolicyagent/gatekeeper:v3.19.1 \
      registry.zarn.halden.io/gatekeeper/gatekeeper@sha256:1b8aa551bc01e74e6542073eb8702a00fd37a44f12fc854e73a8c69f44dc554d \
      "${more[@]}"; do
      [ "$images" = "{" ] || images+=", "
      images+="\"$ref\": $gatekeeper"
    done
    images+="}"
  fi
  # More image tables (a JSON object of reference to entry each), colon-separated.
  local files="" f
  local IFS=:
  for f in ${PW_REAL_CLUSTER_IMAGES:-}; do
    [ -n "$f" ] || continue
    [ -z "$files" ] || files+=", "
    files+="\"$(cd "$(dirname "$f")" && pwd)/$(basename "$f")\""
  done
  unset IFS
  printf '{"namespaces": ["gatekeeper-system", "halden-system-zarn"], "containerExec": "%s", "images": %s, "imageFiles": [%s]}\n' \
    "$repo/testcluster/container-exec.sh" "$images" "$files" >"$file"
  launcher_args+=(--pod-runner-config "$file")
}

# The command prefix that puts its argument in a new network namespace: as root a plain
# network namespace, otherwise inside a user namespace mapping us to root.
netns_prefix() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare_cmd=(unshare --net --)
  else
    unshare_cmd=(unshare --user --map-root-user --net --)
  fi
}

# Proxy settings never reach the control plane nor the command.
unset http_proxy https_proxy ftp_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY ALL_PROXY NO_PROXY

launcher_alive() {
  local dir=$1 pid
  [ -f "$dir/launcher.pid" ] || return 1
  pid=$(cat "$dir/launcher.pid")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ -r "/proc/$pid/cmdline" ] &&
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'launcher serve'
}

cmd_run() {
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "usage: $0 run -- CMD [ARGS...]"
  prepare
  netns_prefix
  local state rc=0 pid
  state=$(mktemp -d "${TMPDIR:-/tmp}/pw-real-cluster.XXXXXX")
  pod_runner_config "$state"
  # The launcher runs in the background so that a signal to this script reaches it at once
  # (bash runs a trap only once its foreground command has ended); it stops the control plane
  # on SIGINT, SIGTERM or SIGHUP, and on this script's end however it ends (its parent-death
  # signal).
  # (Standard input stays the script's: a background command would get /dev/null.)
  "${unshare_cmd[@]}" "$launcher" run --state-dir "$state" "${launcher_args[@]}" -- "$@" 0<&0 &
  pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
  # wait returns early (status above 128) when a trapped signal arrives: wait again until the
  # launcher has ended.
  while :; do
    rc=0
    wait "$pid" || rc=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  trap - INT TERM HUP
  if [ "$rc" -eq 0 ] && [ "${PW_REAL_CLUSTER_KEEP:-0}" != 1 ]; then
    rm -rf "$state"
  else
    echo "real-cluster: state (logs, certificates) kept in $state" >&2
  fi
  return "$rc"
}

cmd_up() {
  local state=${1:-$default_state}
  if launcher_alive "$state"; then
    die "a cluster is already running from $state (pid $(cat "$state/launcher.pid")); run: $0 down $state"
  fi
  if [ -d "$state" ] && [ -n "$(ls -A "$state")" ] && [ ! -f "$state/launcher.log" ]; then
    die "$state exists and is not a state dir of this script; pick another"
  fi
  prepare
  netns_prefix
  rm -rf "$state"
  mkdir -p "$state"
  pod_runner_config "$state"
  setsid "${unshare_cmd[@]}" "$launcher" serve --state-dir "$state" "${launcher_args[@]}" \
    </dev/null >"$state/launcher.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$state/launcher.pid"
  # Wait for the launcher to report ready, or to give up.
  while [ ! -f "$state/ready" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$state/launcher.log" >&2
      die "the control plane did not come up; logs in $state"
    fi
    sleep 0.2
  done
  local nsenter_hint
  if [ "$(id -u)" -eq 0 ]; then
    nsenter_hint="nsenter --net=/proc/$pid/ns/net --"
  else
    nsenter_hint="nsenter --target $pid --user --net --preserve-credentials --"
  fi
  cat <<EOF
real-cluster: up (launcher pid $pid), state in $state
  pids:         $state/pids
  logs:         $state/*.log (audit log: $state/audit.log)
  use it:       $0 exec $state -- kubectl get nodes
  or by hand:   $nsenter_hint sh -c '. $state/env && kubectl get nodes'
  stop it:      $0 down $state
EOF
}

cmd_exec() {
  local state=$default_state
  if [ $# -gt 0 ] && [ "$1" != "--" ]; then state=$1; shift; fi
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "usage: $0 exec [STATE_DIR] -- CMD [ARGS...]"
  launcher_alive "$state" || die "no cluster running from $state"
  local pid
  pid=$(cat "$state/launcher.pid")
  local -a ns=(nsenter --net="/proc/$pid/ns/net" --)
  [ "$(id -u)" -eq 0 ] || ns=(nsenter --target "$pid" --user --net --preserve-credentials --)
  # shellcheck disable=SC1091
  (source "$state/env" && exec "${ns[@]}" "$@")
}

cmd_down() {
  local state=${1:-$default_state}
  launcher_alive "$state" || { echo "real-cluster: no cluster running from $state" >&2; return 0; }
  local pid i
  pid=$(cat "$state/launcher.pid")
  kill -TERM "$pid"
  # The launcher stops each component (SIGTERM, SIGKILL after its grace) before it exits.
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "real-cluster: launcher $pid still running after 60s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/launcher.pid" "$state/ready"
  echo "real-cluster: down; logs kept in $state"
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  up) shift; cmd_up "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  down) shift; cmd_down "$@" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
