#!/usr/bin/env bash
# Builds and runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer (the
# whole suite) and under ThreadSanitizer (the tests that use several threads: logger and
# rotating writer, configuration reloads under concurrent reads, queries with a deadline, the
# client, the WebSocket channel, the service loop, the integration manager, the Docker event
# loop and the status forwarder). Both builds use the release's default clang
# (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
