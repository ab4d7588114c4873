#!/usr/bin/env bash
# Compares the source packages the static executables were built from with Debian's current
# ones (bookworm and bookworm-security), to tell when a static build is due again for a security
# fix of OpenSSL, curl or the other pieces it carries.
# Usage: scripts/static-versions.sh [versions file or tarball]...
#   Default: the versions files of the cached libraries (scripts/static-deps.sh) of every
#   processor built here. A tarball of scripts/static-package.sh carries its own versions file.
# Exit status 0 when every piece is current, 1 when one is behind, 2 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${KESTRUNE_STATIC_CACHE:-/var/cache/kestrune-static}
sources=("$@")
if [ ${#sources[@]} -eq 0 ]; then
  for file in "$cache"/*/versions; do [ -f "$file" ] && sources+=("$file"); done
fi
[ ${#sources[@]} -gt 0 ] || { echo "static-versions: no static build here (scripts/static-deps.sh makes one)" >&2; exit 2; }

current=$(scripts/static-deps.sh --newest)
behind=0
for source in "${sources[@]}"; do
  case $source in
    *.tar.gz) built=$(tar -xzOf "$source" --wildcards '*/versions') ;;
    *) built=$(cat "$source") ;;
  esac
  echo "== $source"
  while read -r package version; do
    [ -n "$package" ] || continue
    newest=$(awk -v p="$package" '$1 == p {print $2}' <<<"$current")
    if [ -z "$newest" ]; then
      printf '  %-13s %-28s not in the source lists any more\n' "$package" "$version"
      behind=1
    elif dpkg --compare-versions "$version" lt "$newest"; then
      printf '  %-13s %-28s behind: Debian has %s\n' "$package" "$version" "$newest"
      behind=1
    else
      printf '  %-13s %-28s current\n' "$package" "$version"
    fi
  done <<<"$built"
done
[ "$behind" -eq 0 ] || echo "a static build is behind Debian's sources: scripts/static-deps.sh <arch> --refresh, then scripts/static.sh"
exit "$behind"
