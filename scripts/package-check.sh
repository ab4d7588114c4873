#!/usr/bin/env bash
# The quick package check of the test suite, over the builds there are (default, armhf, arm64):
# builds the packages, lints them, verifies the systemd unit, checks what each package holds, installs the
# RPM into a temporary root, and runs the maintainer scripts of both formats in a small chroot
# whose init-system tools are stubs that record their calls. As root (chroot, rpm --root).
# The packages on real Debian roots, booted under their init systems, are scripts/real-host.sh.
# Runs on Debian 12 and 13. The released packages are built on Debian 12: built there, they need
# only what both releases (and the RHEL 9 family) have, which the dependency checks hold them to.
# Built on a later release they need its glibc and its library names, which the checks allow.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/package.sh --no-build >/dev/null
out=build/packages
version=$(sed -n 's/^project(kestrune-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rpm_file=$out/kestrune-agent-$version-1.x86_64.rpm
debs=("$out"/kestrune-agent_"$version"-1_*.deb)
rpms=("$out"/kestrune-agent-"$version"-1.*.rpm)
tmp=$(mktemp -d)
chroot_root=$tmp/chroot
cleanup() {
  if mountpoint -q "$chroot_root"; then umount "$chroot_root"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0

# What the packages may need of a host depends on the release they were built on (this one).
. /etc/os-release
glibc_floor=2.34
built_on_12=yes
if [ "${ID:-}:${VERSION_ID:-}" != debian:12 ]; then
  built_on_12=no
  host_glibc=$(getconf GNU_LIBC_VERSION | awk '{ print $2 }')
  glibc_floor=$(printf '%s\n' 2.34 "$host_glibc" | sort -V | tail -1)
  echo "note: built on ${PRETTY_NAME:-this release}, the packages need glibc $glibc_floor and its library names;" \
    "the released packages are built on Debian 12, where they need glibc 2.34 at most"
fi
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Lint: no error and no warning (the overrides beside the files say why each is there).
# The linters run side by side (lintian takes seconds per package); each result is read after.
for deb in "${debs[@]}"; do
  (lintian --fail-on error,warning "$deb" >"$tmp/lint-$(basename "$deb")" 2>/dev/null; echo $? >"$tmp/lint-$(basename "$deb").status") &
done
for rpm in "${rpms[@]}"; do
  (rpmlint -c packaging/rpm/rpmlint.toml "$rpm" >"$tmp/lint-$(basename "$rpm")" 2>&1 || true) &
done
wait
for deb in "${debs[@]}"; do
  report=$tmp/lint-$(basename "$deb")
  if [ "$(cat "$report.status")" = 0 ]; then pass "lintian $(basename "$deb")"; else fail "lintian $deb: $(cat "$report")"; fi
done
for rpm in "${rpms[@]}"; do
  report=$tmp/lint-$(basename "$rpm")
  if grep -q ' 0 errors, 0 warnings' "$report"; then pass "rpmlint $(basename "$rpm")"; else fail "rpmlint $rpm: $(cat "$report")"; fi
done

# The unit as installed, against the host's own units (systemd need not be running).
verify_root=$tmp/verify
mkdir -p "$verify_root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$verify_root/usr/lib/systemd/"
dpkg-deb -x "$out/kestrune-agent_$version-1_amd64.deb" "$verify_root"
if report=$(MANPATH=$verify_root/usr/share/man systemd-analyze verify --root="$verify_root" \
    /usr/lib/systemd/system/kestrune-agent.service 2>&1) && [ -z "$report" ]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify: $report"
fi

# A source install under another prefix: the service files name the executable where it went,
# and the OpenRC script parses.
source_root=$tmp/source-install
DESTDIR="$source_root" cmake --install build/default --prefix /usr/local >/dev/null
openrc=$source_root/etc/init.d/kestrune-agent
unit=$source_root/usr/local/lib/systemd/system/kestrune-agent.service
if sh -n "$openrc" && grep -qx 'command="/usr/local/bin/kestrune-agent"' "$openrc" &&
    grep -qx 'supervisor="supervise-daemon"' "$openrc" && [ -x "$source_root/usr/local/bin/kestrune-agent" ] &&
    grep -qx 'ExecStart=/usr/local/bin/kestrune-agent serve' "$unit"; then
  pass "source install under /usr/local"
else
  fail "source install under /usr/local: $(grep -h -e ^command= -e ^ExecStart= "$openrc" "$unit" 2>&1)"
fi

# Contents: each path with its mode, and for the executable its architecture.
expected_deb="drwxr-xr-x ./etc/kestrune/
-rwxr-xr-x ./usr/bin/kestrune-agent
-rwxr-xr-x ./usr/lib/kestrune-agent/kestrune-agent.openrc
-rw-r--r-- ./usr/lib/systemd/system/kestrune-agent.service
-rw-r--r-- ./usr/share/bash-completion/completions/kestrune-agent
-rw-r--r-- ./usr/share/doc/kestrune-agent/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/kestrune-agent/copyright
-rw-r--r-- ./usr/share/fish/vendor_completions.d/kestrune-agent.fish
-rw-r--r-- ./usr/share/lintian/overrides/kestrune-agent
-rw-r--r-- ./usr/share/man/man8/kestrune-agent.8.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_kestrune-agent"
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  # Files and the directories that are the package's own (not the shared ones above them).
  got=$(dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | grep -E ' \./etc/kestrune/$|[^/]$' | LC_ALL=C sort)
  [ "$got" = "$(LC_ALL=C sort <<<"$expected_deb")" ] || fail "contents of the $arch package:"$'\n'"$(diff <(echo "$expected_deb") <(echo "$got"))"
  depends=$(dpkg-deb -f "$deb" Depends)
  # libcurl is opened at run time: no scan finds it. Debian 13 renamed it on 32-bit Arm.
  grep -qE '(^|, )libc6 \(>= [0-9.]+\)(,|$)' <<<"$depends" || fail "$arch package does not depend on libc6: $depends"
  grep -qE '(^|, )libcurl4 \(>= [0-9.]+\) \| libcurl4t64(,|$)' <<<"$depends" ||
    fail "$arch package does not depend on libcurl4 or libcurl4t64: $depends"
  # Only what Debian 12 and 13 both have (under one of the two names): glibc of 2.34 at most,
  # OpenSSL 3 and libcurl. Anything else is a library to link in. Built on a later release: its
  # glibc, and OpenSSL under its own name there.
  while read -r alternative; do
    ok=no
    case $alternative in
      "libc6 (>= "*) [ "$(printf '%s\n' "$(sed 's/.*>= \([0-9.]*\).*/\1/' <<<"$alternative")" "$glibc_floor" | sort -V | tail -1)" = "$glibc_floor" ] && ok=yes ;;
      "libcurl4 (>= "*") | libcurl4t64" | "libssl3 (>= 3."*") | libssl3t64") ok=yes ;;
      "libssl3t64 (>= 3."*) [ "$built_on_12" = no ] && ok=yes ;;
    esac
    [ "$ok" = yes ] || fail "$arch package depends on what not every supported release has: $alternative"
  done < <(sed 's/, /\n/g' <<<"$depends")
  # OpenSSL's interface carries time_t, which Debian 13 changed on armhf: linked in there.
  if [ "$arch" = armhf ] && grep -q libssl <<<"$depends"; then fail "armhf package depends on OpenSSL: $depends"; fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kestrune-agent >"$tmp/agent-$arch"
  case $arch in amd64) want=x86-64 ;; armhf) want='32-bit.*ARM' ;; arm64) want='64-bit.*ARM aarch64' ;; esac
  file -b "$tmp/agent-$arch" | grep -qE "$want" || fail "$arch package holds an executable for $(file -b "$tmp/agent-$arch")"
