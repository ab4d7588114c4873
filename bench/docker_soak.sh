#!/usr/bin/env bash
# Service-mode soak against a private Docker daemon (as root; by hand, not part of CI): serve
# with monitoring on while 200 containers are each started and stopped ten times over about
# ten minutes, with two daemon restarts in between. Prints whether every state change the
# daemon recorded reached the server, and serve's peak memory against its idle figure.
#
#   bench/docker_soak.sh [build-dir]        default build/default
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
agent=$build/cmd/kestrune-agent/kestrune-agent
[ -x "$agent" ] || { echo "docker_soak.sh: build $agent first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "docker_soak.sh: run as root" >&2; exit 1; }
[ -x /usr/sbin/dockerd ] && [ -x /usr/bin/docker ] || { echo "docker_soak.sh: needs docker.io" >&2; exit 1; }
exec python3 bench/docker_soak.py "$agent"
