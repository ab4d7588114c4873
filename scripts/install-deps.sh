#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the packages, the armhf and arm64
# cross-builds and the static builds need, on Debian 12 or 13. With --native only what the default preset's build and
# tests need (scripts/build-in-root.sh uses that). Safe to run again: apt-get skips what is
# already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root" >&2
  exit 1
fi
only_native=
case "${1:-}" in
  "") ;;
  --native) only_native=1 ;;
  *) echo "usage: install-deps.sh [--native]" >&2; exit 2 ;;
esac

export DEBIAN_FRONTEND=noninteractive
. /etc/os-release
case "${ID:-}:${VERSION_ID:-}" in
  debian:12 | debian:13) ;;
  *) echo "install-deps: made for Debian 12 and 13, this is ${PRETTY_NAME:-unknown}; trying anyway" >&2 ;;
esac

# Names that both releases have; where they differ, the release's own is picked below.
native=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev zlib1g-dev libunistring-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl openssl util-linux mount iproute2 time
  dpkg-dev apt-utils dnf rpm createrepo-c
  man-db bsdextrautils bash-completion zsh fish
)
tools=(
  clang libclang-rt-dev clang-format clang-tidy
  lintian rpmlint systemd systemd-container file
  mmdebstrap arch-test
  qemu-user
)
# The -dev packages of the cross targets come through multiarch, except libyaml-cpp-dev, which
# cannot be installed for two architectures at once: its static library, headers and CMake
# files are unpacked into a directory of their own per architecture.
cross_arches=(armhf arm64)
cross_dev=(
  libcurl4-openssl-dev libssl-dev zlib1g-dev libunistring-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
)

# The fully static executables (scripts/static.sh): Debian's armel compiler, whose ARMv5TE code
# runs on every 32-bit ARM board, and what scripts/static-deps.sh fetches and builds Debian's
# source packages with (the arm64 compiler comes with crossbuild-essential-arm64 below).
static_tools=(
  g++-arm-linux-gnueabi libc6-dev-armel-cross dpkg-dev debian-archive-keyring perl make file
  busybox-static qemu-user-static
)

wanted=("${native[@]}")
if [ -z "$only_native" ]; then
  wanted+=("${tools[@]}")
  wanted+=("${static_tools[@]}")
  for arch in "${cross_arches[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
    fi
    wanted+=("crossbuild-essential-$arch")
    for package in "${cross_dev[@]}"; do wanted+=("$package:$arch"); done
  done
fi

# The lock timeout does not cover the lists' lock that "update" takes: wait for it here.
for attempt in $(seq 1 90); do
  apt-get -o DPkg::Lock::Timeout=900 update -qq && break
  [ "$attempt" -lt 90 ] || exit 1
  sleep 10
done
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null

# scripts/real-host.sh: Debian roots booted with systemd-nspawn, and Arm roots made and run
# under qemu-user-static (registered only inside the script's own user namespace).
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends systemd-container arch-test qemu-user-static >/dev/null

# The Docker tests start private daemons of their own (with containerd and runc from these
# packages, and busybox-static for their image); the host's own docker service is not started
# by the installation.
if ! dpkg -s docker.io busybox-static >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  installed=0
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends docker.io busybox-static >/dev/null ||
    installed=$?
  [ -z "$made_policy" ] || rm -f "$policy"
  [ "$installed" -eq 0 ] || exit "$installed"
fi

[ -z "$only_native" ] || exit 0
tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt-get download fetches as the _apt user
trap 'rm -rf "$tmp"' EXIT
for arch in "${cross_arches[@]}"; do
  triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH -a "$arch" 2>/dev/null)
  root=/opt/kestrune-$arch
  [ -f "$root/usr/lib/$triplet/libyaml-cpp.a" ] && continue
  rm -rf "$tmp/$arch" && mkdir -p "$tmp/$arch"
  (cd "$tmp/$arch" && apt-get download -qq "libyaml-cpp-dev:$arch" >/dev/null)
  mkdir -p "$root"
  for deb in "$tmp/$arch"/*.deb; do dpkg-deb -x "$deb" "$root"; done
done
