# syntax=docker/dockerfile:1
# The policy-warden container image.
#
#   docker build -t policy-warden:0.1.0 .
#
# Build stage: Debian bookworm, built with the install script and the CMake/Ninja commands of the
# README. Runtime stage: FROM scratch with what a distroless nonroot base gives such a binary and
# nothing else (no shell, no package manager), so the image holds exactly what the binary loads.
# Without Docker, scripts/image.sh builds the same image with buildah.

FROM debian:bookworm AS build
WORKDIR /src
COPY . .
RUN ./scripts/install-deps.sh
RUN cmake -S . -B build -G Ninja \
 && cmake --build build -j"$(nproc)" --target policy-warden
# /out is the runtime image's file system, laid out by the one list both builds use
# (scripts/image-rootfs.sh): the binary without its debug information, the dynamic loader and
# every shared library the binary loads (found with ldd), the CA certificates, passwd and group
# entries for root, nobody and nonroot (65532), no shell.
RUN ./scripts/image-rootfs.sh build/warden/policy-warden /out

# Runtime stage. scripts/image.sh builds the same image without Docker and reads the ENV, USER,
# WORKDIR and ENTRYPOINT lines below (one instruction per line, as here).
FROM scratch
COPY --from=build /out/ /
COPY --from=build --chown=65532:65532 /out/home/ /home/
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
ENV SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt
USER 65532:65532
WORKDIR /home/nonroot
ENTRYPOINT ["/usr/local/bin/policy-warden"]
