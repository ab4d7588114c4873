#!/usr/bin/env bash
# Docker figures against a private daemon (as root; not part of CI): one inventory collection
# by the agent against the daemon's own client doing the same listings, at 100 and at 200
# containers made from an imported busybox image, half of them running sleep.
#
#   bench/docker.sh [build-dir]        default build/default
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bench=$build/bench/kestrune_docker_bench
[ -x "$bench" ] || { echo "docker.sh: build $bench first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "docker.sh: run as root" >&2; exit 1; }

dir=$(mktemp -d /tmp/kdkb-XXXXXX)
sock=$dir/s
cli=(/usr/bin/docker -H "unix://$sock")  # not the docker that may come first on PATH
/usr/sbin/dockerd --data-root "$dir/data" --exec-root "$dir/exec" --host "unix://$sock" --pidfile "$dir/pid" \
  --storage-driver=vfs --iptables=false --ip6tables=false --bridge=none --log-level=warn --shutdown-timeout=1 \
  </dev/null >"$dir/dockerd.log" 2>&1 &
daemon=$!
cleanup() {
  local running
  running=$("${cli[@]}" ps -q 2>/dev/null || true)
  [ -z "$running" ] || "${cli[@]}" kill $running >/dev/null 2>&1 || true
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 300); do
  curl -sf --unix-socket "$sock" http://localhost/_ping >/dev/null 2>&1 && break
  sleep 0.1
done
export DOCKER_HOST=unix://$sock

root=$dir/root
mkdir -p "$root/bin"
cp /bin/busybox "$root/bin/"
ln -s busybox "$root/bin/sleep"
tar -C "$root" -cf "$dir/busybox.tar" .
"${cli[@]}" import "$dir/busybox.tar" local/busybox:1.35 >/dev/null
"${cli[@]}" tag local/busybox:1.35 local/busybox:stable
"${cli[@]}" volume create --label purpose=bench bench-data >/dev/null

made=0
grow_to() {
  local target=$1 names=()
  while [ "$made" -lt "$target" ]; do
    made=$((made + 1))
    "${cli[@]}" create --network none --name "c$made" local/busybox:1.35 sleep 36000 >/dev/null
    [ $((made % 2)) -eq 0 ] && names+=("c$made")
  done
  [ ${#names[@]} -eq 0 ] || "${cli[@]}" start "${names[@]}" >/dev/null
}

# Wall, user and system seconds of a command, summed over the runs given on stdin.
cli_listings() {
  local total_wall=0 total_cpu=0 line
  for args in "ps -a --format json" "image ls --format json" "volume ls" "network ls" "system df -v" "info" "version"; do
    # shellcheck disable=SC2086
    line=$(/usr/bin/time -f "%e %U %S" "${cli[@]}" $args 2>&1 >/dev/null | tail -1)
    read -r wall user sys <<<"$line"
    total_wall=$(echo "$total_wall + $wall" | bc)
    total_cpu=$(echo "$total_cpu + $user + $sys" | bc)
  done
  echo "$total_wall $total_cpu"
}

measure() {
  echo "== $made containers ($((made / 2)) running)"
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'BM_|Benchmark'
  /usr/bin/time -v "$bench" --collect-once 2>"$dir/time.txt" >/dev/null
  grep -E 'Elapsed|Maximum resident|User time|System time' "$dir/time.txt" | sed 's/^\s*/  agent process: /'
  local best_wall=999 best_cpu=999
  for _ in 1 2 3; do
    read -r wall cpu <<<"$(cli_listings)"
    if [ "$(echo "$wall < $best_wall" | bc)" -eq 1 ]; then best_wall=$wall; best_cpu=$cpu; fi
  done
  echo "  docker CLI, 7 listings (best of 3): wall ${best_wall} s, CPU ${best_cpu} s"
}

grow_to 100
measure
grow_to 200
measure

echo "== service mode"
python3 bench/docker_serve.py "$build/cmd/kestrune-agent/kestrune-agent" /usr/bin/docker "unix://$sock"
