#!/usr/bin/env bash
# Fleet benchmark (as root, not part of CI): N `kestrune-agent serve` agents, each in its own
# namespaces, against a recording server on loopback, for one or two builds side by side.
#   bench/fleet/fleet.sh [--n N] [--scenario NAME]... [--keep] [--json FILE] BUILD_A [BUILD_B]
# BUILD is an agent executable, a build tree (build/default) or a checkout with a default build.
# All scenarios with N = 200 take about 9 minutes; bench/fleet/fleet.sh --help lists them.
set -euo pipefail
for tool in unshare mount hostname; do
  command -v "$tool" >/dev/null || { echo "fleet: needs $tool" >&2; exit 1; }
done
exec python3 "$(dirname "$0")/fleet.py" "$@"
