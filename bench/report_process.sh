#!/usr/bin/env bash
# Whole-process figures of one "kestrune-agent report" (run as root) with instant package tools
# as the only programs on PATH (10,000 installed packages, 1,000 upgradable), side by side with a
# shell running the same programs, all timed in the same run, one after the other, RUNS times;
# the figures are medians. What each side includes:
#   report (development server)  the agent's whole process: start-up, configuration and
#       credentials, the host facts, the programs and their parsing, the JSON encoding, the POST
#       to the development server on loopback and the wait for its answer (the server decodes,
#       counts and stores the 0.9 MB report first), the after-report steps and the exit
#   report (sink server)  the same against a sink on loopback that reads and drops the body and
#       answers at once (bench/sink_server.py): the agent's own time, without the server's
#   shell  /bin/sh running the programs the report ran (argv from a traced report) with the same
#       arguments, each output captured into a variable as the agent captures it (the index
#       refresh's dropped); no server, no parsing
#   collection  the executionTime the agent's report carries: the host facts, the programs and
#       their parsing, without start-up and the exchange with the server
#   curl  curl posting the report's body to the development server: the exchange by itself
# plus the maximum RSS from /usr/bin/time -v. A second agent binary (an older build, say) is
# timed beside the first, in the same loop.
# Usage: bench/report_process.sh [agent-binary [baseline-binary]] (environment: RUNS=30)
set -euo pipefail
cd "$(dirname "$0")/.."

agents=("${1:-$PWD/build/default/cmd/kestrune-agent/kestrune-agent}")
[ -n "${2:-}" ] && agents+=("$2")
agent=${agents[0]}
runs=${RUNS:-30}
[ "$(id -u)" -eq 0 ] || { echo "report_process: run as root" >&2; exit 1; }
for a in "${agents[@]}"; do [ -x "$a" ] || { echo "report_process: build $a first" >&2; exit 1; }; done

api_id=kestrune_bench01
. bench/devserver.sh
bench_start report
write_agent_config "$work"
python3 bench/sink_server.py "$work/sink-port" &
bench_pids+=("$!")
wait_for_port "$work/sink-port"
write_agent_config "$work" "http://127.0.0.1:$(cat "$work/sink-port")" sink

# The prepared outputs: what dpkg-query, the upgrade simulation and dpkg -l print on a host
# with 10,000 packages of which 1,000 can be upgraded.
mkdir -p "$work/bin" "$work/out"
python3 - "$work/out" <<'DATA'
import sys
out = sys.argv[1]
names = ["pkg%05d" % i for i in range(10000)]
with open(out + "/installed", "w") as f:
    for n in names:
        f.write("%s 1.%d-1\n" % (n, len(n)))
with open(out + "/upgrade", "w") as f:
    f.write("Reading package lists...\nBuilding dependency tree...\nCalculating upgrade...\n")
    f.write("The following packages will be upgraded:\n")
    for n in names[:1000]:
        f.write("Inst %s [1.%d-1] (1.%d-2 Debian:12.5/stable, Debian-Security:12/stable-security [amd64])\n"
                % (n, len(n), len(n)))
    for n in names[:1000]:
        f.write("Conf %s (1.%d-2 Debian:12.5/stable [amd64])\n" % (n, len(n)))
with open(out + "/dpkg-l", "w") as f:
    f.write("Desired=Unknown/Install/Remove/Purge/Hold\n||/ Name Version Architecture Description\n")
    f.write("+++-====-====-====-====\n")
    f.write("ii  linux-image-6.1.0-18-amd64 6.1.76-1 amd64 Linux 6.1 for 64-bit PCs (signed)\n")
    for n in names:
        f.write("ii  %s 1.%d-1 amd64 a package\n" % (n, len(n)))
DATA
# Tiny programs that only write a prepared file: the tools cost next to nothing, so what is
# left is the agent's own work around them.
cat > "$work/fake.c" <<'FAKE'
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  const char* file = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-W") == 0) file = OUT "/installed";
    if (strcmp(argv[i], "upgrade") == 0) file = OUT "/upgrade";
    if (strcmp(argv[i], "-l") == 0) file = OUT "/dpkg-l";
  }
  if (file == 0) return 0;
  int fd = open(file, O_RDONLY);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (write(1, buffer, (size_t)n) != n) return 1;
  }
  return n < 0;
}
FAKE
gcc -O2 -DOUT="\"$work/out\"" -o "$work/bin/apt" "$work/fake.c"
ln -s apt "$work/bin/dpkg-query"
ln -s apt "$work/bin/dpkg"
# Only these and uname: no other tool of this host (rpm, needs-restarting) joins the report.
ln -s "$(command -v uname)" "$work/bin/uname"

tools=$work/bin

