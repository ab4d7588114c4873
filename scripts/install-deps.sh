#!/usr/bin/env bash
# Installs the Debian packages the project needs, on Debian 12 "bookworm" or 13 "trixie", as root.
#
#   install-deps.sh            everything scripts/test.sh needs: the native build and its tests,
#                              the armhf and arm64 cross-builds, the static builds' compilers,
#                              the packages' tools, clang with its sanitizers, the linters and
#                              Docker (530 packages on Debian 12, 600 on 13; 3.6 GiB with apt's
#                              cache of them)
#   install-deps.sh --main     only what scripts/run-dev.sh needs: the default preset's build
#                              (compiler, CMake, the libraries, GoogleTest) and the dev server
#   install-deps.sh --native   the default preset's build and all its tests (Docker included)
#
# What the full install changes on the host besides the packages: armhf and arm64 become dpkg
# architectures ("dpkg --remove-architecture" after removing their packages undoes it), the
# cross -dev package of yaml-cpp is unpacked into /opt/kestrune-armhf and /opt/kestrune-arm64,
# and /etc/dpkg/dpkg.cfg.d/kestrune-multiarch leaves out the one man page that differs between
# the architectures' copies of a -dev package. Docker and containerd, when this script installs
# them, are left stopped and disabled ("systemctl enable --now docker" to use them). Undoing it
# all: "apt-get purge" the packages, then "dpkg --remove-architecture armhf" (and arm64), and
# remove /opt/kestrune-armhf, /opt/kestrune-arm64 and that dpkg file. The --main install
# changes nothing but the packages. Safe to run again: apt-get skips what is there.
# A failed install names the package dpkg stopped at and shows its lines of /var/log/apt/term.log.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root" >&2
  exit 1
fi
mode=all
case "${1:-}" in
  "") ;;
  --main) mode=main ;;
  --native) mode=native ;;
  *) echo "usage: install-deps.sh [--main | --native]" >&2; exit 2 ;;
esac

export DEBIAN_FRONTEND=noninteractive
. /etc/os-release
case "${ID:-}:${VERSION_ID:-}" in
  debian:12 | debian:13) ;;
  *) echo "install-deps: made for Debian 12 and 13, this is ${PRETTY_NAME:-unknown}; trying anyway" >&2 ;;
esac

# Names that both releases have.
main=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev zlib1g-dev libunistring-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3
)
native=(
  curl openssl util-linux mount iproute2 time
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
# files are unpacked into a directory of their own per architecture. libzstd-dev: Debian 13's
# static OpenSSL (linked in on armhf) compresses with zstd, whose static library comes along.
cross_arches=(armhf arm64)
cross_dev=(
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libunistring-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
)
# Files that a Multi-Arch: same -dev package ships with different contents per architecture, so
# that its copies for several architectures cannot be unpacked together (Debian 13's libpsl-dev,
# pulled in by libcurl4-openssl-dev, has a man page built differently on arm64). dpkg leaves
# them out for every architecture, now and on later upgrades.
multiarch_excludes=(/usr/share/man/man3/libpsl.3.gz)

# The fully static executables (scripts/static.sh): Debian's armel compiler, whose ARMv5TE code
# runs on every 32-bit ARM board, and what scripts/static-deps.sh fetches and builds Debian's
# source packages with (the arm64 compiler comes with crossbuild-essential-arm64 below).
static_tools=(
  g++-arm-linux-gnueabi libc6-dev-armel-cross dpkg-dev debian-archive-keyring perl make file
  busybox-static qemu-user-static
)

# install <what> <packages...>: apt-get install; when it fails, the package dpkg stopped at and
# apt's terminal log of this install, which holds dpkg's reason.
term_log=/var/log/apt/term.log
install() {
  local what=$1
  shift
  local log_start=0 output status=0
  [ -f "$term_log" ] && log_start=$(stat -c %s "$term_log")
  output=$(apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$@" 2>&1) || status=$?
  [ "$status" -eq 0 ] && return 0
  echo "install-deps: installing $what failed (apt-get exit $status):" >&2
  grep -E '^(E|W):' <<<"$output" | sed 's/^/  /' >&2 || true
  if [ -f "$term_log" ]; then
    local new
    new=$(tail -c +"$((log_start + 1))" "$term_log")
    grep -E -A2 '^dpkg: (error|dependency problems)' <<<"$new" | sed 's/^/  /' >&2 || true
    grep -oE 'error processing (archive|package) [^ ]+' <<<"$new" | sed -E -e 's|.*archive .*/([0-9]+-)?([^_/]+)_[^_]+_([^_]+)\.deb$|\2:\3|' \
      -e 's/.*package //; s/^/install-deps: dpkg stopped at /' |
      sort -u >&2 || true
    echo "install-deps: the whole log of this install is the end of $term_log" >&2
  fi
  exit "$status"
}

declare -A labels=([main]="the main job's packages" [native]="the native build's packages"
  [all]="the packages of every stage")
wanted=("${main[@]}")
[ "$mode" = main ] || wanted+=("${native[@]}")
if [ "$mode" = all ]; then
  wanted+=("${tools[@]}" "${static_tools[@]}")
  config=/etc/dpkg/dpkg.cfg.d/kestrune-multiarch
  {
    echo "# Written by kestrune-agent's scripts/install-deps.sh: files that differ between the"
    echo "# architectures' copies of a Multi-Arch: same package (delete this file to undo)."
    printf 'path-exclude=%s\n' "${multiarch_excludes[@]}"
  } >"$config"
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
install "${labels[$mode]}" "${wanted[@]}"
[ "$mode" = main ] && exit 0

# scripts/real-host.sh: Debian roots booted with systemd-nspawn, and Arm roots made and run
# under qemu-user-static (registered only inside the script's own user namespace).
[ "$mode" = all ] && install "real-host.sh's tools" systemd-container arch-test qemu-user-static

# The Docker tests start private daemons of their own (with containerd and runc from these
# packages, and busybox-static for their image); the host's own Docker and containerd services,
# when this script installs them, are neither started nor enabled. Debian 13 moved the client
# out of docker.io into docker-cli, which docker.io only recommends.
docker=(docker.io busybox-static)
if apt-cache show docker-cli >/dev/null 2>&1; then docker+=(docker-cli); fi
if ! dpkg -s "${docker[@]}" >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  [ -z "$made_policy" ] || trap 'rm -f "$policy"' EXIT
  install Docker "${docker[@]}"
  [ -z "$made_policy" ] || { rm -f "$policy"; trap - EXIT; }
  systemctl disable --quiet docker.service docker.socket containerd.service 2>/dev/null || true
fi

[ "$mode" = all ] || exit 0
tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt-get download fetches as the _apt user, into a directory it owns
trap 'rm -rf "$tmp"' EXIT
for arch in "${cross_arches[@]}"; do
  triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH -a "$arch" 2>/dev/null)
  root=/opt/kestrune-$arch
  [ -f "$root/usr/lib/$triplet/libyaml-cpp.a" ] && continue
  rm -rf "$tmp/$arch" && mkdir -p "$tmp/$arch"
  chown _apt "$tmp/$arch" 2>/dev/null || true
  (cd "$tmp/$arch" && apt-get download -qq "libyaml-cpp-dev:$arch" >/dev/null)
  mkdir -p "$root"
  for deb in "$tmp/$arch"/*.deb; do dpkg-deb -x "$deb" "$root"; done
done
