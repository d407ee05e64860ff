#!/usr/bin/env bash
# Builds the policy-warden container image without a daemon or a registry, with buildah:
#
#   scripts/image.sh [--tag TAG] [--output ARCHIVE] [BUILD_DIR]
#
# BUILD_DIR (default the repository's build/) is configured and its policy-warden target built when needed. The
# image is FROM scratch with the file system of scripts/image-rootfs.sh (the list the
# Dockerfile's build stage uses too) and the configuration of the Dockerfile's runtime stage
# (ENV, USER, WORKDIR and ENTRYPOINT, read from the Dockerfile itself, so the two cannot drift).
# It is written as an OCI archive, ARCHIVE (default BUILD_DIR/policy-warden-image.tar), named TAG
# (default policy-warden:<project version>), with its file list beside it (ARCHIVE with .files
# for .tar); the script prints the archive's path, its size and the size of the unpacked file
# system. deploy/unpack-image.sh unpacks it as a container runtime does.
#
# buildah runs with the vfs storage driver in a storage of its own under BUILD_DIR, which is
# removed afterwards; nothing is pulled, pushed or mounted, and no daemon runs. Root, or
# through sudo.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 [--tag TAG] [--output ARCHIVE] [BUILD_DIR]" >&2; exit 2; }
version=$(sed -n 's/^project(policy_warden VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
tag=policy-warden:$version
dir=$repo/build
archive=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tag) [ $# -ge 2 ] || usage; tag=$2; shift 2 ;;
    --output) [ $# -ge 2 ] || usage; archive=$(realpath -m "$2"); shift 2 ;;
    -*) usage ;;
    *) dir=$(realpath -m "$1"); shift ;;
  esac
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
cd "$repo"

./scripts/install-deps.sh
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "${PW_BUILD_JOBS:-$(nproc)}" --target policy-warden >/dev/null
binary=$dir/warden/policy-warden

work=$dir/image-build
[ -n "$archive" ] || archive=$dir/policy-warden-image.tar
files=${archive%.tar}.files
container=""
b() { $sudo buildah --root "$work/storage" --runroot "$work/run" --storage-driver vfs "$@"; }
cleanup() {
  if [ -n "$container" ]; then b rm "$container" >/dev/null 2>&1 || true; fi
  $sudo rm -rf "$work"
}
trap cleanup EXIT
$sudo rm -rf "$work"
mkdir -p "$work"

./scripts/image-rootfs.sh "$binary" "$work/rootfs"
(cd "$work/rootfs" && find . -mindepth 1 | sed 's|^\.||' | LC_ALL=C sort) >"$files"

# The runtime stage's configuration: the instructions after the Dockerfile's last FROM.
runtime=$(awk '/^FROM /{stage=""} {stage = stage $0 "\n"} END {printf "%s", stage}' Dockerfile)
config=()
while read -r instruction rest; do
  case "$instruction" in
    ENV) config+=(--env "$rest") ;;
    USER) config+=(--user "$rest") ;;
    WORKDIR) config+=(--workingdir "$rest") ;;
    ENTRYPOINT) config+=(--entrypoint "$rest") ;;
  esac
done <<<"$runtime"
grep -q '^ENTRYPOINT ' <<<"$runtime" || { echo "image: the Dockerfile's runtime stage has no ENTRYPOINT" >&2; exit 1; }

export TMPDIR=$work
container=$(b from --quiet scratch)
b copy --quiet --chown 0:0 "$container" "$work/rootfs/" / >/dev/null
b copy --quiet --chown 65532:65532 "$container" "$work/rootfs/home/" /home >/dev/null
b config --created-by "scripts/image.sh" --os linux --arch "$(dpkg --print-architecture)" "${config[@]}" \
  --label org.opencontainers.image.title=policy-warden \
  --label "org.opencontainers.image.version=$version" "$container"
rm -f "$archive"
b commit --quiet --format oci --timestamp "${SOURCE_DATE_EPOCH:-0}" --disable-compression=false \
  "$container" "oci-archive:$archive:$tag" >/dev/null
b rm "$container" >/dev/null
container=""

unpacked=$(du -sb "$work/rootfs" | cut -f1)
echo "image: $archive ($tag): $(stat -c %s "$archive") bytes; unpacked $unpacked bytes in $(wc -l <"$files") entries (list: $files)"
