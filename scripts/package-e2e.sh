#!/usr/bin/env bash
# Installs, upgrades, removes and purges the amd64 Debian package in a throwaway Debian 12 root
# (mmdebstrap from Debian's mirror), runs the agent inside it, and installs the RPM with its
# scriptlets into that root with rpm --root. As root; needs the mirror; about two minutes.
# Not part of scripts/test.sh (scripts/package-check.sh is its quick counterpart there).
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
./scripts/install-deps.sh
version=$(sed -n 's/^project(kestrune-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tmp=$(mktemp -d /var/tmp/kestrune-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mirror=http://deb.debian.org/debian
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# pass <what>: "ok" unless a check failed since the last pass.
passed=0
pass() {
  [ "$failures" -eq "$passed" ] && echo "ok: $*"
  passed=$failures
}

# Two versions of one build: the second only changes the revision.
./scripts/package.sh --revision 1 >/dev/null
cp build/packages/kestrune-agent_"$version"-1_amd64.deb build/packages/kestrune-agent-"$version"-1.x86_64.rpm "$tmp/"
./scripts/package.sh --no-build --revision 2 >/dev/null
cp build/packages/kestrune-agent_"$version"-2_amd64.deb "$tmp/"

# Keeps apt's lists, so the package's dependencies install from the mirror.
mmdebstrap --quiet --mode=root --variant=apt --skip=cleanup/apt/lists bookworm "$root" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$tmp"/*.deb "$tmp"/*.rpm "$root/tmp/"
pass "Debian root made in $(($(date +%s) - start)) s"

# in_root <command>: runs it with sh inside the root, /proc mounted in a mount namespace of its own.
in_root() {
  unshare --mount --propagation private --fork -- \
    sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" /bin/sh -c "PATH=/usr/sbin:/usr/bin:/sbin:/bin; $2"' \
    sh "$root" "$1"
}
apt_install() { in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 $*"; }
wants=$root/etc/systemd/system/multi-user.target.wants/kestrune-agent.service
key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd

# First install: the dependencies come from the mirror; no credentials, so not enabled.
if output=$(apt_install "/tmp/kestrune-agent_$version-1_amd64.deb" 2>&1); then
  grep -q 'config set-api' <<<"$output" || fail "install: no note on configuring the agent"
  [ ! -L "$wants" ] || fail "install: an unconfigured agent was enabled"
  [ "$(stat -c %a "$root/etc/kestrune")" = 755 ] || fail "install: /etc/kestrune is not 0755"
  pass "install $version-1 with its dependencies"
else
  fail "install: $output"
fi

# The agent runs in the new root.
help=$(in_root "kestrune-agent --help" 2>&1) || fail "kestrune-agent --help: $help"
grep -q '^Usage:' <<<"$help" || fail "kestrune-agent --help printed: $help"
diagnostics=$(in_root "kestrune-agent diagnostics" 2>&1) || fail "kestrune-agent diagnostics: $diagnostics"
grep -q 'OS: Debian GNU/Linux 12' <<<"$diagnostics" || fail "kestrune-agent diagnostics printed: $diagnostics"
pass "kestrune-agent --help and diagnostics run"

# Configured as an administrator would (the ping then fails: no server here, the files stay),
# the configuration changed by hand, the service enabled.
in_root "kestrune-agent config set-api kestrune_1a2b3c4d $key http://127.0.0.1:9" >/dev/null 2>&1 || true
[ -s "$root/etc/kestrune/credentials.yml" ] || fail "set-api saved no credentials"
echo 'log_level: debug' >>"$root/etc/kestrune/config.yml" || fail "no /etc/kestrune/config.yml"
cp "$root/etc/kestrune/config.yml" "$root/etc/kestrune/credentials.yml" "$tmp/" || true
# What "systemctl enable" does (the root has no systemd).
mkdir -p "$(dirname "$wants")"
ln -s /lib/systemd/system/kestrune-agent.service "$wants"

# Upgrade: the changed configuration and the credentials stay, the service stays enabled.
if output=$(apt_install "/tmp/kestrune-agent_$version-2_amd64.deb" 2>&1); then
  [ "$(in_root "dpkg-query -W -f '\${Version}' kestrune-agent")" = "$version-2" ] || fail "upgrade: not at $version-2"
  cmp -s "$tmp/config.yml" "$root/etc/kestrune/config.yml" || fail "upgrade changed the configuration"
  cmp -s "$tmp/credentials.yml" "$root/etc/kestrune/credentials.yml" || fail "upgrade changed the credentials"
  [ -L "$wants" ] || fail "upgrade disabled the service"
  grep -qF "$key" <<<"$output" && fail "upgrade printed the API key"
  pass "upgrade to $version-2 keeps the changed configuration"
else
  fail "upgrade: $output"
fi

# Remove keeps the settings; purge deletes them and the service's links.
output=$(in_root "apt-get remove -y -q kestrune-agent" 2>&1) || fail "remove: $output"
[ ! -e "$root/usr/bin/kestrune-agent" ] || fail "remove left the executable"
cmp -s "$tmp/config.yml" "$root/etc/kestrune/config.yml" || fail "remove lost the configuration"
cmp -s "$tmp/credentials.yml" "$root/etc/kestrune/credentials.yml" || fail "remove lost the credentials"
output=$(in_root "apt-get purge -y -q kestrune-agent" 2>&1) || fail "purge: $output"
[ ! -e "$root/etc/kestrune" ] || fail "purge left /etc/kestrune"
[ ! -L "$wants" ] || fail "purge left the service enabled"
in_root "dpkg-query -W kestrune-agent" >/dev/null 2>&1 && fail "purge left the package known to dpkg"
pass "remove keeps and purge deletes the configuration"

# The RPM with its scriptlets into the same root (the Debian libraries are not in its database).
rpm_file=$root/tmp/kestrune-agent-$version-1.x86_64.rpm
rpm --root "$root" --initdb
if output=$(rpm --root "$root" --nodeps -i "$rpm_file" 2>&1); then
  grep -q 'config set-api' <<<"$output" || fail "rpm install: no note on configuring the agent"
  listed=$(rpm --root "$root" -ql kestrune-agent | sort)
  [ "$listed" = "$(rpm -qlp "$rpm_file" | sort)" ] || fail "rpm --root lists other files than the package"
  for file in $listed; do [ -e "$root$file" ] || fail "rpm listed $file, which is not there"; done
  in_root "kestrune-agent --help" >/dev/null 2>&1 || fail "the RPM's executable does not run"
  echo 'kestrune_server: http://127.0.0.1:9' >"$root/etc/kestrune/config.yml"
  rpm --root "$root" -e kestrune-agent 2>&1 || fail "rpm -e failed"
  [ -f "$root/etc/kestrune/config.yml" ] || fail "rpm -e lost the configuration"
  [ ! -e "$root/usr/bin/kestrune-agent" ] || fail "rpm -e left the executable"
  pass "rpm --root install, listing and erase"
else
  fail "rpm --root: $output"
fi

echo "package end-to-end run took $(($(date +%s) - start)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures package end-to-end check(s) failed" >&2
  exit 1
fi
echo "package end-to-end checks passed"
