# Sourced by the whole-process benchmarks: the development server on a free loopback port.
# start_devserver WORK starts it with api_id (default kestrune_bench01) and api_key, its reports
# stored under WORK/reports, and sets server_pid, port and base; the caller's cleanup kills it.
api_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd
start_devserver() {
  api_id=${api_id:-kestrune_bench01}
  KESTRUNE_DEV_API_KEY=$api_key python3 tools/devserver/devserver.py --port 0 --port-file "$1/port" \
    --api-id "$api_id" --store-dir "$1/reports" --quiet &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$1/port" ] && break; sleep 0.1; done
  port=$(cat "$1/port")
  base=http://127.0.0.1:$port
}

# write_agent_files WORK: instant apt and dpkg-query in WORK/bin, and a configuration and
# credentials file pointing at the started server.
write_agent_files() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\nexit 0\n' > "$1/bin/apt"
  printf '#!/bin/sh\nprintf "bash 5.2.15-2\\nlibc6 2.36-9\\n"\n' > "$1/bin/dpkg-query"
  chmod 755 "$1/bin/apt" "$1/bin/dpkg-query"
  printf 'kestrune_server: %s\ncredentials_file: %s\nlog_file: %s\n' "$base" "$1/credentials.yml" "$1/agent.log" \
    > "$1/config.yml"
  (umask 077 && printf 'api_id: %s\napi_key: %s\n' "$api_id" "$api_key" > "$1/credentials.yml")
}
