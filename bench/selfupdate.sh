#!/usr/bin/env bash
# Whole-process figures of one self-update with a large download, as root: the agent's peak
# resident memory (/usr/bin/time -v) and the time from the end of the download to the rename
# that installs it (strace timestamps of the download's fsync and of the rename).
#
#   bench/selfupdate.sh [MiB] [signed|tls]   (default 64 signed; needs a built default preset,
#                                             strace, curl and openssl)
#
# signed: plain http, the build signed and the agent given the public key; the signature check
# maps the download, so its pages count in the peak (clean file pages the kernel can drop).
# tls: https with a certificate the agent trusts and no key, so nothing is mapped.
# The agent under test is a copy in a temporary directory; /etc is a private overlay and /run a
# private tmpfs in a mount namespace of their own, so the update marker, the lock, the trust
# store and the configuration never touch the host's. systemctl is a stand-in that succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-64}
mode=${2:-signed}
build=build/default/cmd/kestrune-agent
command -v strace >/dev/null && command -v curl >/dev/null && command -v openssl >/dev/null || {
  echo "needs strace, curl and openssl (apt-get install strace curl openssl)" >&2
  exit 1
}
[ -x "$build/kestrune-agent" ] && [ -x "$build/kestrune-agent-next" ] || {
  echo "build the default preset first" >&2
  exit 1
}
case "$mode" in signed | tls) ;; *) echo "mode is signed or tls" >&2; exit 1 ;; esac

work=$(mktemp -d /tmp/kestrune-selfupdate-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

api_id=kestrune_bench
api_key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
server_args=(--signing-key "$work/signing.pem")
signing_key=
scheme=http
openssl genpkey -algorithm ed25519 -out "$work/signing.pem"
if [ "$mode" = signed ]; then
  signing_key=$(openssl pkey -in "$work/signing.pem" -pubout | sed -n 2p)
else
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/tls.key" \
    -out "$work/tls.pem" -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
  server_args+=(--tls-cert "$work/tls.pem" --tls-key "$work/tls.key")
  scheme=https
fi
KESTRUNE_DEV_API_KEY="$api_key" python3 tools/devserver/devserver.py --port 0 --port-file "$work/port" \
  --api-id "$api_id" "${server_args[@]}" --quiet &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
server="$scheme://127.0.0.1:$(cat "$work/port")"

# The next build padded to the size asked for; an ELF file runs with data after its end.
cp "$build/kestrune-agent-next" "$work/offered"
truncate -s "${size_mib}M" "$work/offered"
mkdir -p "$work/bin" "$work/fakes" "$work/upper" "$work/work"
cp "$build/kestrune-agent" "$work/bin/kestrune-agent"
printf '#!/bin/sh\n[ "$1" = is-active ] && echo active\nexit 0\n' > "$work/fakes/systemctl"
printf '#!/bin/sh\nexit 1\n' > "$work/fakes/pgrep"
chmod 755 "$work/fakes/systemctl" "$work/fakes/pgrep"
curl -s -k -o /dev/null -X POST -d "{\"hasUpdate\": true, \"latestVersion\": \"1.3.7-next\", \"file\": \"$work/offered\"}" \
  "$server/_dev/agent-update"

unshare --mount sh -c '
  set -e
  work=$1 server=$2 api_id=$3 api_key=$4 signing_key=$5
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/work" /etc
  mount -t tmpfs tmpfs /run
  rm -f /etc/kestrune/.last_update_timestamp
  mkdir -p /etc/kestrune /etc/ssl/certs
  [ -f "$work/tls.pem" ] && cat "$work/tls.pem" >> /etc/ssl/certs/ca-certificates.crt
  printf "kestrune_server: %s\n" "$server" > /etc/kestrune/config.yml
  [ -n "$signing_key" ] && printf "update_signing_key: %s\n" "$signing_key" >> /etc/kestrune/config.yml
  (umask 077; printf "api_id: %s\napi_key: %s\n" "$api_id" "$api_key" > /etc/kestrune/credentials.yml)
  PATH="$work/fakes:$PATH" strace -f -ttt -e trace=fsync,rename,renameat,renameat2 -o "$work/trace" \
    /usr/bin/time -v -o "$work/time" "$work/bin/kestrune-agent" update-agent
' sh "$work" "$server" "$api_id" "$api_key" "$signing_key"

# The first fsync is the download's (the backup's comes later); the rename installs it.
python3 - "$work/trace" "$work/time" "$size_mib" "$mode" <<'FIGURES'
import re, sys
trace = open(sys.argv[1]).read().splitlines()
fsyncs = [float(l.split()[1]) for l in trace if " fsync(" in l]
renames = [float(l.split()[1]) for l in trace if re.search(r" rename(at2?)?\(.*\.new", l)]
rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(sys.argv[2]).read()).group(1)
print("download:                    %s MiB (%s)" % (sys.argv[3], sys.argv[4]))
print("peak RSS of the agent:       %.1f MiB" % (int(rss) / 1024))
print("end of download to rename:   %.0f ms" % ((renames[0] - fsyncs[0]) * 1000))
FIGURES
