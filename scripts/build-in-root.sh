#!/usr/bin/env bash
# Checks what the README claims of a fresh Debian machine: in a new root of the release given
# (mmdebstrap, variant important plus git and ca-certificates, as a minimal server install), a
# clone of this repository's HEAD with the shared fixtures beside it as ../shared, it runs the
# README's two commands exactly as written, ./scripts/run-dev.sh and then ./scripts/test.sh,
# under systemd-nspawn with the host's network (both install from Debian's mirror), and says
# which of test.sh's stages passed and how long each took. Run as root on a Debian host
# (scripts/install-deps.sh installs mmdebstrap and systemd-container); a root needs about
# 6 GiB under the work directory and takes about 17 minutes on a 15-core x86-64 virtual machine
# with KESTRUNE_JOBS=8.
#
#   scripts/build-in-root.sh [suite]   (suite: trixie (default) or bookworm)
#
# Environment: WORK_DIR (default: a new directory under /var/tmp), KEEP=1 keeps it afterwards,
#              MIRROR (default http://deb.debian.org/debian), KESTRUNE_JOBS (passed on to the
#              commands; default: theirs, all cores). Uncommitted changes are not in the clone.
# Each command's whole output is in <work>/run-dev.log and <work>/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

suite=${1:-trixie}
mirror=${MIRROR:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "build-in-root: run as root" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "build-in-root: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "build-in-root: the work tree has uncommitted changes; the root gets HEAD ($(git rev-parse --short HEAD))" >&2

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
  mmdebstrap --variant=important --include=git,ca-certificates --quiet "$suite" "$root" "$mirror"
fi
# A clone as a user would have it, with the fixtures beside it.
clone=/work/kestrune-agent
rm -rf "$root$clone"
mkdir -p "$root/work"
git clone --quiet --no-hardlinks "$source_dir" "$root$clone"
git -C "$root$clone" checkout --quiet "$(git rev-parse HEAD)"
if [ -d "$source_dir/../shared" ]; then
  rm -rf "$root/work/shared"
  cp -a "$(realpath "$source_dir/../shared")" "$root/work/shared"
fi
echo "build-in-root: $suite root with a clone of $(git rev-parse --short HEAD) ready after $(($(date +%s) - started)) s"

# The root keeps its own /etc/localtime: tzdata's set-up replaces it, which a bind mount forbids.
# CAP_NET_ADMIN, which nspawn keeps only with a private network: the network tests make veth
# pairs in network namespaces of their own.
run() {
  local log=$1
  shift
  systemd-nspawn --quiet --register=no --keep-unit --machine="kestrune-build-$$" --directory="$root" \
    --timezone=off --console=pipe --capability=CAP_NET_ADMIN --chdir="$clone" --setenv=KESTRUNE_JOBS="${KESTRUNE_JOBS:-}" "$@" 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

command_started=$(date +%s)
dev_status=0
# KESTRUNE_JOBS is empty unless the caller set it; the commands take their own default then.
run "$work/run-dev.log" /bin/bash -c '[ -n "$KESTRUNE_JOBS" ] || unset KESTRUNE_JOBS; exec ./scripts/run-dev.sh' || dev_status=$?
dev_seconds=$(($(date +%s) - command_started))
command_started=$(date +%s)
test_status=0
run "$work/test.log" /bin/bash -c '[ -n "$KESTRUNE_JOBS" ] || unset KESTRUNE_JOBS; exec ./scripts/test.sh' || test_status=$?
test_seconds=$(($(date +%s) - command_started))

echo "==== build-in-root: $suite ($(sed -n 's/^PRETTY_NAME="\(.*\)"/\1/p' "$root/etc/os-release"))"
echo "./scripts/run-dev.sh: $([ "$dev_status" -eq 0 ] && echo passed || echo "FAILED ($dev_status)") in $dev_seconds s"
echo "./scripts/test.sh: $([ "$test_status" -eq 0 ] && echo passed || echo "FAILED ($test_status)") in $test_seconds s"
grep -E '^==== test.sh: [a-z0-9-]+ (passed in|FAILED)' "$work/test.log" | sed 's/^==== test.sh: /  /' || true
# Each test once (the sanitizer builds skip the same ones again).
skipped=$(grep -E '^skipped: ' "$work/test.log" | sed 's/^skipped: //' | awk -F': ' '!seen[$1]++' || true)
[ -z "$skipped" ] || { echo "skipped tests, with their reasons:"; sed 's/^/  /' <<<"$skipped"; }
echo "disk used by the root: $(du -sh "$root" 2>/dev/null | cut -f1)"
[ "$dev_status" -eq 0 ] && [ "$test_status" -eq 0 ]
