#!/usr/bin/env bash
# Builds the packages into build/packages/ from the builds of the presets default (amd64),
# armhf and arm64 (each where CMakePresets.json has it):
#   kestrune-agent_<version>-<revision>_<amd64|armhf|arm64>.deb     (dpkg-deb)
#   kestrune-agent-<version>-<revision>.<x86_64|aarch64>.rpm        (rpmbuild)
# Each package is the tree that `cmake --install` stages, with the maintainer scripts of
# packaging/debian and packaging/rpm; the dependencies follow what the executable links.
# The maintainer's name and address (the packages' Maintainer and Packager fields, the
# changelogs, the copyright file's Upstream-Contact) come from packaging/maintainer, or from
# KESTRUNE_MAINTAINER when set.
# Usage: scripts/package.sh [--revision N] [--no-build]
#   --no-build  packages the builds that are there (the default preset's is required)
set -euo pipefail
cd "$(dirname "$0")/.."

revision=1
build=yes
while [ $# -gt 0 ]; do
  case $1 in
    --revision) revision=$2; shift 2 ;;
    --no-build) build=no; shift ;;
    *) echo "usage: $0 [--revision N] [--no-build]" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(kestrune-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build/packages
work=$out/work
rm -rf "$work"
mkdir -p "$work"
# Reproducible time stamps: the last commit's.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
maintainer=${KESTRUNE_MAINTAINER:-$(sed -n 1p packaging/maintainer)}

# preset -> Debian architecture -> RPM architecture ("-": no RPM).
presets=("default amd64 x86_64" "armhf armhf -" "arm64 arm64 aarch64")
available=()
for entry in "${presets[@]}"; do
  read -r preset _ _ <<<"$entry"
  grep -q "\"name\": \"$preset\"" CMakePresets.json || continue
  if [ "$build" = yes ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target kestrune-agent kestrune_install_files
  elif [ ! -x "build/$preset/cmd/kestrune-agent/kestrune-agent" ]; then
    [ "$preset" != default ] || { echo "package: no build in build/default" >&2; exit 1; }
    continue
  fi
  available+=("$entry")
done

# stage <preset> <root>: the installed tree under /usr, stripped, and the OpenRC script in
# /etc/init.d (the .deb moves it, the RPM drops it: the RHEL family has no OpenRC).
stage() {
  DESTDIR="$(pwd)/$2" cmake --install "build/$1" --prefix /usr --strip >/dev/null
  # The compiler's notes are of no use on the host either.
  "$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$1/CMakeCache.txt")" --remove-section=.comment --remove-section=.note \
    "$2/usr/bin/kestrune-agent"
}

# Debian 13 renamed the libraries whose interface carries time_t on 32-bit architectures
# (libcurl4t64, ...) and, where the interface stayed, made the new name provide the old one.
# A dependency on a renamed library accepts either name, so one package serves both releases.
renamed_t64=(libssl3 libcurl4)
either_name() {
  local list=$1 out= part name
  IFS=',' read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    part=$(sed 's/^ *//; s/ *$//' <<<"$part")
    name=${part%% *}
    if [[ " ${renamed_t64[*]} " == *" $name "* && $part != *"|"* ]]; then
      part="$part | ${name}t64"
    fi
    out="${out:+$out, }$part"
  done
  echo "$out"
}

# copyright <file>: the copyright file with the maintainer's address.
copyright() {
  install -D -m 0644 /dev/null "$1"
  sed "s/@MAINTAINER@/$maintainer/" packaging/debian/copyright >"$1"
}

deb() {
  local arch=$1 preset=$2
  local root=$work/deb-$arch full=$version-$revision
  stage "$preset" "$root"
  # The unit stays in /usr/lib/systemd/system, where Debian 12 and 13 both look (a unit under
  # /lib makes dpkg on Debian 13 warn that /lib/systemd/system is not empty on removal); Debian
  # keeps packaged zsh completions in vendor-completions.
  mv "$root/usr/share/zsh/site-functions" "$root/usr/share/zsh/vendor-completions"
  # Linked into /etc/init.d by postinst where OpenRC is installed (see there).
  install -D -m 0755 "$root/etc/init.d/kestrune-agent" "$root/usr/lib/kestrune-agent/kestrune-agent.openrc"
  rm -rf "$root/etc/init.d"

  local doc=$root/usr/share/doc/kestrune-agent
  install -d -m 0755 "$doc" "$root/usr/share/lintian/overrides"
  copyright "$doc/copyright"
  install -m 0644 packaging/debian/lintian-overrides "$root/usr/share/lintian/overrides/kestrune-agent"
  {
    printf 'kestrune-agent (%s) unstable; urgency=medium\n\n' "$full"
    printf '  * kestrune-agent %s.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9 -n >"$doc/changelog.Debian.gz"
  chmod 0644 "$doc/changelog.Debian.gz"

  # Library dependencies from the executable's needs (the symbols files give the versions);
  # libcurl is opened at run time, where no scan sees it. Off armhf (which calls floor) the
  # agent records libm without using it: the static libstdc++'s from_chars object refers to
  # fesetround, and ld settles --as-needed before --gc-sections drops that code. libm.so.6 is
  # part of libc6, so the dependencies are the same either way; that warning is left out.
  local shlibs=$work/shlibs-$arch
  mkdir -p "$shlibs/debian"
  printf 'Source: kestrune-agent\n\nPackage: kestrune-agent\nArchitecture: any\n' >"$shlibs/debian/control"
  local depends
  depends=$(cd "$shlibs" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e "$OLDPWD/$root/usr/bin/kestrune-agent" 2> >(grep -vE "should already be installed|__aeabi_atexit@CXXABI_ARM|not linked against libm[.]so[.]6" >&2) |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies for $arch" >&2; exit 1; }
  depends=$(either_name "$depends, libcurl4 (>= 7.80.0)")

  install -d -m 0755 "$root/DEBIAN"
  sed -e "s/@VERSION@/$full/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" -e "s/@MAINTAINER@/$maintainer/" \
      -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" \
      packaging/debian/control.in >"$root/DEBIAN/control"
  for script in postinst prerm postrm; do
    install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
  done
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums"
  # Every file by its time stamp of the commit, so two builds of one commit are the same.
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/kestrune-agent_${full}_$arch.deb" >/dev/null
  echo "$out/kestrune-agent_${full}_$arch.deb"
}

rpm_package() {
  local arch=$1 preset=$2
  local root=$work/rpm-root-$arch top=$work/rpm-$arch
  stage "$preset" "$root"
  rm -rf "$root/etc/init.d"
  install -d -m 0755 "$root/usr/share/licenses/kestrune-agent"
  copyright "$root/usr/share/licenses/kestrune-agent/copyright"
  mkdir -p "$top"
  # The recipe is generated: only the template lives in the repository.
  sed -e "s/@VERSION@/$version/" -e "s/@RELEASE@/$revision/" -e "s/@ARCH@/$arch/" -e "s|@STAGE@|$(pwd)/$root|" \
      -e "s/@MAINTAINER@/$maintainer/" -e "s/@CHANGELOG_DATE@/$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a %b %d %Y')/" \
      packaging/rpm/kestrune-agent.rpm.in >"$top/kestrune-agent.rpmbuild"
  rpmbuild -bb --quiet --target "$arch" \
    --define "_topdir $(pwd)/$top" --define "_rpmdir $(pwd)/$out" --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" \
    "$top/kestrune-agent.rpmbuild" >/dev/null
  echo "$out/kestrune-agent-$version-$revision.$arch.rpm"
}

rm -f "$out"/kestrune-agent*.deb "$out"/kestrune-agent*.rpm
for entry in "${available[@]}"; do
  read -r preset arch rpm_arch <<<"$entry"
  deb "$arch" "$preset"
  [ "$rpm_arch" = - ] || rpm_package "$rpm_arch" "$preset"
done
