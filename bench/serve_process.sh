#!/usr/bin/env bash
# Whole-process figures of "kestrune-agent serve" (run as root) against the development server
# on loopback, with instant package tools first on PATH:
#   1. idle memory once connected (VmRSS, VmHWM, smaps_rollup Private_*, threads, descriptors),
#      beside the maximum RSS of "curl --version" measured in the same run (/usr/bin/time -v);
#   2. idle CPU time (schedstat) and wake-ups (voluntary context switches of all threads) over
#      IDLE seconds;
#   3. PUSHES "report_now" messages pushed one after the other, SPACING seconds apart (the
#      service starts reports asked for so at least 10 s apart, and defers one asked for
#      sooner): latency from the push to the report's arrival at the server (median, 99th
#      percentile, and the same less the report's own collection time), and the growth of
#      VmRSS, descriptors and threads over the run.
# Usage: bench/serve_process.sh [agent-binary] (environment: IDLE=180 PUSHES=30 SPACING=10.5
#        SETTLE=20; IDLE=0 PUSHES=0: the idle memory alone)
set -euo pipefail
cd "$(dirname "$0")/.."

agent=${1:-$PWD/build/default/cmd/kestrune-agent/kestrune-agent}
sync  # a freshly built executable's pages would count as dirty
idle=${IDLE:-180}
pushes=${PUSHES:-30}
[ "$(id -u)" -eq 0 ] || { echo "serve_process: run as root" >&2; exit 1; }

api_id=kestrune_bench01
. bench/devserver.sh
bench_start serve
write_agent_files "$work"

PATH="$work/bin:/usr/bin:/bin:/usr/sbin:/sbin" "$agent" serve --config "$work/config.yml" &
agent_pid=$!
bench_pids+=("$agent_pid")
curl -sf -d '{"open": 1, "timeout": 30}' "$base/_dev/ws/wait" >/dev/null
sleep "${SETTLE:-20}"  # the initial report's version check ends meanwhile
# and, 10 s after its last piece of work, the service has handed back its free heap and code pages

figures() {  # VmRSS VmHWM private threads fds, in KiB and counts
  local status=/proc/$agent_pid/status
  local rss hwm threads private fds
  rss=$(awk '/^VmRSS:/ {print $2}' "$status")
  hwm=$(awk '/^VmHWM:/ {print $2}' "$status")
  threads=$(awk '/^Threads:/ {print $2}' "$status")
  private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$agent_pid/smaps_rollup")
  fds=$(ls "/proc/$agent_pid/fd" | wc -l)
  echo "$rss $hwm $private $threads $fds"
}
cpu_ns() { cat /proc/"$agent_pid"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }  # time on CPU, all threads
wakeups() { cat /proc/"$agent_pid"/task/*/status | awk '/^voluntary_ctxt_switches:/ {s += $2} END {print s}'; }

read -r rss hwm private threads fds <<<"$(figures)"
curl_rss=$(max_rss curl --version)
echo "== idle, connected, between reports"
echo "serve: VmRSS ${rss} KiB, VmHWM ${hwm} KiB, private ${private} KiB, ${threads} threads, ${fds} descriptors"
echo "curl --version: maximum RSS ${curl_rss} KiB; serve VmRSS - curl = $((rss - curl_rss)) KiB"
figure serve_rss_kib "$rss"
figure serve_private_kib "$private"
figure serve_curl_kib "$curl_rss"
[ "$idle" -gt 0 ] || [ "$pushes" -gt 0 ] || exit 0

echo "== idle CPU over ${idle} s"
cpu0=$(cpu_ns)
wake0=$(wakeups)
sleep "$idle"
cpu1=$(cpu_ns)
wake1=$(wakeups)
echo "CPU $(( (cpu1 - cpu0) / 1000 )) us on CPU (all threads, schedstat), $((wake1 - wake0)) wake-ups"

echo "== ${pushes} report_now pushes"
read -r rss0 _ _ threads0 fds0 <<<"$(figures)"
python3 - "$base" "$work/reports" "$pushes" "${SPACING:-10.5}" <<'DRIVER'
import json, os, statistics, sys, time, urllib.request
base, reports, pushes, spacing = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
def count():
    return len([n for n in os.listdir(reports) if n.startswith("report-")]) if os.path.isdir(reports) else 0
latency, overhead = [], []
have = count()
body = json.dumps({"text": json.dumps({"type": "report_now"})}).encode()
previous = 0
for i in range(pushes):
    time.sleep(max(0.0, previous + spacing * 1e9 - time.time_ns()) / 1e9)
    pushed = time.time_ns()
    previous = pushed
    urllib.request.urlopen(urllib.request.Request(base + "/_dev/ws/push", data=body), timeout=10).read()
    want = have + 1
    name = os.path.join(reports, "report-%04d.json" % want)
    deadline = time.time() + 30
    while not os.path.exists(name):
        if time.time() > deadline:
            sys.exit("report %d did not arrive" % want)
        time.sleep(0.0005)
    have = want
    seconds = (os.stat(name).st_mtime_ns - pushed) / 1e9
    # The file is written once the whole body has arrived; its collection time is in it.
    for _ in range(100):
        try:
            collected = json.load(open(name))["executionTime"]
            break
        except ValueError:
            time.sleep(0.001)
    latency.append(seconds * 1000)
    overhead.append((seconds - collected) * 1000)
def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]
print("push -> report received: median %.1f ms, p99 %.1f ms" % (statistics.median(latency), pct(latency, 99)))
print("less the report's own collection time: median %.1f ms, p99 %.1f ms" % (
    statistics.median(overhead), pct(overhead, 99)))
DRIVER
sleep 1
read -r rss1 _ _ threads1 fds1 <<<"$(figures)"
echo "growth 1 s after: VmRSS $((rss1 - rss0)) KiB (${rss0} -> ${rss1}), descriptors $((fds1 - fds0)), threads $((threads1 - threads0))"
# Each report leaves a version check running for a few seconds; measure again once they end.
sleep "${SETTLE:-20}"
read -r rss2 _ _ threads2 fds2 <<<"$(figures)"
echo "growth ${SETTLE:-20} s later: VmRSS $((rss2 - rss0)) KiB (${rss0} -> ${rss2}), descriptors $((fds2 - fds0)), threads $((threads2 - threads0))"
