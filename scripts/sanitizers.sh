#!/usr/bin/env bash
# Builds and runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer (the
# whole suite) and under ThreadSanitizer (the test executables labelled threads where their
# module declares them: those whose tests run code on several threads, such as the logger, the
# configuration, the client and channel, the service loop, the integrations and Docker). Both
# builds use the release's default clang (scripts/install-deps.sh installs it). KESTRUNE_JOBS sets
# the parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTRUNE_JOBS:-$(nproc)}

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
