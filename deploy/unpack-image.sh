#!/usr/bin/env bash
# Unpacks an OCI archive (scripts/image.sh writes one) as a container runtime does: the index's
# first manifest, its layers in order into ROOTFS (owners and modes kept), and prints the
# image's configuration as the pod runner's table wants it, one JSON object:
#   {"rootfs": ROOTFS, "entrypoint": [...], "cmd": [...], "env": [...], "workingDir": ..., "user": ...}
#
#   deploy/unpack-image.sh ARCHIVE ROOTFS
#
# ROOTFS must not exist yet, or be empty. Runs as root (to keep the owners).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ARCHIVE ROOTFS" >&2; exit 2; }
archive=$1
rootfs=$(realpath -m "$2")
[ -f "$archive" ] || { echo "unpack-image: $archive: no such file" >&2; exit 1; }
if [ -e "$rootfs" ] && [ -n "$(ls -A "$rootfs")" ]; then
  echo "unpack-image: $rootfs is not empty" >&2
  exit 1
fi

oci=$(mktemp -d "${TMPDIR:-/tmp}/unpack-image.XXXXXX")
trap 'rm -rf "$oci"' EXIT
tar -xf "$archive" -C "$oci"
blob() { echo "$oci/blobs/${1/://}"; }
manifest=$(blob "$(jq -r '.manifests[0].digest' "$oci/index.json")")
config=$(blob "$(jq -r '.config.digest' "$manifest")")
mkdir -p "$rootfs"
for layer in $(jq -r '.layers[].digest' "$manifest"); do
  case "$(jq -r --arg d "$layer" '.layers[] | select(.digest == $d) | .mediaType' "$manifest")" in
    *+gzip) tar -xzf "$(blob "$layer")" -C "$rootfs" --numeric-owner --same-permissions ;;
    *) tar -xf "$(blob "$layer")" -C "$rootfs" --numeric-owner --same-permissions ;;
  esac
done
jq -c --arg rootfs "$rootfs" '{rootfs: $rootfs, entrypoint: (.config.Entrypoint // []), cmd: (.config.Cmd // []),
  env: (.config.Env // []), workingDir: (.config.WorkingDir // ""), user: (.config.User // "")}' "$config"
