#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 or 13 machine, as root: installs what is needed,
# builds and tests the native build, then cross-builds for armhf and arm64 and runs the unit tests
# under qemu-arm and qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

# Warnings fail the build here (KESTRUNE_WERROR); developers' own builds only show them.
cmake --preset default -DKESTRUNE_WERROR=ON
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# Layout (clang-format) of the whole tree and static checks (clang-tidy) of every translation
# unit of the native build: the production code, the tests and the benchmarks.
KESTRUNE_JOBS=$jobs ./scripts/lint.sh build/default

cmake --preset armhf -DKESTRUNE_WERROR=ON
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs"

cmake --preset arm64 -DKESTRUNE_WERROR=ON
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

# The fully static executables (amd64, arm64, 32-bit ARM): built, checked, tested, packaged.
KESTRUNE_JOBS=$jobs ./scripts/static.sh

# The packages from both builds: lint, the unit, contents, the RPM in a temporary root, and the
# maintainer scripts in a chroot (the packages on real Debian roots are scripts/real-host.sh).
./scripts/package-check.sh

# Sanitizer runs (the release's clang): the whole suite under ASan/UBSan, the threaded tests under TSan.
./scripts/sanitizers.sh
# Every fuzz target for 20 s under ASan/UBSan, so a parser regression shows; a fixed seed keeps
# the run repeatable (longer local runs explore with random seeds).
KESTRUNE_FUZZ_SEED=1 ./scripts/fuzz.sh 20
# The fuzz targets are built in the sanitizer tree only: their static checks use its database.
KESTRUNE_JOBS=$jobs ./scripts/lint.sh --fuzz build/asan
