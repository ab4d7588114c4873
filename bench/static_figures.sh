#!/usr/bin/env bash
# The static executables beside the dynamic builds of the same processor (run as root): the size
# stripped, the maximum RSS of one "report" (/usr/bin/time -v) and the VmRSS of an idle,
# connected "serve" once it has handed back its memory (10 s after its last work), against the
# development server on loopback with instant apt and dpkg-query first on PATH. The ARM builds
# run under qemu-user (the static 32-bit one on -cpu arm1176): there the figures include the
# emulator's own memory and are only comparable with each other.
# Usage: bench/static_figures.sh [amd64|arm64|arm]... (default all three; the builds of the
#        presets default, arm64, armhf and static-* must be there; environment: SETTLE=15)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "static_figures: run as root" >&2; exit 1; }

api_id=kestrune_bench01
. bench/devserver.sh
bench_start static
write_agent_files "$work"
path="$work/bin:/usr/bin:/bin:/usr/sbin:/sbin"

# row <label> <strip> <executable> [emulator...]
row() {
  local label=$1 strip=$2 agent=$3 size rss pid idle
  shift 3
  cp "$agent" "$work/agent"
  "$strip" --strip-all "$work/agent"
  size=$(stat -c %s "$work/agent")
  rss=$(PATH=$path max_rss "$@" "$work/agent" report --config "$work/config.yml")
  PATH=$path "$@" "$work/agent" serve --config "$work/config.yml" >/dev/null 2>&1 &
  pid=$!
  curl -sf -d '{"open": 1, "timeout": 60}' "$base/_dev/ws/wait" >/dev/null
  sleep "${SETTLE:-15}"
  idle=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid" && wait "$pid" 2>/dev/null || true
  curl -sf -d '{"open": 0, "timeout": 30}' "$base/_dev/ws/wait" >/dev/null || true
  printf '%-30s %9.1f MB %10.1f MB %12.1f MB\n' "$label" "$(bc -l <<<"$size / 1000000")" \
    "$(bc -l <<<"$rss / 1024")" "$(bc -l <<<"$idle / 1024")"
}

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 arm)
printf '%-30s %12s %13s %15s\n' build "size stripped" "report RSS" "idle serve RSS"
for arch in "${arches[@]}"; do
  case $arch in
    amd64)
      row "amd64 dynamic (default)" strip build/default/cmd/kestrune-agent/kestrune-agent
      row "amd64 static-pie" strip build/static-amd64/cmd/kestrune-agent/kestrune-agent ;;
    arm64)
      row "arm64 dynamic (qemu)" aarch64-linux-gnu-strip build/arm64/cmd/kestrune-agent/kestrune-agent qemu-aarch64
      row "arm64 static-pie (qemu)" aarch64-linux-gnu-strip build/static-arm64/cmd/kestrune-agent/kestrune-agent qemu-aarch64 ;;
    arm)
      row "armhf dynamic (qemu)" arm-linux-gnueabihf-strip build/armhf/cmd/kestrune-agent/kestrune-agent qemu-arm
      row "armel static (qemu arm1176)" arm-linux-gnueabi-strip build/static-armel/cmd/kestrune-agent/kestrune-agent \
        qemu-arm -cpu arm1176 ;;
  esac
done
