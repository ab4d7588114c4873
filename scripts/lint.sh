#!/usr/bin/env bash
# Layout and static checks: the include lines against the layer order (scripts/layers.py),
# clang-format (the reference version, 14, as on Debian 12: other versions lay code out slightly
# differently) over every C++ file of the tree, and clang-tidy
# with the checks in .clang-tidy over every translation unit of a build's compilation database
# that is the project's own (the production code, tests, benchmarks and, in a tree that builds
# them, fuzz targets). With --production: the production code alone, for a quicker look. With
# --fuzz: the fuzz targets alone and no layout check (only the sanitizer tree builds them, so CI
# checks them with build/asan's database after the whole tree's layout and checks).
# scripts/tidy.py checks the sources of a folder together, which parses the headers they share
# once instead of once per source; KESTRUNE_LINT_SEPARATE=1 checks every source alone, as the
# build compiles it (about three times as long).
# Usage: scripts/lint.sh [--production|--fuzz] [build-dir]
#        (default build/default, configured with compile commands)
set -euo pipefail
cd "$(dirname "$0")/.."
scope=all
case "${1:-}" in
  --production) scope=production; shift ;;
  --fuzz) scope=fuzz; shift ;;
esac
build=${1:-build/default}
jobs=${KESTRUNE_JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')

if [ "$scope" != fuzz ]; then
  python3 scripts/layers.py || { echo "lint: includes against the layer order (above)" >&2; exit 1; }
  if command -v clang-format-14 >/dev/null; then
    clang-format-14 --dry-run --Werror "${sources[@]}"
    echo "lint: clang-format: ${#sources[@]} files laid out as .clang-format says"
  else
    echo "lint: clang-format 14 (the reference version) is not installed: layout not checked"
  fi
fi

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "lint: clang-tidy is not installed" >&2
  exit 1
fi
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }
# Only the project's own sources.
case "$scope" in
  all) units="^$PWD/(internal|cmd|pkg|bench|fuzz)/" ;;
  production) units="^$PWD/(internal|cmd|pkg)/((?!_test\.cpp$|/testing/).)*$" ;;
  fuzz) units="^$PWD/fuzz/" ;;
esac
separate=()
[ "${KESTRUNE_LINT_SEPARATE:-0}" = 1 ] && separate=(--separate)
python3 scripts/tidy.py --clang-tidy "$tidy" --build "$build" --jobs "$jobs" --units "$units" \
  --log "$build/clang-tidy.log" "${separate[@]}" || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u >&2
  echo "lint: clang-tidy found the faults above (whole log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: clang-tidy ($scope): no findings"
