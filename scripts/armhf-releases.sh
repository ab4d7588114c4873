#!/usr/bin/env bash
# One armhf executable on Debian 12 and on Debian 13, whose armhf libcurl and libssl moved to a
# 64-bit time_t: for each release an armhf root of its libraries is unpacked by mmdebstrap (no
# emulator registration needed), and "serve" runs under qemu-arm on that root's loader, libc and
# libcurl against the development server over HTTPS, with certificate checks on. It passes when
# the report arrives through libcurl and the WebSocket channel, whose TLS is the executable's own
# statically linked OpenSSL, connects. Real-host script (root not needed; about a minute a
# release once the roots exist), not part of CI.
# Usage: scripts/armhf-releases.sh [agent-binary]   (default build/armhf/...)
# Environment: WORK_DIR (default: a new directory under /var/tmp; kept roots are reused there),
#              KEEP=1 keeps it afterwards, MIRROR (default http://deb.debian.org/debian).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

agent=$(realpath "${1:-build/armhf/cmd/kestrune-agent/kestrune-agent}")
mirror=${MIRROR:-http://deb.debian.org/debian}
for tool in mmdebstrap qemu-arm openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "armhf-releases: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=${WORK_DIR:-$(mktemp -d /var/tmp/kestrune-armhf-releases.XXXXXX)}
mkdir -p "$work"
server_pid=
agent_pid=
stop() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  agent_pid= server_pid=
}
cleanup() {
  stop
  if [ "${KEEP:-}" = 1 ]; then echo "armhf-releases: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cert=$work/cert.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$cert" -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null
key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd

failures=0
for suite_and_curl in bookworm:libcurl4 trixie:libcurl4t64; do
  suite=${suite_and_curl%%:*} curl_package=${suite_and_curl#*:}
  root=$work/root-$suite
  if [ ! -e "$root/usr/lib/arm-linux-gnueabihf/libcurl.so.4" ]; then
    rm -rf "$root"
    mmdebstrap --variant=extract --architectures=armhf --include="$curl_package" --quiet "$suite" "$root" "$mirror"
  fi
  # qemu-arm opens absolute paths inside the root first: libcurl finds its CA bundle there.
  mkdir -p "$root/etc/ssl/certs"
  cp "$cert" "$root/etc/ssl/certs/ca-certificates.crt"

  dir=$work/$suite
  rm -rf "$dir" && mkdir -p "$dir/bin"
  KESTRUNE_DEV_API_KEY=$key python3 "$source_dir/tools/devserver/devserver.py" --port 0 --port-file "$dir/port" \
    --api-id kestrune_armhf01 --store-dir "$dir/reports" --tls-cert "$cert" --tls-key "$work/key.pem" --quiet &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  base=https://127.0.0.1:$(cat "$dir/port")
  # Instant package tools: the run is about the libraries, not the host's packages.
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/apt"
  printf '#!/bin/sh\nprintf "bash 5.2.15-2\\n"\n' >"$dir/bin/dpkg-query"
  chmod 755 "$dir/bin/apt" "$dir/bin/dpkg-query"
  printf 'kestrune_server: %s\ncredentials_file: %s\nlog_file: %s\n' "$base" "$dir/credentials.yml" "$dir/agent.log" \
    >"$dir/config.yml"
  (umask 077 && printf 'api_id: kestrune_armhf01\napi_key: %s\n' "$key" >"$dir/credentials.yml")

  # The channel's own OpenSSL trusts the certificate through SSL_CERT_FILE.
  SSL_CERT_FILE=$cert PATH="$dir/bin:/usr/bin:/bin" qemu-arm -L "$root" "$agent" serve --config "$dir/config.yml" \
    >"$dir/output" 2>&1 &
  agent_pid=$!
  connected=0
  curl -sf --cacert "$cert" -d '{"open": 1, "timeout": 60}' "$base/_dev/ws/wait" >/dev/null && connected=1
  logged=0
  for _ in $(seq 100); do grep -q "WebSocket connected" "$dir/agent.log" 2>/dev/null && logged=1 && break; sleep 0.1; done
  reports=$(find "$dir/reports" -name 'report-*' 2>/dev/null | wc -l)
  stop
  if [ "$connected" = 1 ] && [ "$logged" = 1 ] && [ "$reports" -ge 1 ]; then
    echo "ok: $suite armhf ($curl_package): report over HTTPS, WebSocket channel over TLS"
  else
    echo "FAIL: $suite armhf ($curl_package): channel open $connected, logged $logged, $reports report(s)" >&2
    tail -n 5 "$dir/agent.log" "$dir/output" >&2 || true
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "armhf-releases: passed" || { echo "armhf-releases: $failures failed" >&2; exit 1; }
