#!/usr/bin/env bash
# Checks container-exec.sh on a small root file system made of host binaries: exit status, user
# and groups, the environment, a read-only root, binds (read-only, read-write, a mount point the
# root lacks, a path through a symbolic link of the root), SIGTERM passed on, and that nothing
# stays mounted or running afterwards. Needs root (exits 77, "skipped", otherwise).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec_sh=$here/container-exec.sh
[ "$(id -u)" -eq 0 ] || { echo "container_exec_test: needs root; skipped"; exit 77; }

work=$(mktemp -d /tmp/container-exec-test.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "container_exec_test: FAIL: $*" >&2; failures=$((failures + 1)); }
# expect NAME WANT GOT
expect() { if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: want '$2', got '$3'"; fi; }

# The root: a few host programs with the libraries they load, /var/run a link to /run as in
# Debian's images.
rootfs=$work/rootfs
mkdir -p "$rootfs/run"
mkdir -p "$rootfs/var" && ln -s ../run "$rootfs/var/run"
for prog in /bin/sh /usr/bin/id /usr/bin/touch /usr/bin/cat /usr/bin/sleep /usr/bin/env; do
  cp --parents -L "$prog" "$rootfs"
  ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
    while read -r lib; do cp --parents -L "$lib" "$rootfs"; done
done
ce() { "$exec_sh" --rootfs "$rootfs" "$@"; }

# Exit status, and what cannot run.
set +e
ce -- sh -c 'exit 3'; expect "exit status" 3 $?
ce -- /no/such/program 2>/dev/null; expect "missing command" 127 $?
"$exec_sh" --rootfs "$rootfs" sh 2>/dev/null; expect "usage error" 2 $?
set -e

# User and groups.
expect "uid and gid" "65532 65532" "$(ce --user 65532:65532 -- sh -c 'echo $(id -u) $(id -g)')"
expect "no supplementary groups" "Groups:" \
  "$(ce --user 65532:65532 -- sh -c 'while read -r k v; do [ "$k" = Groups: ] && echo "$k$v"; done </proc/self/status')"
expect "caller's user without --user" "0" "$(ce -- id -u)"

# The environment, exactly as given.
expect "environment" "$(printf 'PATH=/usr/bin:/bin\nA=x y\nB=')" \
  "$(env -i PATH=/usr/bin:/bin 'A=x y' B= "$exec_sh" --rootfs "$rootfs" -- env)"

# PID namespace and /proc: the command is the second process of its own namespace.
expect "pid namespace" "2" "$(ce -- sh -c 'echo $$')"

# Read-only root; /tmp and /dev/null still writable; the working directory.
set +e
ce --read-only-root -- touch /written 2>/dev/null; expect "read-only root refuses a write" 1 $?
set -e
[ ! -e "$rootfs/written" ] || fail "a file was written through the read-only root"
expect "tmp and dev/null writable under a read-only root" "ok" \
  "$(ce --read-only-root --user 65532:65532 -- sh -c 'touch /tmp/a && echo x >/dev/null && echo ok')"
expect "working directory" "/tmp" "$(ce --workdir /tmp -- sh -c 'pwd')"

# Binds: read-only, read-write, a mount point the root lacks under a read-only root, and a path
# through the root's /var/run link, which must stay inside the root.
mkdir -p "$work/ro" "$work/rw"
echo token-1 >"$work/ro/token"
host_run_before=$(ls -A /run/secrets 2>/dev/null || true)
expect "read-only bind readable" "token-1" \
  "$(ce --read-only-root --mount "$work/ro:/var/run/secrets/kubernetes.io/serviceaccount:ro" --user 65532:65532 \
     -- cat /var/run/secrets/kubernetes.io/serviceaccount/token)"
[ -d "$rootfs/run/secrets/kubernetes.io/serviceaccount" ] || fail "mount point not made inside the root through /var/run"
expect "the host's /run untouched" "$host_run_before" "$(ls -A /run/secrets 2>/dev/null || true)"
set +e
ce --mount "$work/ro:/data:ro" -- touch /data/new 2>/dev/null; expect "read-only bind refuses a write" 1 $?
set -e
chmod 777 "$work/rw"
ce --read-only-root --mount "$work/rw:/new/place" --user 65532:65532 -- touch /new/place/written
[ -e "$work/rw/written" ] || fail "a write through a read-write bind did not reach the host directory"
[ "$(stat -c %u "$work/rw/written")" = 65532 ] || fail "the file written through the bind is not owned by 65532"
ce --mount "$work/ro/token:/etc/token:ro" -- cat /etc/token >/dev/null || fail "a file bind"

# SIGTERM reaches the command, whose status comes back; its children die with the namespace.
marker=1000.$$
"$exec_sh" --rootfs "$rootfs" --mount "$work/rw:/data" -- sh -c "trap 'exit 42' TERM; sleep $marker & touch /data/ready; while :; do wait; done" &
pid=$!
deadline=$((SECONDS + 30))
until [ -e "$work/rw/ready" ]; do
  [ $SECONDS -lt $deadline ] || { fail "the command did not start"; break; }
  sleep 0.05
done
kill -TERM "$pid"
set +e
wait "$pid"; expect "SIGTERM passed on, status returned" 42 $?
set -e
pid=""
leftover=$(grep -l -a "sleep.$marker" /proc/[0-9]*/cmdline 2>/dev/null || true)
expect "no process left" "" "$leftover"

# Nothing stays mounted.
expect "no mount left" "0" "$(grep -c -F "$work" /proc/self/mountinfo || true)"

[ "$failures" -eq 0 ] || { echo "container_exec_test: $failures failure(s)" >&2; exit 1; }
echo "container_exec_test: all passed"
