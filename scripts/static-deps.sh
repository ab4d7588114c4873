#!/usr/bin/env bash
# Builds the libraries a fully static agent links, for one processor, from Debian's source
# packages: OpenSSL and curl (HTTP and HTTPS only, OpenSSL and zlib) at their newest bookworm or
# bookworm-security version, zlib, yaml-cpp, libunistring and, for the 32-bit ARM unit tests,
# googletest. apt fetches them through a list of its own (the host's sources stay as they are):
# the Sources indexes are checked against the signed Release files, and dpkg-source checks every
# file against the .dsc's checksums as it unpacks.
#
# Usage: scripts/static-deps.sh <amd64|arm64|armel> [--refresh]
#   Prints the root the libraries were installed into (<cache>/<arch>/root, laid out as /usr).
#   Built once: later runs reuse the root unless --refresh is given, which fetches the source
#   lists again and rebuilds when a version changed.
# scripts/static-deps.sh --newest
#   Fetches the source lists and prints "<source package> <newest version>" for each piece.
# KESTRUNE_STATIC_CACHE (default /var/cache/kestrune-static) holds the sources and the roots;
# KESTRUNE_DEBIAN_MIRROR (default http://deb.debian.org) the archive to fetch from.
#
# armel is ARMv5TE code (which ARMv6 and ARMv7 cores run): every piece is built with a 64-bit
# time_t (_TIME_BITS=64 and _FILE_OFFSET_BITS=64), and OpenSSL with -DBROKEN_CLANG_ATOMICS, as its
# default atomics pull in libatomic's ARMv7 code.
set -euo pipefail

arch=${1:-}
refresh=
[ "${2:-}" != --refresh ] || refresh=1
newest_only=
if [ "$arch" = --newest ]; then newest_only=1 arch=amd64; fi
case $arch in
  amd64) triplet=x86_64-linux-gnu openssl_target=linux-x86_64 cmake_processor=x86_64 ;;
  arm64) triplet=aarch64-linux-gnu openssl_target=linux-aarch64 cmake_processor=aarch64 ;;
  armel) triplet=arm-linux-gnueabi openssl_target=linux-armv4 cmake_processor=arm ;;
  *) echo "usage: $0 <amd64|arm64|armel> [--refresh]" >&2; exit 2 ;;
esac

cache=${KESTRUNE_STATIC_CACHE:-/var/cache/kestrune-static}
mirror=${KESTRUNE_DEBIAN_MIRROR:-http://deb.debian.org}
jobs=${KESTRUNE_JOBS:-$(nproc)}
packages=(openssl curl zlib yaml-cpp libunistring googletest)
root=$cache/$arch/root
stamp=$cache/$arch/versions

# The private apt set-up: the source lists of bookworm and bookworm-security only.
apt_dir=$cache/apt
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
)
apt_ready() { [ -e "$apt_dir/sources.list" ] && compgen -G "$apt_dir/lists/*Sources" >/dev/null; }
apt_update() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror/debian bookworm main
deb-src [signed-by=$keyring] $mirror/debian-security bookworm-security main
EOF
  apt-get "${apt_options[@]}" update -qq
}
# newest <source package>: the highest version the lists hold, by dpkg's ordering.
newest() {
  local best='' version
  for version in $(apt-cache "${apt_options[@]}" showsrc "$1" | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then best=$version; fi
  done
  echo "$best"
}

if [ -n "$newest_only" ]; then
  mkdir -p "$cache"
  exec 9>"$cache/.fetch.lock"
  flock 9
  apt_update >&2
  for p in "${packages[@]}"; do echo "$p $(newest "$p")"; done
  exit 0
fi

# One build per processor at a time, and one fetch at a time (apt locks its lists).
mkdir -p "$cache/$arch"
exec 8>"$cache/$arch/.lock"
flock 8
if [ -z "$refresh" ] && [ -f "$stamp" ] && [ -f "$root/usr/lib/libcurl.a" ]; then
  echo "$root"
  exit 0
fi
exec 9>"$cache/.fetch.lock"
flock 9
if [ -n "$refresh" ] || ! apt_ready; then apt_update >&2; fi
wanted=$(for p in "${packages[@]}"; do echo "$p $(newest "$p")"; done)
if [ -f "$stamp" ] && [ -f "$root/usr/lib/libcurl.a" ] && [ "$wanted" = "$(cat "$stamp")" ]; then
  echo "$root"
  exit 0
fi

# Sources, unpacked once for every processor (each build works in a copy).
sources=$cache/src
mkdir -p "$sources"
while read -r package version; do
  dir=$sources/$package-$version
  [ -d "$dir" ] && continue
  tmp=$sources/.fetch-$package
  rm -rf "$tmp" && mkdir -p "$tmp"
  chmod 755 "$tmp"  # apt fetches as the _apt user
  (cd "$tmp" && apt-get "${apt_options[@]}" source -qq "$package=$version" >/dev/null 2>"$tmp.log") ||
    { cat "$tmp.log" >&2; exit 1; }
  unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  mv "$unpacked" "$dir"
  rm -rf "$tmp" "$tmp.log"
done <<<"$wanted"
exec 9>&-
src() { echo "$sources/$1-$(awk -v p="$1" '$1 == p {print $2}' <<<"$wanted")"; }

work=$cache/$arch/work
rm -rf "$work" "$root"
mkdir -p "$work" "$root/usr/include" "$root/usr/lib" "$root/usr/share/cmake"

cflags="-O2 -g0 -ffunction-sections -fdata-sections"
case $arch in
  armel) cflags="$cflags -march=armv5te -marm -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" ;;
  *) cflags="$cflags -fPIE" ;;
