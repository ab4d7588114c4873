#!/bin/sh
# Builds a private APT world under $1 for the end-to-end test: a local archive with a
# "stable" and a "stable-security" suite, a dpkg database with old versions installed, and
# wrappers named apt, apt-get and dpkg-query (in $1/bin; $1/bin-apt-get lacks apt) that run
# the real tools against that tree. Nothing outside $1 is written.
set -eu
exec 2>&1
top=$1
tree=$top/tree
arch=$(dpkg --print-architecture)
real_apt=$(command -v apt)
real_apt_get=$(command -v apt-get)
real_dpkg_query=$(command -v dpkg-query)
admindir=$tree/var/lib/dpkg

mkdeb() { # name version outdir
  work=$(mktemp -d "$top/deb.XXXXXX")
  mkdir -p "$work/DEBIAN" "$work/usr/share/doc/$1"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: %s for tests\n' \
    "$1" "$2" "$1" >"$work/DEBIAN/control"
  echo "$1 $2" >"$work/usr/share/doc/$1/README"
  dpkg-deb --root-owner-group -b "$work" "$3/$1_$2_all.deb" >/dev/null
  rm -rf "$work"
}

mkdir -p "$top/old" "$top/archive/pool/stable" "$top/archive/pool/security" \
  "$admindir/info" "$admindir/updates" "$tree/etc/apt/sources.list.d" "$tree/etc/apt/apt.conf.d" \
  "$tree/etc/apt/preferences.d" "$tree/var/lib/apt/lists/partial" "$tree/var/cache/apt/archives/partial"
: >"$admindir/status"
: >"$admindir/available"

# alpha: a plain upgrade; beta: a security upgrade; gamma: the archive has what is installed;
# delta: held, so the newer version is not offered.
mkdeb alpha 1.0-1 "$top/old"
mkdeb beta 2.0-1 "$top/old"
mkdeb gamma 3.0 "$top/old"
mkdeb delta 4.0 "$top/old"
mkdeb alpha 1.1-1 "$top/archive/pool/stable"
mkdeb gamma 3.0 "$top/archive/pool/stable"
mkdeb delta 4.1 "$top/archive/pool/stable"
mkdeb beta 2.0-1+deb12u1 "$top/archive/pool/security"

dpkg --root="$tree" --admindir="$admindir" --force-not-root --force-script-chrootless -i "$top"/old/*.deb >/dev/null
echo "delta hold" | dpkg --root="$tree" --admindir="$admindir" --force-not-root --set-selections

cd "$top/archive"
for suite in stable stable-security; do
  pool=stable
  [ "$suite" = stable-security ] && pool=security
  mkdir -p "dists/$suite/main/binary-all"
  apt-ftparchive packages "pool/$pool" >"dists/$suite/main/binary-all/Packages"
  apt-ftparchive -o APT::FTPArchive::Release::Origin=Kestrune -o APT::FTPArchive::Release::Label=Kestrune \
    -o "APT::FTPArchive::Release::Suite=$suite" -o "APT::FTPArchive::Release::Codename=$suite" \
    -o APT::FTPArchive::Release::Architectures=all -o APT::FTPArchive::Release::Components=main \
    release "dists/$suite" >"dists/$suite/Release"
done

cat >"$tree/etc/apt/sources.list" <<LIST
deb [trusted=yes] file:$top/archive stable main
deb [trusted=yes] file:$top/archive stable-security main
LIST
cat >"$top/apt.conf" <<CONF
Dir "$tree/";
Dir::State::status "$admindir/status";
Dir::Etc::Parts "$tree/etc/apt/apt.conf.d";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
CONF

wrap() { # dir name command...
  dir=$1
  name=$2
  shift 2
  mkdir -p "$dir"
  {
    echo '#!/bin/sh'
    echo 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; export PATH'
    echo "APT_CONFIG='$top/apt.conf'; export APT_CONFIG"
    echo "exec $* \"\$@\""
  } >"$dir/$name"
  chmod 755 "$dir/$name"
}
for dir in "$top/bin" "$top/bin-apt-get"; do
  wrap "$dir" apt-get "$real_apt_get"
  wrap "$dir" dpkg-query "$real_dpkg_query" "--admindir='$admindir'"
done
wrap "$top/bin" apt "$real_apt"
echo "apt tree ready in $top"
