# The static executables (scripts/static.sh builds them) on the hosts they are for, each root of
# its own:
#   static-armhf   Debian 13 armhf, the 32-bit ARM executable under qemu-arm -cpu arm1176 (the
#                  Raspberry Pi Zero's and 1's core): report, and serve with its channel over TLS
#   static-alpine  no C library: busybox-static, Alpine's os-release, the CA bundle at Alpine's
#                  path, an apk that prints recorded output; the amd64 executable reports its
#                  packages and repositories over HTTPS, and serve connects over TLS
#   static-rhel    the same with the RHEL family's layout (the bundle only at
#                  /etc/pki/tls/certs/ca-bundle.crt, a dnf with recorded output): report over HTTPS
#   static-openrc, Debian 13 booted with sysvinit and OpenRC, or with systemd: the amd64
#   static-systemd tarball's install.sh installs, the service starts and connects, install.sh
#                  remove --purge leaves nothing
. scripts/static-root.sh

KR_ROOTS+=(static-armhf static-alpine static-rhel static-openrc static-systemd)

# kr_static_tarball <arch>: the tarball of that processor's static build, built first if missing.
kr_static_tarball() {
  local arch=$1 tarball
  if [ ! -x "build/static-$arch/cmd/kestrune-agent/kestrune-agent" ]; then
    scripts/static-deps.sh "$arch" >/dev/null &&
      cmake --preset "static-$arch" >/dev/null &&
      cmake --build --preset "static-$arch" -j "$(nproc)" --target kestrune-agent kestrune_install_files >/dev/null ||
      kr_die "could not build static-$arch"
  fi
  tarball=$(scripts/static-package.sh "$arch") || kr_die "could not package static-$arch"
  echo "$tarball"
}

# kr_static_unpack <arch> <directory in the root>: the tarball unpacked there; prints the folder.
kr_static_unpack() {
  local tarball
  tarball=$(kr_static_tarball "$1")
  mkdir -p "$KR_DIR$2"
  tar -C "$KR_DIR$2" -xzf "$tarball"
  echo "$2/$(basename "$tarball" .tar.gz)"
}

# kr_tls_pair <directory in the root>: a certificate for 127.0.0.1 and its key there, for the
# development server; the certificate is also KR_TLS_CERT on the host.
kr_tls_pair() {
  mkdir -p "$KR_DIR$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
    -keyout "$KR_DIR$1/server.key" -out "$KR_DIR$1/server.pem" 2>/dev/null
  KR_TLS_CERT=$KR_DIR$1/server.pem
}

# kr_static_serve <agent command in the root> <log in the root>: serve in the background until
# the log says it connected (or 120 s pass), then ended; fails without the connection.
kr_static_serve() {
  local ok=0
  kr_in_root "setsid $1 serve >/var/log/kestrune-serve.out 2>&1 </dev/null & echo \$! >/run/kestrune-serve.pid"
  kr_wait_log 120 'WebSocket connected' "$2" || ok=1
  [ "$ok" -ne 0 ] || grep -q 'WebSocket connected.*wss://' "$KR_DIR$2" || { kr_fail "the channel is not over TLS"; ok=1; }
  kr_in_root 'kill "$(cat /run/kestrune-serve.pid)"' 2>/dev/null || true
  return "$ok"
}

kr_root_static_armhf() {
  local tarball folder output run='/usr/local/bin/qemu-arm-static -cpu arm1176 /usr/local/bin/kestrune-agent'
  KR_FOREIGN=yes
  tarball=$(kr_root_tarball trixie armhf python3)
  kr_unpack "$tarball" "$KR_DIR"
  folder=$(kr_static_unpack armel /srv/static)
  cp "$(command -v qemu-arm-static)" "$KR_DIR/usr/local/bin/qemu-arm-static"
  kr_tls_pair /srv/tls
  mkdir -p "$KR_DIR/etc/ssl/certs"
  cp "$KR_TLS_CERT" "$KR_DIR/etc/ssl/certs/ca-certificates.crt"
  kr_chroot_start
  output=$(kr_in_root "$folder/install.sh" 2>&1) || kr_fail "install.sh: $output"
  output=$(kr_in_root "$run --help" 2>&1) || kr_fail "--help under arm1176: $output"
  kr_note "$(kr_in_root "$run diagnostics" 2>&1 | grep -E 'Architecture|OpenSSL|libcurl' | xargs)"
  kr_devserver_start --tls-cert /srv/tls/server.pem --tls-key /srv/tls/server.key
  KR_SERVER=${KR_SERVER/http:/https:}
  output=$(kr_in_root "$run config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" 2>&1) || kr_fail "config set-api: $output"
  output=$(kr_in_root "$run report" 2>&1) || kr_fail "report over HTTPS: $output"
  [ "$(kr_reports)" -ge 1 ] || kr_fail "the server got no report"
  kr_pass "the armel executable under qemu-arm -cpu arm1176 in Debian 13 armhf: report over HTTPS"
  kr_static_serve "$run" /etc/kestrune/logs/kestrune-agent.log ||
    kr_fail "serve did not connect: $(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" 2>&1)"
  kr_pass "serve connects its channel over TLS"
  kr_devserver_stop
}

