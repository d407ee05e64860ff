#!/usr/bin/env bash
# Lays out the file system of the policy-warden image in OUT from the built BINARY: the one list
# of what goes into the image, used by the Dockerfile's build stage and by scripts/image.sh.
#
#   scripts/image-rootfs.sh BINARY OUT
#
# OUT receives:
#   /usr/local/bin/policy-warden              BINARY without its debug information
#   the dynamic loader, at the path BINARY names for it (its PT_INTERP)
#   /usr/lib/<multiarch>/<lib>                every shared library BINARY loads, as ldd resolves
#                                             them here (the loader searches that directory)
#   /etc/ssl/certs/ca-certificates.crt        the CA certificates of this machine (Debian's bundle)
#   /etc/passwd, /etc/group                   root, nobody and nonroot (65532:65532)
#   /etc/nsswitch.conf                        host names from /etc/hosts, then DNS
#   /tmp (1777), /home/nonroot (0700)         the directories of a distroless nonroot base
# No shell and no other program. Owners are set in the image by whoever copies OUT
# (/home/nonroot belongs to 65532, everything else to root); OUT must not exist yet.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BINARY OUT" >&2; exit 2; }
binary=$1
out=$2
[ -x "$binary" ] || { echo "image-rootfs: $binary: not an executable" >&2; exit 1; }
[ ! -e "$out" ] || { echo "image-rootfs: $out exists" >&2; exit 1; }

multiarch=$(gcc -print-multiarch)
libdir=usr/lib/$multiarch
interp=$(readelf -l "$binary" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
[ -n "$interp" ] || { echo "image-rootfs: $binary names no dynamic loader" >&2; exit 1; }

mkdir -p "$out/usr/local/bin" "$out/$libdir" "$out/$(dirname "$interp")" "$out/etc/ssl/certs" \
  "$out/tmp" "$out/home/nonroot"
objcopy --strip-debug "$binary" "$out/usr/local/bin/policy-warden"
chmod 0755 "$out/usr/local/bin/policy-warden"
cp -L "$interp" "$out$interp"

# Every library ldd resolves ("name => /path (address)"), the loader excepted; ldd fails the
# build on one it cannot find.
ldd_out=$(ldd "$binary")
if grep -q 'not found' <<<"$ldd_out"; then
  echo "image-rootfs: $binary: unresolved libraries:" >&2
  grep 'not found' <<<"$ldd_out" >&2
  exit 1
fi
awk '$2 == "=>" && $3 ~ /^\// {print $3}' <<<"$ldd_out" | while read -r lib; do
  cp -L "$lib" "$out/$libdir/$(basename "$lib")"
done

cp -L /etc/ssl/certs/ca-certificates.crt "$out/etc/ssl/certs/ca-certificates.crt"
cat >"$out/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin
nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin
EOF
cat >"$out/etc/group" <<'EOF'
root:x:0:
nobody:x:65534:
nonroot:x:65532:
EOF
cat >"$out/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
hosts: files dns
EOF
chmod 0644 "$out/etc/passwd" "$out/etc/group" "$out/etc/nsswitch.conf" "$out/etc/ssl/certs/ca-certificates.crt"
chmod 1777 "$out/tmp"
chmod 0700 "$out/home/nonroot"

# The loader alone, with the library directory only, must find everything the binary needs.
if "$out$interp" --library-path "$out/$libdir" --list "$out/usr/local/bin/policy-warden" | grep -v "$out/" |
  grep '=>'; then
  echo "image-rootfs: the libraries above would come from outside the image" >&2
  exit 1
fi
