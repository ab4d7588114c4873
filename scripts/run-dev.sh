#!/usr/bin/env bash
# The agent's main job on a fresh Debian 12 machine, as root: installs what is needed,
# builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kestrune-agent -j "$(nproc)"

./build/default/cmd/kestrune-agent/kestrune-agent --help