# kr_static_minimal <os-release fixture> <bundle path> <tool>: a root without a C library with
# the amd64 executable, against the development server on the host's loopback over HTTPS.
kr_static_minimal() {
  local fixtures folder output report
  fixtures=$(ks_fixtures)
  [ -d "$fixtures/os-release" ] || { kr_fail "no fixtures in $fixtures"; return 0; }
  ks_devserver_start "$KR_WORK/$KR_NAME-server" || { kr_fail "the development server did not start"; return 0; }
  ks_minimal_root "$KR_DIR" "$fixtures/os-release/$1" "$KS_CA" "$2" "$3"
  folder=$(kr_static_unpack amd64 /srv)
  kr_chroot_start
  output=$(kr_in_root "$folder/install.sh" 2>&1) || kr_fail "install.sh: $output"
  KR_SERVER=$KS_SERVER
  output=$(kr_in_root "kestrune-agent config set-api $KS_API_ID $KS_API_KEY $KS_SERVER" 2>&1) || kr_fail "config set-api: $output"
  output=$(kr_in_root 'kestrune-agent report' 2>&1) || kr_fail "report over HTTPS: $output"
  if report=$(ks_newest_report "$KR_WORK/$KR_NAME-server"); then
    read -r packages repositories host <<<"$report"
    [ "$packages" -gt 0 ] || kr_fail "the report lists no packages"
    [ "$repositories" -gt 0 ] || kr_fail "the report lists no repositories"
    kr_pass "report over HTTPS with the bundle at $2: $packages packages, $repositories repositories, $host"
  else
    kr_fail "the server got no report: $(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" 2>&1)"
  fi
}

kr_root_static_alpine() {
  kr_static_minimal alpine-3.20.3 /etc/ssl/certs/ca-certificates.crt apk
  kr_static_serve kestrune-agent /etc/kestrune/logs/kestrune-agent.log ||
    kr_fail "serve did not connect: $(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" 2>&1)"
  kr_pass "serve connects its channel over TLS"
  ks_devserver_stop
}

kr_root_static_rhel() {
  kr_static_minimal rhel9 /etc/pki/tls/certs/ca-bundle.crt dnf
  ks_devserver_stop
}

# kr_static_booted <init>: a booted Debian 13 root with that init ("systemd" or "openrc"): the
# amd64 tarball's install.sh, the service started, connected and reporting, and its removal.
kr_static_booted() {
  local init=$1 tarball folder output left packages start
  if [ "$init" = systemd ]; then
    packages=systemd,systemd-sysv,dbus,python3,openssl
    start='systemctl enable --now kestrune-agent'
  else
    packages=sysvinit-core,openrc,python3,openssl
    start='rc-update add kestrune-agent default && rc-service kestrune-agent start'
  fi
  tarball=$(kr_root_tarball trixie amd64 "$packages")
  kr_unpack "$tarball" "$KR_DIR"
  folder=$(kr_static_unpack amd64 /srv/static)
  kr_boot "$init"
  output=$(kr_in_root "$folder/install.sh" 2>&1) || kr_fail "install.sh: $output"
  [ -x "$KR_DIR/usr/local/bin/kestrune-agent" ] || kr_fail "install.sh put no executable in /usr/local/bin"
  if [ "$init" = systemd ]; then
    grep -q '^ExecStart=/usr/local/bin/kestrune-agent serve' "$KR_DIR/etc/systemd/system/kestrune-agent.service" ||
      kr_fail "the unit does not run /usr/local/bin/kestrune-agent"
  else
    grep -q '^command="/usr/local/bin/kestrune-agent"' "$KR_DIR/etc/init.d/kestrune-agent" ||
      kr_fail "the OpenRC script does not run /usr/local/bin/kestrune-agent"
  fi
  [ -s "$KR_DIR/usr/local/share/man/man8/kestrune-agent.8.gz" ] || kr_fail "no manual page"
  [ -s "$KR_DIR/usr/local/share/bash-completion/completions/kestrune-agent" ] || kr_fail "no bash completion"
  kr_pass "install.sh installs the executable, the $init service, the manual page and completions"
  kr_devserver_start
  output=$(kr_in_root "kestrune-agent config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" 2>&1) || kr_fail "config set-api: $output"
  output=$(kr_in_root "$start" 2>&1) || kr_fail "$start: $output"
  kr_wait_log 90 'WebSocket connected' || kr_fail "the service's log shows no 'WebSocket connected'"
  kr_wait_reports 60 1 || kr_fail "the server got no report from the service"
  kr_pass "the $init service runs the static executable: connected, report received"
  output=$(kr_in_root "$folder/install.sh remove --purge" 2>&1) || kr_fail "install.sh remove: $output"
  sleep 1
  left=$(kr_agent_files)
  [ -z "$left" ] || kr_fail "install.sh remove --purge left: $(xargs <<<"$left")"
  left=$(kr_agent_pids)
  [ -z "$left" ] || kr_fail "an agent process runs on after the removal: $left"
  if [ "$init" = openrc ]; then
    kr_in_root 'rc-update show default' 2>/dev/null | grep -q kestrune && kr_fail "the service is still in the default runlevel"
  fi
  kr_pass "install.sh remove --purge stops the service and leaves nothing"
  kr_devserver_stop
}

kr_root_static_openrc() { kr_static_booted openrc; }
kr_root_static_systemd() { kr_static_booted systemd; }
