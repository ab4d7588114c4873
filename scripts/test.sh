#!/usr/bin/env bash
# The whole test suite, as root on a fresh Debian 12 "bookworm" or 13 "trixie" machine, in
# stages, each under a heading and timed:
#   install     scripts/install-deps.sh: every package the stages below need
#   build       the default preset, warnings as errors
#   tests       its tests (unit and end-to-end: dev server, real apt/dpkg, private Docker daemons)
#   lint        clang-format 14 over the tree, clang-tidy over the native build's sources
#   armhf       the armhf cross-build and its unit tests under qemu-arm
#   arm64       the arm64 cross-build and its unit tests under qemu-aarch64
#   static      scripts/static.sh: the fully static executables, built, checked and tested
#   packages    scripts/package-check.sh: the .deb and .rpm of the three builds
#   sanitizers  scripts/sanitizers.sh: the suite under ASan/UBSan, the threaded tests under TSan
#   fuzz        every fuzz target for a fixed number of runs with a fixed seed, and their lint
#
#   scripts/test.sh [stage...]      (default: every stage, in this order)
#
# KESTRUNE_JOBS sets the parallelism of every stage (default: all cores, $(nproc)). Each stage's
# output goes to the terminal and to build/test-logs/<stage>.log. A stage that fails is named
# with its log, and the later stages still run (but none after a failed install or build); the
# run then ends with status 1 and the list of failed stages. In a fresh root on 8 cores of a
# 15-core x86-64 virtual machine the whole run takes about 16 minutes and 5.5 GiB of disk (3.6
# GiB of packages, 1.8 GiB under build/; times per stage in the README). What the install changes
# on the host, and how to undo it, is in scripts/install-deps.sh's header.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTRUNE_JOBS=${KESTRUNE_JOBS:-$(nproc)}
jobs=$KESTRUNE_JOBS
all_stages=(install build tests lint armhf arm64 static packages sanitizers fuzz)

# The tests that skipped in a build tree, each with the reason it gave (ctest itself shows only
# that they skipped; the reasons are in its LastTest.log).
skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/: Skipped$/ { reason = ""; grab = 1; next }
       grab && /^\[  SKIPPED \]/ { print "skipped: " $4 ": " substr(reason, 1, 600); grab = 0; next }
       grab { reason = reason (reason == "" ? "" : " ") $0 }' "$log" | sort -u
}

stage_install() { ./scripts/install-deps.sh; }
# Warnings fail the build here (KESTRUNE_WERROR); developers' own builds only show them.
stage_build() {
  cmake --preset default -DKESTRUNE_WERROR=ON
  cmake --build --preset default -j "$jobs"
}
stage_tests() {
  ctest --preset default -j "$jobs"
  skipped build/default
}
# Layout (clang-format) of the whole tree and static checks (clang-tidy) of every translation
# unit of the native build: the production code, the tests and the benchmarks.
stage_lint() { ./scripts/lint.sh build/default; }
cross() {
  cmake --preset "$1" -DKESTRUNE_WERROR=ON
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
  skipped "build/$1"
}
stage_armhf() { cross armhf; }
stage_arm64() { cross arm64; }
# The fully static executables (amd64, arm64, 32-bit ARM): built, checked, tested, packaged.
stage_static() { ./scripts/static.sh; }
# The packages from the three builds: lint, the unit, contents, the RPM in a temporary root, and
# the maintainer scripts in a chroot (the packages on real Debian roots are scripts/real-host.sh).
stage_packages() { ./scripts/package-check.sh; }
stage_sanitizers() {
  ./scripts/sanitizers.sh
  skipped build/asan
  skipped build/tsan
}
# A fixed number of runs per target from a fixed seed: the same commit explores the same inputs
# on any machine, so a fault shows on every run or on none (longer local runs explore with
# random seeds). The fuzz targets are built in the sanitizer tree only: their static checks use
# its database.
stage_fuzz() {
  KESTRUNE_FUZZ_SEED=1 KESTRUNE_FUZZ_RUNS=${KESTRUNE_FUZZ_RUNS:-50000} ./scripts/fuzz.sh
  ./scripts/lint.sh --fuzz build/asan
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for name in "${stages[@]}"; do
  declare -F "stage_$name" >/dev/null || { echo "test.sh: no stage $name (stages: ${all_stages[*]})" >&2; exit 2; }
done

logs=build/test-logs
mkdir -p "$logs"
started=$(date +%s)
summary=()
failed=()
for name in "${stages[@]}"; do
  log=$logs/$name.log
  echo "==== test.sh: $name ($(date -u +%H:%M:%S) UTC, $KESTRUNE_JOBS jobs)"
  stage_started=$(date +%s)
  # The stage runs in a subshell of its own, so that set -e ends the stage, not the script (a
  # subshell whose status is tested, as on the left of ||, would ignore set -e).
  set +e
  (set -euo pipefail; "stage_$name") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  seconds=$(($(date +%s) - stage_started))
  if [ "$status" -eq 0 ]; then
    summary+=("$name $seconds s")
    echo "==== test.sh: $name passed in $seconds s"
    continue
  fi
  summary+=("$name FAILED $seconds s")
  failed+=("$name (exit $status): $PWD/$log")
  echo "==== test.sh: $name FAILED (exit $status) after $seconds s; its log: $PWD/$log" >&2
  # Every later stage needs the packages and the native build; the others stand alone.
  case $name in install | build) break ;; esac
done
total=$(($(date +%s) - started))
echo "==== test.sh: $((${#summary[@]} - ${#failed[@]})) of ${#stages[@]} stages passed in $total s: $(IFS=,; echo "${summary[*]}" | sed 's/,/, /g')"
if [ ${#failed[@]} -gt 0 ]; then
  printf '==== test.sh: FAILED %s\n' "${failed[@]}" >&2
  echo "stages: $((${#summary[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "stages: ${#summary[@]} passed, 0 failed"