esac
if [ "$arch" = amd64 ]; then
  prefix='' host_option=''
else
  prefix=$triplet- host_option=--host=$triplet
fi
export CC=${prefix}gcc CXX=${prefix}g++ AR=${prefix}ar RANLIB=${prefix}ranlib
export CFLAGS=$cflags CXXFLAGS=$cflags CPPFLAGS='' LDFLAGS=''
cmake_options=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root/usr" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_FLAGS_RELEASE= -DCMAKE_CXX_FLAGS_RELEASE= -DBUILD_SHARED_LIBS=OFF
)
[ "$arch" = amd64 ] || cmake_options+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cmake_processor")
log() { echo "static-deps $arch: $*" >&2; }
run() {  # run <name> <command...>: quiet unless it fails
  if ! "${@:2}" >"$work/$1.log" 2>&1; then
    tail -n 40 "$work/$1.log" >&2
    echo "static-deps $arch: $1 failed (log: $work/$1.log)" >&2
    exit 1
  fi
}
copy() { cp -a "$(src "$1")" "$work/$1"; cd "$work/$1"; }
# The autotools packages are built from the configure scripts and Makefile.in files they ship:
# Debian's patches to configure.ac and Makefile.am concern its multiarch layout and the TLS and
# Kerberos back-ends left out here, and regenerating would need autoconf and automake. Dating
# the generated files after the patched inputs keeps make from trying.
keep_generated() {
  find . -name aclocal.m4 -exec touch {} +
  sleep 1
  find . \( -name configure -o -name config.h.in -o -name Makefile.in \) -exec touch {} +
}

log "zlib"
copy zlib
run zlib-configure ./configure --static --prefix="$root/usr"
# With _LARGEFILE64_SOURCE, zlib's gz* files drop _FILE_OFFSET_BITS (for their *64 variants),
# which glibc refuses beside _TIME_BITS=64; without it they use the 64-bit off_t directly.
[ "$arch" != armel ] || sed -i 's/ -D_LARGEFILE64_SOURCE=1//' Makefile
run zlib-build make -j "$jobs" libz.a
run zlib-install make install

log "openssl"
copy openssl
# Linked into one executable: no shared libraries, no loadable modules or engines, no legacy
# provider. The trusted certificates are found at run time by the agent, not by OPENSSLDIR.
openssl_flags=(no-shared no-module no-dso no-engine no-legacy no-tests no-comp no-ssl3)
[ "$arch" != armel ] || openssl_flags+=(-DBROKEN_CLANG_ATOMICS)
cross=()
[ -z "$prefix" ] || cross=(--cross-compile-prefix="$prefix")
# Configure takes the compilers bare when a cross prefix is given.
CC=gcc CXX=g++ AR=ar RANLIB=ranlib run openssl-configure perl Configure "$openssl_target" "${cross[@]}" \
  --prefix="$root/usr" --libdir=lib --openssldir=/etc/ssl "${openssl_flags[@]}" $cflags
run openssl-build make -j "$jobs" build_libs
run openssl-install make install_dev

log "curl"
copy curl
keep_generated
curl_flags=(
  --disable-shared --enable-static --with-openssl="$root/usr" --with-zlib="$root/usr"
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb
  --disable-alt-svc --disable-hsts --disable-netrc --without-libpsl --without-brotli --without-zstd
  --without-nghttp2 --without-libidn2 --without-librtmp --without-libssh2 --without-libssh --without-gssapi
  --without-ca-bundle --without-ca-path --without-ca-fallback --enable-threaded-resolver
)
# HTTP and HTTPS, over TCP or a Unix socket (the Docker engine's).
PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" PKG_CONFIG_PATH='' \
  run curl-configure ./configure $host_option --prefix="$root/usr" "${curl_flags[@]}"
run curl-build make -j "$jobs" -C lib
run curl-install make -C lib install
run curl-headers make -C include install
run curl-pc make install-pkgconfigDATA install-binSCRIPTS

log "yaml-cpp"
copy yaml-cpp
run yaml-configure cmake -S . -B build "${cmake_options[@]}" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
run yaml-build cmake --build build -j "$jobs"
run yaml-install cmake --install build

log "libunistring"
copy libunistring
keep_generated
run unistring-configure ./configure $host_option --prefix="$root/usr" --disable-shared --enable-static
run unistring-build make -j "$jobs" -C lib
run unistring-install make -C lib install

if [ "$arch" = armel ]; then
  log "googletest (for the emulated unit tests)"
  copy googletest
  run gtest-configure cmake -S . -B build "${cmake_options[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  run gtest-build cmake --build build -j "$jobs"
  run gtest-install cmake --install build
fi

# Header-only pieces come from the host's Debian packages (the same on every processor).
ln -sfn /usr/include/boost "$root/usr/include/boost"
ln -sfn /usr/include/nlohmann "$root/usr/include/nlohmann"
ln -sfn /usr/share/cmake/nlohmann_json "$root/usr/share/cmake/nlohmann_json"

rm -rf "$work"
echo "$wanted" >"$stamp"
log "built into $root"
echo "$root"
