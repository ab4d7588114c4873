#!/usr/bin/env bash
# Whole-process figures of one "kestrune-agent report" (run as root) with instant package tools
# as the only programs on PATH (10,000 installed packages, 1,000 upgradable) against the
# development server on loopback, side by side with a shell running the same programs with the
# same arguments, each output captured as the agent captures it. All are timed in the same run,
# one after the other, RUNS times; the figures are the medians of wall time and of the agent's
# own collection time (the executionTime its report carries: the host queries, the programs and
# their parsing, without start-up and the exchange with the server), plus the maximum RSS from
# /usr/bin/time -v. A second agent binary (an older build, say) is timed beside the first.
# Usage: bench/report_process.sh [agent-binary [baseline-binary]] (environment: RUNS=30)
set -euo pipefail
cd "$(dirname "$0")/.."

agents=("${1:-$PWD/build/default/cmd/kestrune-agent/kestrune-agent}")
[ -n "${2:-}" ] && agents+=("$2")
agent=${agents[0]}
runs=${RUNS:-30}
[ "$(id -u)" -eq 0 ] || { echo "report_process: run as root" >&2; exit 1; }
for a in "${agents[@]}"; do [ -x "$a" ] || { echo "report_process: build $a first" >&2; exit 1; }; done

work=$(mktemp -d /tmp/kestrune-report-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

api_id=kestrune_bench01
. bench/devserver.sh
start_devserver "$work"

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

cat > "$work/config.yml" <<CONFIG
kestrune_server: $base
credentials_file: $work/credentials.yml
log_file: $work/agent.log
CONFIG
(umask 077 && printf 'api_id: %s\napi_key: %s\n' "$api_id" "$api_key" > "$work/credentials.yml")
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

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A wall collect
shell_wall=()
# The collection time of the report the server received last, in microseconds.
collected() {
  local last
  last=$(ls "$work/reports" | grep '^report-' | sort | tail -1)
  python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["executionTime"] * 1e6))' "$work/reports/$last"
}
for _ in $(seq "$runs"); do
  for i in "${!agents[@]}"; do
    t0=$(now)
    PATH=$tools "${agents[$i]}" report --config "$work/config.yml" >/dev/null 2>&1
    t1=$(now)
    wall[$i]+=" $(( (t1 - t0) / 1000 ))"
    collect[$i]+=" $(collected)"
  done
  t0=$(now)
  PATH=$tools /bin/sh "$work/shell.sh"
  t1=$(now)
  shell_wall+=($(( (t1 - t0) / 1000 )))
done
s=$(median "${shell_wall[@]}")
# What the exchange with this server costs by itself: the last report's body posted by curl.
body=$work/reports/$(ls "$work/reports" | grep '^report-' | sort | tail -1)
post_wall=()
for _ in $(seq "$runs"); do
  t0=$(now)
  curl -sf -o /dev/null -H "X-API-ID: $api_id" -H "X-API-KEY: $api_key" -H "Content-Type: application/json" \
    --data-binary @"$body" "$base/api/v1/hosts/update"
  t1=$(now)
  post_wall+=($(( (t1 - t0) / 1000 )))
done
p=$(median "${post_wall[@]}")
rss() {
  "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}
echo "== ${runs} runs each, medians (load average $(cut -d' ' -f1 /proc/loadavg))"
for i in "${!agents[@]}"; do
  # shellcheck disable=SC2086
  a=$(median ${wall[$i]})
  # shellcheck disable=SC2086
  c=$(median ${collect[$i]})
  r=$(rss /usr/bin/time -v env PATH="$tools" "${agents[$i]}" report --config "$work/config.yml")
  awk -v name="${agents[$i]}" -v a="$a" -v s="$s" -v c="$c" -v r="$r" 'BEGIN {
    printf "%s\n  report: %.1f ms wall (%.2f times the shell), collection %.1f ms (%.2f times), maximum RSS %d KiB\n",
      name, a / 1000, a / s, c / 1000, c / s, r
  }'
done
r=$(rss /usr/bin/time -v env PATH="$tools" /bin/sh "$work/shell.sh")
awk -v s="$s" -v r="$r" 'BEGIN { printf "shell, same programs: %.1f ms wall, maximum RSS %d KiB\n", s / 1000, r }'
awk -v p="$p" 'BEGIN { printf "curl posting the same report to the same server: %.1f ms wall\n", p / 1000 }'
