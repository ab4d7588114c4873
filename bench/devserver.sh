# shellcheck shell=bash
# Sourced by the whole-process benchmarks: a work directory, the development server on a free
# loopback port, and the files an agent needs to report to it.
#
# bench_start NAME makes work (a directory /tmp/kestrune-NAME-bench.*) and starts the server in
# it (start_devserver); at exit the processes in bench_pids end, the last started first, and
# the directory goes. A script adds the processes it starts itself to bench_pids.
api_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd
bench_pids=()
bench_cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do kill "${bench_pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${work:-}" ] || rm -rf "$work"
}
bench_start() {
  work=$(mktemp -d "/tmp/kestrune-$1-bench.XXXXXX")
  trap bench_cleanup EXIT
  start_devserver "$work"
}

# start_devserver WORK starts the server with api_id (default kestrune_bench01) and api_key, its
# reports stored under WORK/reports, and sets server_pid, port and base.
start_devserver() {
  api_id=${api_id:-kestrune_bench01}
  KESTRUNE_DEV_API_KEY=$api_key python3 tools/devserver/devserver.py --port 0 --port-file "$1/port" \
    --api-id "$api_id" --store-dir "$1/reports" --quiet &
  server_pid=$!
  bench_pids+=("$server_pid")
  wait_for_port "$1/port"
  port=$(cat "$1/port")
  base=http://127.0.0.1:$port
}

# wait_for_port FILE: until a server has written its port to FILE (at most 10 s).
wait_for_port() {
  for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done
}

# write_agent_config WORK [SERVER]: a configuration (WORK/config.yml, or WORK/config-NAME.yml
# with a third argument NAME) and a credentials file for the server at SERVER (default: the
# started one).
write_agent_config() {
  local file=$1/config${3:+-$3}.yml
  printf 'kestrune_server: %s\ncredentials_file: %s\nlog_file: %s\n' "${2:-$base}" "$1/credentials.yml" "$1/agent.log" \
    > "$file"
  (umask 077 && printf 'api_id: %s\napi_key: %s\n' "$api_id" "$api_key" > "$1/credentials.yml")
}

# write_agent_files WORK: instant apt and dpkg-query in WORK/bin, and the agent's configuration.
write_agent_files() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\nexit 0\n' > "$1/bin/apt"
  printf '#!/bin/sh\nprintf "bash 5.2.15-2\\nlibc6 2.36-9\\n"\n' > "$1/bin/dpkg-query"
  chmod 755 "$1/bin/apt" "$1/bin/dpkg-query"
  write_agent_config "$1"
}

# max_rss COMMAND...: the maximum resident set size in KiB that /usr/bin/time -v reports for the
# command, its own output dropped.
max_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}

# figure NAME VALUE: one line for bench/process_figures.sh in the file FIGURES, when it is set.
figure() {
  [ -z "${FIGURES:-}" ] || echo "$1 $2" >> "$FIGURES"
}
