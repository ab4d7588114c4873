#!/usr/bin/env bash
# The agent's main job on a fresh Debian 12 "bookworm" or 13 "trixie" machine, as root: installs
# what the build needs (scripts/install-deps.sh --main: compiler, CMake and the libraries, 80 to
# 110 packages; nothing else on the host changes), builds the agent, starts the development
# server on loopback, points a temporary configuration at it, sends one report of this host and
# shows what the server received. In a fresh root on 8 cores of a 15-core x86-64 virtual machine:
# about 50 s (most of it the install and the build) and 1 GiB of disk, the packages included.
# KESTRUNE_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --main
cmake --preset default >/dev/null
cmake --build --preset default --target kestrune-agent -j "${KESTRUNE_JOBS:-$(nproc)}"
agent=$PWD/build/default/cmd/kestrune-agent/kestrune-agent

work=$(mktemp -d /tmp/kestrune-dev.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

api_id="kestrune_$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
api_key="$(head -c 31 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# The key reaches the server through its environment, never its command line.
KESTRUNE_DEV_API_KEY="$api_key" python3 tools/devserver/devserver.py --port 0 --port-file "$work/port" \
  --api-id "$api_id" --store-dir "$work/reports" --quiet &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "development server did not start" >&2; exit 1; }
server="http://127.0.0.1:$(cat "$work/port")"

cat > "$work/config.yml" <<CONFIG
kestrune_server: $server
credentials_file: $work/credentials.yml
log_file: $work/kestrune-agent.log
CONFIG
(umask 077 && printf 'api_id: %s\napi_key: %s\n' "$api_id" "$api_key" > "$work/credentials.yml")

echo "== kestrune-agent ping"
"$agent" ping --config "$work/config.yml"
echo "== kestrune-agent report (collecting this host; apt refreshes its indexes first)"
"$agent" report --config "$work/config.yml"

echo "== what the server received"
python3 - "$work/reports" <<'SUMMARY'
import glob, json, sys
path = sorted(glob.glob(sys.argv[1] + "/report-*.json"))[-1]
report = json.load(open(path))
packages = report["packages"]
repos = report["repositories"] or []
print("host:          %s (%s, %s)" % (report["hostname"], report["ip"], report["architecture"]))
print("os:            %s %s, kernel %s" % (report["osType"], report["osVersion"], report["kernelVersion"]))
print("hardware:      %s, %d cores, %.2f GiB RAM" % (report["cpuModel"], report["cpuCores"], report["ramInstalled"]))
print("packages:      %d installed, %d with updates, %d security updates" % (
    len(packages), sum(p["needsUpdate"] for p in packages), sum(p["isSecurityUpdate"] for p in packages)))
print("repositories:  %d" % len(repos))
for repo in repos:
    print("  %-40s %s %s (%s)" % (repo["name"], repo["url"], repo["distribution"], "enabled" if repo["isEnabled"] else "disabled"))
print("reboot needed: %s (%s)" % (report["needsReboot"], report.get("rebootReason", "")))
print("collected in:  %.3f s" % report["executionTime"])
SUMMARY
echo "== the agent's log"
cat "$work/kestrune-agent.log"
