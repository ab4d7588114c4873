#!/usr/bin/env bash
# Layout and static checks over the whole tree: clang-format (the reference version, 14, as on
# Debian 12: other versions lay code out slightly differently) and clang-tidy with the checks in
# .clang-tidy over every translation unit of a build's compilation database.
# Usage: scripts/lint.sh [build-dir]   (default build/default; configured with compile commands)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${KESTRUNE_JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')

if command -v clang-format-14 >/dev/null; then
  clang-format-14 --dry-run --Werror "${sources[@]}"
  echo "lint: clang-format: ${#sources[@]} files laid out as .clang-format says"
else
  echo "lint: clang-format 14 (the reference version) is not installed: layout not checked"
fi

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$tidy" ] || [ -z "$runner" ]; then
  echo "lint: clang-tidy is not installed" >&2
  exit 1
fi
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }
# Only the project's own sources; GCC's own warning options mean nothing to clang.
"$runner" -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" \
  -extra-arg=-Wno-unknown-warning-option "^$PWD/(internal|cmd|pkg|bench|fuzz)/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u >&2
  echo "lint: clang-tidy found the faults above (whole log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: clang-tidy: no findings"