# The programs a report runs, as it runs them (argv from a traced report).
strace -f -qq -s 4096 -e trace=execve -e signal=none -o "$work/trace" env PATH="$tools" "$agent" report --config "$work/config.yml" >/dev/null 2>&1
programs=$(grep -o 'execve("[^"]*", \[[^]]*\]' "$work/trace" | grep -v -e "\"$agent\"" -e "/env\"" | sed 's/^execve("[^"]*", \[//; s/\]$//')
echo "== programs a report runs"
echo "$programs"
{
  echo 'set -u'
  while IFS= read -r argv; do
    # The argv as strace quotes it: "a", "b\n" -> a shell command with the same words.
    # The index refresh's output is dropped unread, as the agent drops it.
    python3 -c '
import ast, shlex, sys
argv = ast.literal_eval("[" + sys.argv[1] + "]")
words = " ".join(shlex.quote(w) for w in argv)
print(words + " >/dev/null 2>&1" if argv[1:] == ["update", "-qq"] else "out=$(" + words + " 2>/dev/null)")' "$argv"
  done <<<"$programs"
} > "$work/shell.sh"

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Microseconds since the epoch, without starting a process.
now() { now=${EPOCHREALTIME/./}; }
declare -A wall sink collect
shell_wall=()
# The report the server received last, and its collection time in microseconds.
last_report() { printf '%s\n' "$work"/reports/report-*.json | sort | tail -1; }
collected() {
  python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["executionTime"] * 1e6))' "$(last_report)"
}
load_before=$(cut -d' ' -f1 /proc/loadavg)
for _ in $(seq "$runs"); do
  for i in "${!agents[@]}"; do
    now && t0=$now
    PATH=$tools "${agents[$i]}" report --config "$work/config.yml" >/dev/null 2>&1
    now && t1=$now
    wall[$i]+=" $((t1 - t0))"
    collect[$i]+=" $(collected)"
    now && t0=$now
    PATH=$tools "${agents[$i]}" report --config "$work/config-sink.yml" >/dev/null 2>&1
    now && t1=$now
    sink[$i]+=" $((t1 - t0))"
  done
  now && t0=$now
  PATH=$tools /bin/sh "$work/shell.sh"
  now && t1=$now
  shell_wall+=($((t1 - t0)))
done
s=$(median "${shell_wall[@]}")
# What the exchange with this server costs by itself: the last report's body posted by curl.
body=$(last_report)
post_wall=()
for _ in $(seq "$runs"); do
  now && t0=$now
  curl -sf -o /dev/null -H "X-API-ID: $api_id" -H "X-API-KEY: $api_key" -H "Content-Type: application/json" \
    --data-binary @"$body" "$base/api/v1/hosts/update"
  now && t1=$now
  post_wall+=($((t1 - t0)))
done
p=$(median "${post_wall[@]}")
echo "== ${runs} runs each, medians (load average $load_before before, $(cut -d' ' -f1 /proc/loadavg) after)"
figure report_runs "$runs"
figure report_shell_ms "$(awk -v s="$s" 'BEGIN { printf "%.1f", s / 1000 }')"
for i in "${!agents[@]}"; do
  # shellcheck disable=SC2086
  a=$(median ${wall[$i]})
  # shellcheck disable=SC2086
  k=$(median ${sink[$i]})
  # shellcheck disable=SC2086
  c=$(median ${collect[$i]})
  r=$(max_rss env PATH="$tools" "${agents[$i]}" report --config "$work/config.yml")
  awk -v name="${agents[$i]}" -v a="$a" -v k="$k" -v s="$s" -v c="$c" -v r="$r" 'BEGIN {
    printf "%s\n  report: %.1f ms wall (%.2f times the shell), against the sink %.1f ms (%.2f times),\n", name, a / 1000, a / s, k / 1000, k / s
    printf "  collection %.1f ms (%.2f times), maximum RSS %d KiB\n", c / 1000, c / s, r
  }'
  figure "report_ms.$i" "$(awk -v a="$a" 'BEGIN { printf "%.1f", a / 1000 }')"
  figure "report_sink_ms.$i" "$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1000 }')"
  figure "report_collection_ms.$i" "$(awk -v c="$c" 'BEGIN { printf "%.1f", c / 1000 }')"
done
r=$(max_rss env PATH="$tools" /bin/sh "$work/shell.sh")
awk -v s="$s" -v r="$r" 'BEGIN { printf "shell, same programs: %.1f ms wall, maximum RSS %d KiB\n", s / 1000, r }'
awk -v p="$p" 'BEGIN { printf "curl posting the same report to the same server: %.1f ms wall\n", p / 1000 }'
figure report_curl_ms "$(awk -v p="$p" 'BEGIN { printf "%.1f", p / 1000 }')"