done
pass "package contents"

# The RPMs require only what the RHEL 9 family has: glibc 2.34 (built on Debian 12), OpenSSL 3.0,
# libcurl, a shell.
for rpm in "${rpms[@]}"; do
  unexpected=$(rpm -qpR "$rpm" | grep -vE '^(/bin/sh|rtld\(GNU_HASH\)|rpmlib\(.*\) <= .*)$' |
    while read -r requirement; do
      # glibc's libraries, at symbol versions up to the floor.
      if [[ $requirement =~ ^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-(x86-64|aarch64)\.so\.[12])\((GLIBC_([0-9]+\.[0-9]+)(\.[0-9]+)?)?\)(\(64bit\))?$ ]] &&
        { [ -z "${BASH_REMATCH[4]}" ] ||
          [ "$(printf '%s\n' "${BASH_REMATCH[4]}" "$glibc_floor" | sort -V | tail -1)" = "$glibc_floor" ]; }; then
        continue
      fi
      echo "$requirement"
    done |
    grep -vE '^(libssl|libcrypto)\.so\.3\((OPENSSL_3\.0\.0)?\)(\(64bit\))?$' |
    grep -vE '^libcurl\.so\.4\(\)(\(64bit\))?$' || true)
  [ -z "$unexpected" ] || fail "$(basename "$rpm") requires what the RHEL 9 family lacks:"$'\n'"$unexpected"
