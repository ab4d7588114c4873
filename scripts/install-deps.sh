#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the armhf cross-build need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

native=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev zlib1g-dev libunistring-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl util-linux iproute2 time
  clang-14 libclang-rt-14-dev
  dpkg-dev apt-utils
  lintian rpmlint systemd file man-db bsdextrautils bash-completion zsh fish mmdebstrap
  dnf rpm createrepo-c
  crossbuild-essential-armhf qemu-user
)
# libyaml-cpp-dev cannot be installed for two architectures at once, so its armhf
# headers and CMake package are unpacked into a sysroot of their own.
armhf_sysroot=/opt/kestrune-armhf
armhf=(
  libcurl4-openssl-dev:armhf libssl-dev:armhf libyaml-cpp0.7:armhf
  zlib1g-dev:armhf libunistring-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf libboost-dev:armhf
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

# The lock timeout does not cover the lists' lock that "update" takes: wait for it here.
for attempt in $(seq 1 90); do
  apt-get -o DPkg::Lock::Timeout=900 update -qq && break
  [ "$attempt" -lt 90 ] || exit 1
  sleep 10
done
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${native[@]}" "${armhf[@]}" >/dev/null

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

if [ ! -f "$armhf_sysroot/usr/lib/arm-linux-gnueabihf/cmake/yaml-cpp/yaml-cpp-config.cmake" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq libyaml-cpp-dev:armhf libyaml-cpp0.7:armhf >/dev/null)
  mkdir -p "$armhf_sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$armhf_sysroot"; done
fi
