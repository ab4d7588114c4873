#!/usr/bin/env bash
# The fully static executables, a stage of the test command: the libraries from Debian's source
# packages (scripts/static-deps.sh, built once and cached), the executables of the presets
# static-amd64, static-arm64 and static-armel, what they are (statically linked, no interpreter
# or shared library; the 32-bit ARM one ARMv5TE or ARMv6 code without Thumb-2), the 32-bit ARM
# unit tests on an emulated ARM1176 (Raspberry Pi Zero and 1), and with each executable a ping
# and a report against the development server over HTTPS with the certificate checked, in a root
# with no C library (busybox-static, Alpine's os-release, the CA bundle at Alpine's path and an
# apk that prints recorded output). Then the tarballs (scripts/static-package.sh).
# Usage: scripts/static.sh [amd64|arm64|armel]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/static-root.sh

jobs=${KESTRUNE_JOBS:-$(nproc)}
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armel)
started=$SECONDS
failures=0
fail() { echo "FAIL [static-$arch]: $*" >&2; failures=$((failures + 1)); }

# check <arch> <executable>: what the file is.
check() {
  local arch=$1 agent=$2 what attributes
  what=$(file -b "$agent")
  case $arch in
    armel) [[ $what == *"statically linked"* ]] || fail "not statically linked: $what" ;;
    *) [[ $what == *"static-pie linked"* ]] || fail "not static-pie: $what" ;;
  esac
  ! readelf -lW "$agent" | grep -q 'INTERP' || fail "asks for a program interpreter"
  ! readelf -dW "$agent" | grep -q '(NEEDED)' || fail "needs shared libraries: $(readelf -dW "$agent" | grep NEEDED)"
  if [ "$arch" = armel ]; then
    # static-pie keeps a dynamic section for its own relocation; a plain static one has none.
    readelf -dW "$agent" | grep -q 'There is no dynamic section' || fail "has a dynamic section"
    attributes=$(readelf -A "$agent")
    grep -Eq 'Tag_CPU_arch: (v5TE|v6|v6KZ)$' <<<"$attributes" ||
      fail "not ARMv5TE or ARMv6 code: $(grep Tag_CPU_arch: <<<"$attributes")"
    ! grep -q 'Thumb-2' <<<"$attributes" || fail "holds Thumb-2 code"
  fi
}

for arch in "${arches[@]}"; do
  echo "== static-$arch"
  step=$SECONDS
  scripts/static-deps.sh "$arch" >/dev/null
  cmake --preset "static-$arch" -DKESTRUNE_WERROR=ON >/dev/null
  if [ "$arch" = armel ]; then
    cmake --build --preset "static-$arch" -j "$jobs"
  else
    cmake --build --preset "static-$arch" -j "$jobs" --target kestrune-agent kestrune_install_files
  fi
  check "$arch" "build/static-$arch/cmd/kestrune-agent/kestrune-agent"
  echo "static-$arch built and checked in $((SECONDS - step)) s"
done

for arch in "${arches[@]}"; do
  [ "$arch" = armel ] || continue
  ctest --preset static-armel -j "$jobs"
done

fixtures=$(ks_fixtures)
if [ ! -d "$fixtures/apk-repositories" ]; then
  echo "static: no fixtures in $fixtures: the runs against the development server are skipped"
else
  work=$(mktemp -d /tmp/kestrune-static.XXXXXX)
  trap 'ks_devserver_stop; rm -rf "$work"' EXIT
  ks_devserver_start "$work"
  for arch in "${arches[@]}"; do
    root=$work/root-$arch
    ks_minimal_root "$root" "$fixtures/os-release/alpine-3.20.3" "$KS_CA" /etc/ssl/certs/ca-certificates.crt apk
    case $arch in
      amd64) ks_put_agent "$root" "build/static-$arch/cmd/kestrune-agent/kestrune-agent" "" ;;
      arm64) ks_put_agent "$root" "build/static-$arch/cmd/kestrune-agent/kestrune-agent" qemu-aarch64 ;;
      armel) ks_put_agent "$root" "build/static-$arch/cmd/kestrune-agent/kestrune-agent" qemu-arm -cpu arm1176 ;;
    esac
    ks_configure "$root"
    before=$(find "$work/reports" -name 'report-*.json' | wc -l)
    output=$(ks_in_root "$root" ping 2>&1) || fail "ping over HTTPS: $output"
    output=$(ks_in_root "$root" report 2>&1) || fail "report over HTTPS: $output"
    if [ "$(find "$work/reports" -name 'report-*.json' | wc -l)" -gt "$before" ]; then
      read -r packages repositories host <<<"$(ks_newest_report "$work")"
      [ "$packages" -gt 0 ] || fail "the report lists no packages"
      [ "$repositories" -gt 0 ] || fail "the report lists no repositories"
      echo "static-$arch: ping and report over HTTPS: $packages packages, $repositories repositories, $host"
    else
      fail "the server got no report: $(tail -n 5 "$root/etc/kestrune/logs/kestrune-agent.log" 2>&1)"
    fi
  done
fi

scripts/static-package.sh "${arches[@]}"
echo "static stage took $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures static check(s) failed" >&2
  exit 1
fi
