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
