#!/usr/bin/env bash
# The static executables' tarballs, one per processor, into build/packages/:
#   kestrune-agent-<version>-static-<amd64|arm64|armel>.tar.gz
# each a folder with the stripped executable, the systemd unit, the OpenRC script, the manual
# page, the bash, zsh and fish completions, and install.sh, which puts them in place on a host
# with systemd or OpenRC (Alpine's included) and removes them again. Made from the builds of the
# presets static-amd64, static-arm64 and static-armel that are there (scripts/static.sh makes
# them); the arguments name the processors to package (default: every one built).
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(kestrune-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The same maintainer as the packages (scripts/package.sh).
maintainer=${KESTRUNE_MAINTAINER:-$(sed -n 1p packaging/maintainer)}
out=build/packages
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armel)
mkdir -p "$out"
made=0
for arch in "${arches[@]}"; do
  build=build/static-$arch
  if [ ! -x "$build/cmd/kestrune-agent/kestrune-agent" ]; then
    [ $# -eq 0 ] && continue
    echo "static-package: no build in $build" >&2
    exit 1
  fi
  cmake --build "$build" --target kestrune-agent kestrune_install_files >/dev/null
  name=kestrune-agent-$version-static-$arch
  work=$out/work-static-$arch
  rm -rf "$work"
  # The service files name /usr/local/bin/kestrune-agent; install.sh rewrites them for another
  # prefix.
  DESTDIR="$(pwd)/$work/stage" cmake --install "$build" --prefix /usr/local --strip >/dev/null
  "$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")" --remove-section=.comment --remove-section=.note \
    "$work/stage/usr/local/bin/kestrune-agent"
  mkdir -p "$work/$name/etc"
  cp -a "$work/stage/usr/local/." "$work/$name/"
  cp -a "$work/stage/etc/init.d" "$work/$name/etc/"
  install -m 0755 packaging/static/install.sh "$work/$name/install.sh"
  sed "s/@MAINTAINER@/$maintainer/" packaging/debian/copyright >"$work/$name/copyright"
  # The Debian source packages of what is linked in, for scripts/static-versions.sh.
  versions=${KESTRUNE_STATIC_CACHE:-/var/cache/kestrune-static}/$arch/versions
  [ ! -f "$versions" ] || install -m 0644 "$versions" "$work/$name/versions"
  find "$work/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$name" | gzip -9 -n >"$out/$name.tar.gz"
  rm -rf "$work"
  echo "$out/$name.tar.gz"
  made=$((made + 1))
done
[ "$made" -gt 0 ] || { echo "static-package: no static build in build/ (scripts/static.sh makes them)" >&2; exit 1; }
