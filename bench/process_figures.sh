#!/usr/bin/env bash
# The whole-process figures side by side from one run (as root), each beside its goal and, with
# a second binary, beside an older build's:
#   1. the wall time of "kestrune-agent report" with instant package tools (10,000 installed,
#      1,000 upgradable) against a shell running the same programs (bench/report_process.sh,
#      which states what each side includes), against the development server and, to tell the
#      agent's share from the server's, against a sink that answers at once;
#   2. the report's peak RSS when the server answers with 16 MiB of JSON (bench/answer_memory.sh);
#   3. serve's idle VmRSS against the maximum RSS of "curl --version" measured in the same run,
#      and its private memory (bench/serve_process.sh with IDLE=0 PUSHES=0).
# The scripts run one after the other, each with its own servers; their own output goes to the
# log named at the end. Run it under taskset -c 2-14 on the shared machine.
# Usage: bench/process_figures.sh [agent-binary [baseline-binary]]
#        (environment: RUNS=40 for the report, SETTLE=20 before serve's idle figures)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "process_figures: run as root" >&2; exit 1; }
agents=("${1:-$PWD/build/default/cmd/kestrune-agent/kestrune-agent}")
[ -n "${2:-}" ] && agents+=("$2")
for a in "${agents[@]}"; do [ -x "$a" ] || { echo "process_figures: build $a first" >&2; exit 1; }; done

log=$(mktemp /tmp/kestrune-process-figures.XXXXXX.log)
export FIGURES=$log.figures
: > "$FIGURES"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
{
  RUNS=${RUNS:-40} bench/report_process.sh "${agents[@]}"
  RUNS=3 bench/answer_memory.sh "${agents[@]}"
  for i in "${!agents[@]}"; do
    FIGURES=$FIGURES.$i IDLE=0 PUSHES=0 SETTLE=${SETTLE:-20} bench/serve_process.sh "${agents[$i]}"
    sed 's/^\(serve_[a-z_]*\) /\1.'"$i"' /' "$FIGURES.$i" >> "$FIGURES"
    rm -f "$FIGURES.$i"
  done
} > "$log" 2>&1 || { cat "$log" >&2; exit 1; }

python3 - "$FIGURES" "${#agents[@]}" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'TABLE'
import sys
figures = dict(line.split(None, 1) for line in open(sys.argv[1]).read().splitlines())
figures = {k: v.strip() for k, v in figures.items()}
count = int(sys.argv[2])
def f(name):
    return float(figures[name])
shell = f("report_shell_ms")
rows = []
def row(what, values, goal):
    rows.append((what, values, goal))
row("report wall / shell wall, development server",
    ["%.2fx" % (f("report_ms.%d" % i) / shell) for i in range(count)], "within 2x")
row("report wall / shell wall, sink server",
    ["%.2fx" % (f("report_sink_ms.%d" % i) / shell) for i in range(count)], "(the agent's own share)")
row("report wall, development server (ms)", ["%.1f" % f("report_ms.%d" % i) for i in range(count)], "")
row("report wall, sink server (ms)", ["%.1f" % f("report_sink_ms.%d" % i) for i in range(count)], "")
row("report collection time (ms)", ["%.1f" % f("report_collection_ms.%d" % i) for i in range(count)], "")
row("shell, same programs (ms)", ["%.1f" % shell] + [""] * (count - 1), "")
row("curl posting the report (ms)", ["%.1f" % f("report_curl_ms")] + [""] * (count - 1), "")
row("peak RSS, 16 MiB JSON answer (MB)",
    ["%.1f (exit %s)" % (f("answer_rss_kib.json.%d" % i) * 1024 / 1e6, figures["answer_exit.json.%d" % i])
     for i in range(count)], "under 40 MB")
row("serve idle VmRSS - curl --version (KiB)",
    ["%+d" % (f("serve_rss_kib.%d" % i) - f("serve_curl_kib.%d" % i)) for i in range(count)], "at most +2048")
row("serve idle VmRSS / curl --version (KiB)",
    ["%d / %d" % (f("serve_rss_kib.%d" % i), f("serve_curl_kib.%d" % i)) for i in range(count)], "")
row("serve idle private memory (KiB)", ["%d" % f("serve_private_kib.%d" % i) for i in range(count)], "under 3072")
print("== process figures: load average %s before, %s after; report runs: medians of %s, over loopback"
      % (sys.argv[3], sys.argv[4], figures.get("report_runs", "?")))
names = ["this build"] + (["baseline"] if count > 1 else [])
print("%-46s" % "figure" + "".join("%-22s" % n for n in names) + "goal")
for what, values, goal in rows:
    print("%-46s" % what + "".join("%-22s" % v for v in values) + goal)
TABLE
echo "(scripts' own output: $log)"