done
pass "package requirements"

# The RPM installs into a temporary root and owns exactly what it put there.
rpm_root=$tmp/rpm-root
rpm --root "$rpm_root" --initdb
if rpm --root "$rpm_root" --nodeps --noscripts -i "$rpm_file" 2>"$tmp/rpm.err"; then
  listed=$(rpm --root "$rpm_root" -ql kestrune-agent | sort)
  on_disk=$(cd "$rpm_root" && find etc usr -path usr/lib/sysimage -prune -o \( -type f -o -path etc/kestrune -o -path usr/share/licenses/kestrune-agent \) -printf '/%p\n' | sort)
  [ "$listed" = "$on_disk" ] || fail "rpm lists"$'\n'"$listed"$'\n'"but installed"$'\n'"$on_disk"
  # The same files as the Debian package, in the RHEL family's places.
  mapped=$(sed -e 's|/zsh/site-functions/|/zsh/vendor-completions/|' \
               -e 's|^/usr/share/licenses/kestrune-agent/copyright|/usr/share/doc/kestrune-agent/copyright|' <<<"$listed" |
           grep -v '^/usr/share/licenses/kestrune-agent$' | sort)
  from_deb=$(awk '{ print $2 }' <<<"$expected_deb" | sed -e 's|^\.||' -e 's|/$||' |
             grep -vE 'changelog.Debian.gz|lintian/overrides|kestrune-agent.openrc' | sort)
  [ "$mapped" = "$from_deb" ] || fail "the RPM and the Debian package differ:"$'\n'"$(diff <(echo "$from_deb") <(echo "$mapped"))"
  [ "$(stat -c %a "$rpm_root/etc/kestrune")" = 755 ] || fail "rpm: /etc/kestrune is not 0755"
  pass "rpm --root install"
else
  fail "rpm --root: $(cat "$tmp/rpm.err")"
fi

# Maintainer scripts in a chroot with a shell, the tools they use and recording stubs.
# On a tmpfs of its own that allows device files: Debian 13's /tmp is a tmpfs mounted nodev, where
# the chroot's /dev/null could not be opened.
mkdir -p "$chroot_root"
mount -t tmpfs -o dev,mode=0755 kestrune-package-check "$chroot_root"
mkdir -p "$chroot_root"/{bin,usr/bin,etc,run,tmp,dev}
mknod -m 0666 "$chroot_root/dev/null" c 1 3
copy_program() {
  local program
  program=$(command -v "$1")
  cp "$program" "$chroot_root/bin/$1"
  for library in $(ldd "$program" | grep -oE '/[^ ]+'); do
    mkdir -p "$chroot_root$(dirname "$library")"
    cp -L "$library" "$chroot_root$library"
  done
}
for program in sh install rm cat; do copy_program "$program"; done
# was-enabled answers what the test sets in /was-enabled (0: enabled, 1: disabled); rc-service
# status what it sets in /rc-status (0: started, 3: stopped).
for stub in deb-systemd-helper deb-systemd-invoke systemctl update-rc.d rc-service; do
  cat >"$chroot_root/usr/bin/$stub" <<STUB
