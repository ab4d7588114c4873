#!/usr/bin/env bash
# Builds the default preset with warnings as errors and runs its whole test suite inside a fresh
# Debian root (Debian 13 "trixie" by default, so GCC 14): mmdebstrap makes the root from Debian's
# mirror, scripts/install-deps.sh --native installs the build's packages in it, and
# systemd-nspawn runs the build with the source bind-mounted read-only and its own loopback
# network. Run as root on a Debian host (scripts/install-deps.sh installs mmdebstrap and
# systemd-container); it takes about half an hour and a few GiB under the work directory.
# Usage: scripts/build-in-root.sh [suite]   (suite: trixie (default) or bookworm)
# Environment: WORK_DIR (default: a new directory under /var/tmp), KEEP=1 keeps it afterwards,
#              MIRROR (default http://deb.debian.org/debian), JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

suite=${1:-trixie}
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-4}
[ "$(id -u)" -eq 0 ] || { echo "build-in-root: run as root" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "build-in-root: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=${WORK_DIR:-$(mktemp -d /var/tmp/kestrune-build-in-root.XXXXXX)}
mkdir -p "$work"
root=$work/root
cleanup() {
  if [ "${KEEP:-}" = 1 ]; then
    echo "build-in-root: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

started=$(date +%s)
if [ ! -x "$root/usr/bin/apt-get" ]; then
  mmdebstrap --variant=apt --quiet "$suite" "$root" "$mirror"
fi
echo "build-in-root: $suite root ready after $(($(date +%s) - started)) s"

# The fixtures, where there are any, beside the source as in a work tree.
mkdir -p "$work/build"
binds=(--bind-ro="$source_dir":/src --bind="$work/build":/work/build)
if [ -d "$source_dir/../shared/fixtures" ]; then
  binds+=(--bind-ro="$(realpath "$source_dir/../shared/fixtures")":/shared/fixtures)
fi

# The root keeps its own /etc/localtime: tzdata's set-up replaces it, which a bind mount forbids.
run() {
  systemd-nspawn --quiet --register=no --keep-unit --machine="kestrune-build-$$" --directory="$root" \
    --timezone=off --setenv=DEBIAN_FRONTEND=noninteractive "${binds[@]}" "$@"
}
# The packages come from the mirror; the build and its tests then get a loopback-only network of
# their own, so that their servers meet no one else's.
run /src/scripts/install-deps.sh --native
echo "build-in-root: packages installed after $(($(date +%s) - started)) s"
inside=$(cat <<EOF
set -euo pipefail
. /etc/os-release
echo "build-in-root: \$PRETTY_NAME, \$(gcc --version | head -n 1)"
cmake -S /src -B /work/build --preset default -DKESTRUNE_WERROR=ON -DKESTRUNE_FIXTURES_DIR=/shared/fixtures
cmake --build /work/build -j $jobs
ctest --test-dir /work/build -j $jobs --output-on-failure --timeout 600 --no-tests=error
EOF
)
status=0
run --private-network /bin/bash -c "$inside" || status=$?
echo "build-in-root: $suite: $([ "$status" -eq 0 ] && echo passed || echo "failed ($status)") after $(($(date +%s) - started)) s"
exit "$status"
