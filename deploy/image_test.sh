#!/usr/bin/env bash
# Checks the container image that scripts/image.sh builds: the OCI archive's configuration is the
# Dockerfile's runtime stage (entrypoint, user, working directory, environment), its one layer
# holds exactly the file list of scripts/image-rootfs.sh, owned by root but /home/nonroot, with
# no shell and no program but the operator; and the operator, run from the unpacked root file
# system as a container runtime runs it (testcluster/container-exec.sh: own mount and PID
# namespaces, chroot, user 65532:65532, read-only root, the image's environment only), answers
# --help.
#
#   deploy/image_test.sh BUILD_DIR
#
# Needs root (exits 77, "skipped", otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "image_test: needs root; skipped"; exit 77; }
build=$(cd "$1" && pwd)

work=$(mktemp -d /tmp/policy-warden-image-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "image_test: FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: want '$2', got '$3'"; fi; }

./scripts/image.sh "$build"
archive=$build/policy-warden-image.tar
listed=$build/policy-warden-image.files

# Unpack as a runtime does (deploy/unpack-image.sh); its name and its one layer from the index.
entry=$(deploy/unpack-image.sh "$archive" "$work/rootfs")
index=$(tar -xOf "$archive" index.json)
expect "image name" "policy-warden:$(sed -n 's/^project(policy_warden VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  "$(jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]' <<<"$index")"
manifest=$(tar -xOf "$archive" "blobs/$(jq -r '.manifests[0].digest | sub(":"; "/")' <<<"$index")")
expect "one layer" 1 "$(jq '.layers | length' <<<"$manifest")"

# The configuration, against the Dockerfile's runtime stage.
runtime=$(awk '/^FROM /{stage=""} {stage = stage $0 "\n"} END {printf "%s", stage}' Dockerfile)
expect "base" "FROM scratch" "$(grep '^FROM ' <<<"$runtime")"
expect "entrypoint" "$(sed -n 's/^ENTRYPOINT //p' <<<"$runtime" | jq -c .)" "$(jq -c '.entrypoint' <<<"$entry")"
expect "user" "$(sed -n 's/^USER //p' <<<"$runtime")" "$(jq -r '.user' <<<"$entry")"
expect "working directory" "$(sed -n 's/^WORKDIR //p' <<<"$runtime")" "$(jq -r '.workingDir' <<<"$entry")"
expect "environment" "$(sed -n 's/^ENV //p' <<<"$runtime")" "$(jq -r '.env[]' <<<"$entry")"
expect "no command" "[]" "$(jq -c '.cmd' <<<"$entry")"

# The file system: the one list, its owners, no shell, one program.
expect "file list" "$(cat "$listed")" "$(cd "$work/rootfs" && find . -mindepth 1 | sed 's|^\.||' | LC_ALL=C sort)"
expect "owners" "/home/nonroot 65532:65532" \
  "$(cd "$work/rootfs" && find . -mindepth 1 \( ! -uid 0 -o ! -gid 0 \) -printf '/%P %U:%G\n')"
expect "no shell" "" "$(cd "$work/rootfs" && find . -name sh -o -name bash -o -name dash -o -name busybox)"
expect "only the operator is a program" "/usr/local/bin/policy-warden" \
  "$(cd "$work/rootfs" && find . -type f -perm -u+x ! -name '*.so*' -printf '/%P\n')"
expect "tmp" "1777" "$(stat -c %a "$work/rootfs/tmp")"
expect "nonroot" "nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin" "$(grep '^nonroot:' "$work/rootfs/etc/passwd")"
expect "nonroot group" "nonroot:x:65532:" "$(grep '^nonroot:' "$work/rootfs/etc/group")"
[ -s "$work/rootfs/etc/ssl/certs/ca-certificates.crt" ] || fail "no CA certificates"

# Run the entrypoint as the image says: its user, its working directory, its environment only.
mapfile -t env_args < <(jq -r '.env[]' <<<"$entry")
mapfile -t entrypoint < <(jq -r '.entrypoint[]' <<<"$entry")
set +e
out=$(env -i "${env_args[@]}" testcluster/container-exec.sh --rootfs "$work/rootfs" --read-only-root \
  --user "$(jq -r '.user' <<<"$entry")" --workdir "$(jq -r '.workingDir' <<<"$entry")" \
  -- "${entrypoint[@]}" --help 2>&1)
status=$?
set -e
expect "--help exits 0" 0 "$status"
for flag in gatekeeper-image kubeconfig log-level health-probe-bind-address; do
  grep -q -- "-$flag" <<<"$out" || fail "--help does not list -$flag: $out"
done
grep -q 'Gatekeeper Image URL without tag/sha256.' <<<"$out" || fail "--help lacks the gatekeeper-image help text"

echo "image: $(stat -c %s "$archive") bytes as an archive, $(du -sb "$work/rootfs" | cut -f1) bytes unpacked"
[ "$failures" -eq 0 ] || { echo "image_test: $failures failure(s)" >&2; exit 1; }
echo "image_test: all passed"