#!/bin/sh
echo "$stub \$*" >>/calls
case "\$*" in *was-enabled*) exit "\$(cat /was-enabled)" ;; *" status") exit "\$(cat /rc-status)" ;; esac
exit 0
STUB
  chmod 0755 "$chroot_root/usr/bin/$stub"
done
for script in postinst prerm postrm; do install -m 0755 "packaging/debian/$script" "$chroot_root/deb-$script"; done
# The RPM's scriptlets as rpm runs them: sh with the count of installed versions as $1.
for scriptlet in postin preun postun; do
  rpm -qp --qf "%{${scriptlet^^}}" "$rpm_file" >"$chroot_root/rpm-$scriptlet"
done
key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd
# reset <credentials yes|no> <was-enabled 0|1> <init running: systemd|openrc|none>: a host with
# the agent's files in place.
reset() {
  rm -rf "$chroot_root/etc/kestrune" "$chroot_root/run/systemd" "$chroot_root/run/openrc" "$chroot_root/calls" \
    "$chroot_root/sbin" "$chroot_root/etc/init.d"
  mkdir -p "$chroot_root/etc/init.d"
  mkdir -p "$chroot_root/etc/kestrune/logs" "$chroot_root/etc/runlevels/default"
  echo 'kestrune_server: https://kestrune.example.com' >"$chroot_root/etc/kestrune/config.yml"
  [ "$1" = yes ] && printf 'api_id: kestrune_1a2b3c4d\napi_key: %s\n' "$key" >"$chroot_root/etc/kestrune/credentials.yml"
  echo "$2" >"$chroot_root/was-enabled"
  echo "$2" | sed 's/1/3/' >"$chroot_root/rc-status"
  case $3 in
    systemd) mkdir -p "$chroot_root/run/systemd/system" ;;
    openrc)
      mkdir -p "$chroot_root/run/openrc" "$chroot_root/sbin"
      echo default >"$chroot_root/run/openrc/softlevel"
      install -m 0755 /dev/null "$chroot_root/sbin/openrc-run"
      ;;
  esac
  install -D -m 0755 packaging/kestrune-agent.openrc.in "$chroot_root/usr/lib/kestrune-agent/kestrune-agent.openrc"
  : >"$chroot_root/usr/bin/kestrune-agent.backup.20261219_051500"
  : >"$chroot_root/usr/bin/kestrune-agent.lock"
  : >"$chroot_root/etc/runlevels/default/kestrune-agent"
  : >"$chroot_root/calls"
}
# Each case: name, credentials, was-enabled (OpenRC: started), the init system running, the
# commands run, calls that must be made (; apart), calls that must not, the note on configuring
# that shows ("-": none), the files left in /etc/kestrune, whether /etc/init.d holds the link to
# the copy of the OpenRC script ("copy" or "-").
cases=(
  "first install without credentials|no|0|systemd|/deb-postinst configure|unmask;update-state;daemon-reload|enable;start;restart|systemctl enable --now|config.yml logs|-"
  "first install with credentials|yes|0|systemd|/deb-postinst configure|enable kestrune-agent.service;start kestrune-agent.service|restart;update-state|-|config.yml credentials.yml logs|-"
  "upgrade of an enabled agent|yes|0|systemd|/deb-postinst configure 1.3.5-1|enable kestrune-agent.service;restart kestrune-agent.service|start kestrune-agent.service|-|config.yml credentials.yml logs|-"
  "upgrade of a disabled agent|yes|1|systemd|/deb-postinst configure 1.3.5-1|update-state|enable|-|config.yml credentials.yml logs|-"
  "first install under OpenRC|no|1|openrc|/deb-postinst configure|update-state|daemon-reload;start;restart|rc-update add kestrune-agent default|config.yml logs|copy"
  "upgrade under OpenRC, started|yes|0|openrc|/deb-postinst configure 1.3.5-1|rc-service kestrune-agent restart|daemon-reload|-|config.yml credentials.yml logs|copy"
  "upgrade under OpenRC, stopped|yes|1|openrc|/deb-postinst configure 1.3.5-1|rc-service kestrune-agent status|restart;start|-|config.yml credentials.yml logs|copy"
  "first install without a running init|no|0|none|/deb-postinst configure|update-state|daemon-reload;start;restart|rc-update add kestrune-agent default|config.yml logs|-"
  "remove|yes|0|systemd|/deb-prerm remove && /deb-postrm remove|stop kestrune-agent.service;mask kestrune-agent.service|purge|-|config.yml credentials.yml logs|-"
  "remove under OpenRC|yes|0|openrc|/deb-postinst configure && /deb-prerm remove && /deb-postrm remove|rc-service kestrune-agent stop;mask kestrune-agent.service|purge;daemon-reload|-|config.yml credentials.yml logs|-"
  "purge|yes|0|systemd|/deb-postrm purge|purge kestrune-agent.service|mask|-||-"
  "rpm first install without credentials|no|0|systemd|sh /rpm-postin 1|daemon-reload|enable;start|systemctl enable --now|config.yml logs|-"
  "rpm first install with credentials|yes|0|systemd|sh /rpm-postin 1|enable kestrune-agent.service;start kestrune-agent.service|restart|-|config.yml credentials.yml logs|-"
  "rpm upgrade|yes|0|systemd|sh /rpm-postin 2 && sh /rpm-postun 1|try-restart kestrune-agent.service|enable;start kestrune-agent.service|-|config.yml credentials.yml logs|-"
  "rpm erase|yes|0|systemd|sh /rpm-preun 0 && sh /rpm-postun 0|disable kestrune-agent.service;stop kestrune-agent.service|restart|-|config.yml credentials.yml logs|-"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name credentials enabled init commands must must_not note files link <<<"$row"
  reset "$credentials" "$enabled" "$init"
  if ! output=$(chroot "$chroot_root" /bin/sh -c "PATH=/usr/sbin:/usr/bin:/sbin:/bin; $commands" 2>&1); then
    fail "$name: the scripts failed: $output"
    continue
  fi
  calls=$(cat "$chroot_root/calls")
  IFS=';' read -ra wanted <<<"$must"
  for call in "${wanted[@]}"; do grep -qF -- "$call" <<<"$calls" || fail "$name: no call '$call' in: $calls"; done
  IFS=';' read -ra unwanted <<<"$must_not"
  for call in "${unwanted[@]}"; do grep -qE -- " $call( |$)" <<<"$calls" && fail "$name: unwanted call '$call' in: $calls"; done
  if [ "$note" != - ]; then
    grep -q 'config set-api' <<<"$output" && grep -qF -- "$note" <<<"$output" || fail "$name: no note naming '$note': $output"
  elif [ -n "$output" ]; then
    fail "$name: printed $output"
  fi
  grep -qF "$key" <<<"$output$calls" && fail "$name: the API key was printed"
  got_link=-
  cmp -s "$chroot_root/etc/init.d/kestrune-agent" "$chroot_root/usr/lib/kestrune-agent/kestrune-agent.openrc" && got_link=copy
  [ "$got_link" = "$link" ] || fail "$name: the OpenRC script's copy in /etc/init.d: '$got_link', not '$link'"
  left=$(ls "$chroot_root/etc/kestrune" 2>/dev/null | xargs) || true
  [ "$left" = "$files" ] || fail "$name: /etc/kestrune holds '$left', not '$files'"
  if [[ $name == purge ]]; then
    for file in /usr/bin/kestrune-agent.backup.20261219_051500 /usr/bin/kestrune-agent.lock /etc/runlevels/default/kestrune-agent; do
      [ ! -e "$chroot_root$file" ] || fail "purge keeps $file"
    done
  fi
done
pass "maintainer scripts (${#cases[@]} cases)"

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
