# syntax=docker/dockerfile:1
# The policy-warden container image.
#
#   docker build -t policy-warden:0.1.0 .
#
# Build stage: Debian bookworm, built with the install script and the CMake/Ninja commands of the
# README. Runtime stage: distroless (no shell, no package manager) with glibc, libstdc++, libgcc_s
# and OpenSSL of the same Debian release; every other shared library the binary links is copied
# from the build stage, found with ldd, so the image holds exactly what the binary loads.

FROM debian:bookworm AS build
WORKDIR /src
COPY . .
RUN ./scripts/install-deps.sh
RUN cmake -S . -B build -G Ninja \
 && cmake --build build -j"$(nproc)" --target policy-warden
# /out mirrors the runtime image's file system: the binary without its debug information, and the
# linked libraries the runtime lacks in the multiarch library directory the dynamic loader searches.
RUN set -eu; \
    libdir="/out/usr/lib/$(gcc -print-multiarch)"; \
    mkdir -p /out/usr/local/bin "$libdir"; \
    objcopy --strip-debug build/warden/policy-warden /out/usr/local/bin/policy-warden; \
    ldd build/warden/policy-warden \
      | awk '$2 == "=>" && $3 ~ /^\// {print $3}' \
      | grep -Ev '/(ld-linux[^/]*|libc|libm|libresolv|libpthread|libdl|librt|libgcc_s|libstdc\+\+|libssl|libcrypto)\.so[^/]*$' \
      | xargs -r cp -L -t "$libdir"; \
    if LD_LIBRARY_PATH="$libdir" ldd /out/usr/local/bin/policy-warden | grep 'not found'; then exit 1; fi

FROM gcr.io/distroless/cc-debian12:nonroot
COPY --from=build /out/ /
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/policy-warden"]
