#!/usr/bin/env bash
# Whole-process peak memory of "kestrune-agent report" (run as root) when the server's answer to
# the report is large, against the development server on loopback with instant package tools
# first on PATH. For each agent binary given (default: this build's) and each answer, prints
# the maximum RSS that /usr/bin/time -v reports and the agent's exit status:
#   small     the server's own answer (a few hundred bytes)
#   json      16 MiB of JSON with a Content-Length: {"message":"xxx...
#   json-open the same without a Content-Length (the end of the connection ends it)
#   text      16 MiB of text/plain, announced
# Usage: bench/answer_memory.sh [agent-binary...]   (environment: RUNS=3, the best of RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "answer_memory: run as root" >&2; exit 1; }
[ $# -gt 0 ] || set -- "$PWD/build/default/cmd/kestrune-agent/kestrune-agent"
runs=${RUNS:-3}
sync  # a freshly built executable's pages would count as dirty

api_id=kestrune_bench02
. bench/devserver.sh
bench_start answer
write_agent_files "$work"

size=$((16 << 20))
fault() {  # the fault for the report's answer, by name
  case $1 in
    small) echo '{}' ;;
    json) echo "{\"status\":200,\"path\":\"hosts/update\",\"contentType\":\"application/json\",\"body\":\"{\\\"message\\\":\\\"\",\"fill\":\"x\",\"size\":$size}" ;;
    json-open) echo "{\"status\":200,\"path\":\"hosts/update\",\"contentType\":\"application/json\",\"body\":\"{\\\"message\\\":\\\"\",\"fill\":\"x\",\"size\":$size,\"noLength\":true}" ;;
    text) echo "{\"status\":200,\"path\":\"hosts/update\",\"contentType\":\"text/plain\",\"fill\":\"x\",\"size\":$size}" ;;
  esac
}

printf '%-10s %-50s %12s %6s\n' answer agent max_rss_kb exit
index=0
for agent in "$@"; do
  for answer in small json json-open text; do
    best=
    status=0
    for _ in $(seq "$runs"); do
      curl -sf -X POST "$base/_dev/reset" >/dev/null
      curl -sf -d "$(fault "$answer")" "$base/_dev/fault" >/dev/null
      status=0
      PATH="$work/bin:/usr/bin:/bin:/usr/sbin:/sbin" /usr/bin/time -v -o "$work/time" \
        "$agent" report --config "$work/config.yml" >/dev/null 2>&1 || status=$?
      rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
      if [ -z "$best" ] || [ "$rss" -lt "$best" ]; then best=$rss; fi
    done
    printf '%-10s %-50s %12s %6s\n' "$answer" "$agent" "$best" "$status"
    figure "answer_rss_kib.$answer.$index" "$best"
    figure "answer_exit.$answer.$index" "$status"
  done
  index=$((index + 1))
done
