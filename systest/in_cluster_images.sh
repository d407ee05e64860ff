#!/usr/bin/env bash
# Builds the operator's image twice, as the tags of a release and of its successor, unpacks
# both and runs CMD with the pod runner's table entries for them:
#
#   systest/in_cluster_images.sh BUILD_DIR -- CMD [ARGS...]
#
# CMD (scripts/real-cluster.sh run -- ...) gets
#   PW_REAL_CLUSTER_IMAGES      BUILD_DIR/in-cluster-images/pod-images.json added to it: image
#                               reference -> the unpacked root file system and the image's
#                               configuration (the pod runner's table)
#   PW_OPERATOR_IMAGE           the first reference, policy-warden:<version> (deploy/'s own)
#   PW_OPERATOR_NEXT_IMAGE      the second, policy-warden:<version>-next
# The unpacked trees stay in BUILD_DIR/in-cluster-images (replaced by the next run).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 3 ] && [ "$2" = "--" ] || { echo "usage: $0 BUILD_DIR -- CMD [ARGS...]" >&2; exit 2; }
build=$(realpath "$1")
shift 2

version=$(sed -n 's/^project(policy_warden VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
out=$build/in-cluster-images
rm -rf "$out"
mkdir -p "$out"
entries="{}"
for tag in "policy-warden:$version" "policy-warden:$version-next"; do
  name=${tag#policy-warden:}
  "$repo/scripts/image.sh" --tag "$tag" --output "$out/$name.tar" "$build" >&2
  entry=$("$repo/deploy/unpack-image.sh" "$out/$name.tar" "$out/$name/rootfs")
  entries=$(jq -c --arg tag "$tag" --argjson entry "$entry" '. + {($tag): $entry}' <<<"$entries")
done
echo "$entries" >"$out/pod-images.json"

export PW_REAL_CLUSTER_IMAGES=${PW_REAL_CLUSTER_IMAGES:+$PW_REAL_CLUSTER_IMAGES:}$out/pod-images.json
export PW_OPERATOR_IMAGE=policy-warden:$version
export PW_OPERATOR_NEXT_IMAGE=policy-warden:$version-next
exec "$@"
