#!/usr/bin/env bash
# The packages on real hosts: Debian roots made from Debian's mirror with mmdebstrap (cached as
# tarballs in /var/cache/kestrune-roots, so a rerun starts in seconds), the agent installed with
# apt, run against the development server inside each root, booted with systemd-nspawn where
# the init system matters, upgraded and purged. As root, by hand (not part of scripts/test.sh;
# scripts/package-check.sh is its quick counterpart there). Roots:
#   debian12-amd64, debian13-amd64  apt install, --help, config set-api, report; booted with
#                                   systemd: the service runs serve, connects and reports;
#                                   the case sets; upgrade (settings kept, service restarted);
#                                   purge (nothing left)
#   debian13-armhf, debian13-arm64  the same without booting, under qemu-user
#   debian12-openrc, debian13-openrc  sysvinit with OpenRC booted: the OpenRC script starts,
#                                   respawns after kill -9, restarts and stops the agent (its
#                                   children too), a failed start leaves its error in the log;
#                                   the case sets; upgrade and purge
#   debian12-rpm                    the x86_64 RPM into an empty RPM database with rpm --root,
#                                   its requirements met by glibc and libcurl alone
#   static-armhf, static-alpine,    the static executables (scripts/real-host/cases/static.sh
#   static-rhel, static-openrc,     says what each root checks)
#   static-systemd
# Case sets of the booted roots live in scripts/real-host/cases/ (see kr_case in lib.sh).
#
# Usage: scripts/real-host.sh [--root NAME]... [--case PATTERN] [--no-build] [--keep] [--refresh]
#   --root     only these roots (default: all); --list names them and the cases
#   --case     only the cases whose name matches the shell pattern (the roots' own checks run)
#   --no-build package the builds already in build/ instead of building first
#   --keep     keep the roots' directories and console logs (printed at the end)
#   --refresh  make the cached roots anew from the mirror
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/real-host/lib.sh
. scripts/real-host/roots.sh
for file in scripts/real-host/cases/*.sh; do
  [ -e "$file" ] && . "$file"
done

roots=()
build=yes
KR_KEEP=no
while [ $# -gt 0 ]; do
  case $1 in
    --root) roots+=("$2"); shift 2 ;;
    --case) KR_CASE_PATTERN=$2; shift 2 ;;
    --no-build) build=no; shift ;;
    --keep) KR_KEEP=yes; shift ;;
    --refresh) KR_REFRESH=1; shift ;;
    --list)
      printf 'root %s\n' "${KR_ROOTS[@]}"
      for entry in "${KR_CASES[@]}"; do IFS='|' read -r stage name _ <<<"$entry"; echo "case $name ($stage)"; done
      exit 0 ;;
    *) sed -n 's/^# \{0,1\}//; /^Usage:/,/^$/p' "$0" >&2; exit 2 ;;
  esac
done
[ ${#roots[@]} -gt 0 ] || roots=("${KR_ROOTS[@]}")
for root in "${roots[@]}"; do
  declare -F "kr_root_${root//-/_}" >/dev/null || { echo "real-host: no root '$root' (${KR_ROOTS[*]})" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "real-host: run as root" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn arch-test qemu-arm-static qemu-aarch64-static rpm rpmbuild curl; do
  command -v "$tool" >/dev/null || { echo "real-host: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

started=$SECONDS
KR_VERSION=$(sed -n 's/^project(kestrune-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
KR_WORK=$(mktemp -d /var/tmp/kestrune-real-host.XXXXXX)
KR_PACKAGES=$KR_WORK/packages
cleanup() {
  kr_stop
  if [ "$KR_KEEP" = yes ]; then echo "kept: $KR_WORK"; else rm -rf "$KR_WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two revisions of one build: the second only changes the revision, for the upgrade.
mkdir -p "$KR_PACKAGES"
package_options=()
[ "$build" = yes ] || package_options=(--no-build)
./scripts/package.sh "${package_options[@]}" --revision 1 >/dev/null
cp build/packages/*.deb build/packages/*.rpm "$KR_PACKAGES/"
./scripts/package.sh --no-build --revision 2 >/dev/null
cp build/packages/*.deb "$KR_PACKAGES/"
# The build that ends at once as "serve" (status 3), which the watch cases offer.
KR_BROKEN=$KR_PACKAGES/kestrune-agent-broken
[ "$build" = no ] || cmake --build build/default --target kestrune-agent-broken >/dev/null
cp build/default/cmd/kestrune-agent/kestrune-agent-broken "$KR_BROKEN"

for root in "${roots[@]}"; do
  kr_begin "$root"
  # A failed step is recorded and the root goes on (its checks say what they need).
  "kr_root_${root//-/_}" || kr_fail "the root's run ended with status $?"
  kr_end
done

echo "== results"
printf '%s\n' "${KR_SUMMARY[@]}"
echo "real-host run took $((SECONDS - started)) s"
if [ "$kr_failures" -ne 0 ]; then
  echo "$kr_failures real-host check(s) failed" >&2
  exit 1
fi
echo "real-host checks passed"
