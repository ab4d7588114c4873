# The roots of scripts/real-host.sh, one function each (kr_root_<name with _ for ->). Each
# sets up its root from a cached tarball, runs its checks and the case sets of its stages, and
# leaves one summary line. Sourced, not run.

KR_ROOTS=(debian12-amd64 debian13-amd64 debian13-armhf debian13-arm64 debian12-openrc debian13-openrc debian12-rpm)

# kr_begin <name>: the per-root state.
kr_begin() {
  KR_NAME=$1 KR_ROOT_FAILURES=0 KR_ROOT_PASSED=0 KR_ROOT_STARTED=$SECONDS
  KR_DIR=$KR_WORK/$1 KR_FOREIGN=no KR_LAUNCHER= KR_HOLDER= KR_SESSION=
  echo "== $1"
}

# kr_end: stops what the root still runs, keeps or removes it, adds its summary line.
kr_end() {
  kr_stop
  local result=passed
  [ "$KR_ROOT_FAILURES" -eq 0 ] || result="FAILED ($KR_ROOT_FAILURES)"
  KR_SUMMARY+=("$(printf '%-16s %-12s %4d s' "$KR_NAME" "$result" $((SECONDS - KR_ROOT_STARTED)))")
  [ "${KR_KEEP:-no}" = yes ] || rm -rf "$KR_DIR"
}

# kr_package <revision> <architecture>: the Debian package's file name; copies it into the root.
kr_deb() {
  local file=kestrune-agent_$KR_VERSION-$1_$2.deb
  kr_put "$KR_PACKAGES/$file" "/srv/pkg/$file"
  echo "/srv/pkg/$file"
}

# kr_agent_files: every file or directory of the agent left in the root (the dev server's and
# the packages' own directory aside).
kr_agent_files() {
  kr_in_root 'find / -xdev \( -path /srv -o -path /proc -o -path /sys -o -path /dev \) -prune -o -name "*kestrune*" -print;
    find /run /tmp -name "*kestrune*" -print 2>/dev/null' | sort -u
}

# kr_agent_pids: PIDs of every process that runs the agent's executable (deleted or not).
kr_agent_pids() {
  kr_in_root 'for p in /proc/[0-9]*; do case "$(readlink "$p/exe" 2>/dev/null)" in */kestrune-agent*) echo "${p#/proc/}" ;; esac; done'
}

# --- the steps that every Debian root shares ---------------------------------------------------

# kr_install_first <architecture>: apt installs revision 1 with its dependencies from the mirror.
kr_install_first() {
  local deb output
  deb=$(kr_deb 1 "$1")
  kr_apt update >/dev/null 2>&1 || kr_fail "apt-get update"
  if output=$(kr_apt install "$deb" 2>&1); then
    grep -q 'config set-api' <<<"$output" || kr_fail "install: no note on configuring the agent: $output"
    [ "$(stat -c %a "$KR_DIR/etc/kestrune")" = 755 ] || kr_fail "install: /etc/kestrune is not 0755"
    kr_pass "apt installs $KR_VERSION-1 with its dependencies from the mirror"
  else
    kr_fail "install: $output"
  fi
}

# kr_one_shot: --help, config set-api and report against the root's development server.
kr_one_shot() {
  local output
  output=$(kr_in_root 'kestrune-agent --help' 2>&1) || kr_fail "--help: $output"
  grep -q '^Usage:' <<<"$output" || kr_fail "--help printed: $output"
  output=$(kr_in_root 'kestrune-agent diagnostics' 2>&1) || kr_fail "diagnostics: $output"
  grep -q "OS: $(. "$KR_DIR/etc/os-release" && echo "$NAME")" <<<"$output" || kr_fail "diagnostics printed: $output"
  kr_devserver_start
  output=$(kr_in_root "kestrune-agent config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" 2>&1) || kr_fail "config set-api: $output"
  [ -s "$KR_DIR/etc/kestrune/credentials.yml" ] || kr_fail "config set-api saved no credentials"
  [ "$(stat -c %a "$KR_DIR/etc/kestrune/credentials.yml" 2>/dev/null)" = 600 ] || kr_fail "the credentials are not 0600"
  output=$(kr_in_root 'kestrune-agent report' 2>&1) || kr_fail "report: $output"
  [ "$(kr_reports)" -ge 1 ] || kr_fail "the server got no report"
  kr_pass "--help, config set-api and report against the development server"
  kr_devserver_stop
}

# kr_configure_booted: the server started in the booted root and the agent pointed at it.
kr_configure_booted() {
  kr_devserver_start
  local output
  output=$(kr_in_root "kestrune-agent config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" 2>&1) ||
    kr_fail "config set-api in the booted root: $output"
}

# kr_upgrade <architecture> <restart check>: installs revision 2 over 1; the settings stay and
# the restart check (a function; empty: none) sees the service restarted.
kr_upgrade() {
  local deb output
  deb=$(kr_deb 2 "$1")
  cp "$KR_DIR/etc/kestrune/config.yml" "$KR_DIR/etc/kestrune/credentials.yml" "$KR_WORK/" 2>/dev/null ||
    kr_fail "upgrade: no settings to keep"
  echo 'log_level: debug' >>"$KR_DIR/etc/kestrune/config.yml"
  cp "$KR_DIR/etc/kestrune/config.yml" "$KR_WORK/config.yml"
  "${2:-true}" before
  if output=$(kr_apt install "$deb" 2>&1); then
    [ "$(kr_in_root "dpkg-query -W -f '\${Version}' kestrune-agent")" = "$KR_VERSION-2" ] || kr_fail "upgrade: not at $KR_VERSION-2"
    cmp -s "$KR_WORK/config.yml" "$KR_DIR/etc/kestrune/config.yml" || kr_fail "upgrade changed the configuration"
    cmp -s "$KR_WORK/credentials.yml" "$KR_DIR/etc/kestrune/credentials.yml" || kr_fail "upgrade changed the credentials"
    grep -qF "$KR_API_KEY" <<<"$output" && kr_fail "upgrade printed the API key"
    "${2:-true}" after
    kr_pass "upgrade to $KR_VERSION-2 keeps the settings"
  else
    kr_fail "upgrade: $output"
  fi
}

# kr_purge: remove keeps the settings, purge leaves nothing of the agent.
kr_purge() {
  local output left
  output=$(kr_apt remove kestrune-agent 2>&1) || kr_fail "remove: $output"
  ! grep -qi 'warning' <<<"$output" || kr_fail "remove warned: $(grep -i warning <<<"$output")"
  [ ! -e "$KR_DIR/usr/bin/kestrune-agent" ] || kr_fail "remove left the executable"
  [ -s "$KR_DIR/etc/kestrune/credentials.yml" ] || kr_fail "remove lost the credentials"
  output=$(kr_apt purge kestrune-agent 2>&1) || kr_fail "purge: $output"
  ! grep -qi 'warning' <<<"$output" || kr_fail "purge warned: $(grep -i warning <<<"$output")"
  kr_in_root 'dpkg-query -W kestrune-agent' >/dev/null 2>&1 && kr_fail "purge left the package known to dpkg"
  left=$(kr_agent_files)
  [ -z "$left" ] || kr_fail "purge left: $(xargs <<<"$left")"
  left=$(kr_agent_pids)
  [ -z "$left" ] || kr_fail "an agent process runs on after the purge: $left"
  kr_pass "remove keeps the settings, purge leaves nothing"
}

# --- Debian with systemd -----------------------------------------------------------------------

kr_systemd_main_pid() { kr_in_root 'systemctl show -p MainPID --value kestrune-agent'; }

# The restart check of an upgrade under systemd: another main process, running, connected.
kr_systemd_restarted() {
  case $1 in
    before) KR_OLD_PID=$(kr_systemd_main_pid); KR_CONNECTS=$(grep -c 'WebSocket connected' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log") ;;
    after)
      local pid
      kr_wait 30 'systemctl is-active --quiet kestrune-agent' || kr_fail "upgrade: the service is not active"
      pid=$(kr_systemd_main_pid)
      [ "$pid" != 0 ] && [ "$pid" != "$KR_OLD_PID" ] || kr_fail "upgrade did not restart the service (main PID $KR_OLD_PID, now $pid)"
      kr_wait 60 "[ \$(grep -c 'WebSocket connected' /etc/kestrune/logs/kestrune-agent.log) -gt $KR_CONNECTS ]" ||
        kr_fail "upgrade: the restarted agent did not connect"
      ;;
  esac
}

# kr_systemd_root <suite>: a Debian release with systemd as init.
kr_systemd_root() {
  local suite=$1 tarball output pid
  tarball=$(kr_root_tarball "$suite" amd64 systemd,systemd-sysv,dbus,python3,openssl)
  kr_unpack "$tarball" "$KR_DIR"
  kr_chroot_start
  kr_install_first amd64
  kr_one_shot
  kr_stop

  kr_boot systemd
  kr_configure_booted
  local reports
  reports=$(kr_reports)
  output=$(kr_in_root 'systemctl enable --now kestrune-agent' 2>&1) || kr_fail "systemctl enable --now: $output"
  kr_wait_log 90 'WebSocket connected' || kr_fail "the service's log shows no 'WebSocket connected': $(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" 2>&1)"
  pid=$(kr_systemd_main_pid)
  tr '\0' ' ' <"/proc/$(kr_host_pid "$pid")/cmdline" 2>/dev/null | grep -q ' serve' || kr_fail "the service's main process (PID $pid) does not run serve"
  kr_wait_reports 30 $((reports + 1)) || kr_fail "the server got no initial report from the service"
  kr_pass "systemctl enable --now runs serve: connected, initial report received"
  kr_note "$(kr_in_root 'systemd-analyze security kestrune-agent 2>&1 | tail -1')"

  kr_run_cases systemd
  if kr_cases_for systemd+openrc; then
    kr_openrc_commands
    kr_run_cases systemd+openrc
  fi

  kr_upgrade amd64 kr_systemd_restarted
  kr_purge
  kr_devserver_stop
}

# kr_host_pid <PID in the booted root>: the same process's PID on the host.
kr_host_pid() {
  local pid
  for pid in $(kr_descendants "$KR_HOLDER"); do
    [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null)" = "$1" ] && { echo "$pid"; return 0; }
  done
  return 1
}

# kr_openrc_commands: OpenRC's programs on the search path of a systemd root, as on a host where
# they came with some other package: Debian's openrc package conflicts with systemd-sysv, so its
# files are unpacked beside dpkg rather than installed.
kr_openrc_commands() {
  # tar keeps the root's /bin -> usr/bin and the like: the package's own directories would
  # replace those links.
  kr_in_root 'cd /tmp && apt-get download -q openrc >/dev/null &&
    dpkg-deb --fsys-tarfile openrc_*.deb | tar -x --keep-directory-symlink -C / && rm -f openrc_*.deb' ||
    kr_fail "could not unpack OpenRC's commands"
  kr_in_root 'command -v rc-service >/dev/null' || kr_fail "rc-service is not on the search path"
}

kr_root_debian12_amd64() { kr_systemd_root bookworm; }
kr_root_debian13_amd64() { kr_systemd_root trixie; }

# --- Debian on Arm under qemu-user -------------------------------------------------------------

kr_arm_root() {
  local arch=$1 tarball output
  KR_FOREIGN=yes
  tarball=$(kr_root_tarball trixie "$arch" python3)
  kr_unpack "$tarball" "$KR_DIR"
  kr_chroot_start
  kr_install_first "$arch"
  output=$(kr_in_root 'dpkg --print-architecture; uname -m')
  kr_note "runs as $(xargs <<<"$output") under qemu-user"
  kr_one_shot
  kr_devserver_start
  kr_in_root "kestrune-agent config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" >/dev/null 2>&1 || kr_fail "config set-api"
  kr_upgrade "$arch" ""
  kr_purge
  kr_devserver_stop
}

kr_root_debian13_armhf() { kr_arm_root armhf; }
kr_root_debian13_arm64() { kr_arm_root arm64; }

# --- Debian with sysvinit and OpenRC -----------------------------------------------------------

# kr_openrc_pid: the PID (in the root) of the agent that supervise-daemon runs; fails if none.
kr_openrc_pid() {
  local pids
  pids=$(kr_agent_pids)
  [ -n "$pids" ] && [ "$(wc -w <<<"$pids")" -eq 1 ] && echo "$pids"
}

# kr_connects: how many times the agent's log says it connected.
kr_connects() { grep -c 'WebSocket connected' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" 2>/dev/null || true; }

# kr_service_pid: the service's agent process (PID in the root), under either init system.
kr_service_pid() {
  if [ "$KR_INIT" = systemd ]; then kr_systemd_main_pid; else kr_openrc_pid; fi
}

# kr_wait_new_agent <old PID> <connections before> <what>: waits for a new agent process of the
# service that connects; sets KR_PID to it.
kr_wait_new_agent() {
  local deadline=$((SECONDS + 60))
  KR_PID=
  while [ "$SECONDS" -lt "$deadline" ]; do
    KR_PID=$(kr_service_pid) && [ -n "$KR_PID" ] && [ "$KR_PID" != 0 ] && [ "$KR_PID" != "$1" ] && break
    KR_PID=
    sleep 0.5
  done
  [ -n "$KR_PID" ] || { kr_fail "$3: no new agent process (was $1)"; return 1; }
  kr_wait 60 "[ \$(grep -c 'WebSocket connected' /etc/kestrune/logs/kestrune-agent.log) -gt $2 ]" ||
    kr_fail "$3: the new agent did not connect"
}

# The restart check of an upgrade under OpenRC.
kr_openrc_restarted() {
  case $1 in
    before) KR_OLD_PID=$(kr_openrc_pid) || kr_fail "upgrade: the agent does not run"; KR_CONNECTS=$(kr_connects) ;;
    after) kr_wait_new_agent "$KR_OLD_PID" "$KR_CONNECTS" "upgrade" || true ;;
  esac
}

# kr_processes <pattern>: PIDs in the root whose command line matches the extended pattern.
kr_processes() {
  kr_in_root "for p in /proc/[0-9]*; do tr '\\0' ' ' <\$p/cmdline 2>/dev/null | grep -qE '$1' && echo \${p#/proc/}; done; true"
}

# kr_openrc_root <suite>: a Debian release switched to sysvinit with OpenRC.
kr_openrc_root() {
  local suite=$1 tarball output pid connects log=/var/log/kestrune-agent.log
  tarball=$(kr_root_tarball "$suite" amd64 sysvinit-core,openrc,python3,openssl)
  kr_unpack "$tarball" "$KR_DIR"
  kr_chroot_start
  kr_install_first amd64
  kr_one_shot
  kr_stop

  kr_boot openrc
  kr_configure_booted
  local reports
  reports=$(kr_reports)
  output=$(kr_in_root 'rc-update add kestrune-agent default && rc-service kestrune-agent start' 2>&1) ||
    kr_fail "rc-service kestrune-agent start: $output"
  kr_wait_log 90 'WebSocket connected' || kr_fail "the service's log shows no 'WebSocket connected'"
  pid=$(kr_openrc_pid) || kr_fail "not one agent process runs: $(kr_agent_pids | xargs)"
  tr '\0' ' ' <"/proc/$(kr_host_pid "$pid")/cmdline" 2>/dev/null | grep -q ' serve' || kr_fail "the agent (PID $pid) does not run serve"
  kr_wait_reports 30 $((reports + 1)) || kr_fail "the server got no initial report from the service"
  kr_pass "rc-service starts serve under supervise-daemon: connected, initial report received"

  connects=$(kr_connects)
  kr_in_root "kill -KILL $pid"
  kr_wait_new_agent "$pid" "$connects" "after kill -9" && pid=$KR_PID
  kr_pass "supervise-daemon respawns the agent after kill -9"

  connects=$(kr_connects)
  output=$(kr_in_root 'rc-service kestrune-agent restart' 2>&1) || kr_fail "restart: $output"
  kr_wait_new_agent "$pid" "$connects" "restart" && pid=$KR_PID
  kr_pass "rc-service restart runs a new agent"

  # Stopping ends what the agent started: an apt run made slow by a hook of apt's own.
  # (The record of the last index refresh goes, or the report skips apt inside its 5 minutes.)
  echo 'APT::Update::Pre-Invoke { "sleep 600"; };' >"$KR_DIR/etc/apt/apt.conf.d/99kestrune-real-host"
  kr_in_root 'rm -f /run/kestrune-agent/index-refresh'
  kr_in_root 'rc-service kestrune-agent restart' >/dev/null 2>&1 || kr_fail "restart with the slow apt"
  if kr_wait 90 "for p in /proc/[0-9]*; do tr '\\0' ' ' <\$p/cmdline | grep -q '^sleep 600' && exit 0; done; exit 1"; then
    output=$(kr_in_root 'rc-service kestrune-agent stop' 2>&1) || kr_fail "stop: $output"
    sleep 1
    [ -z "$(kr_agent_pids)" ] || kr_fail "the agent runs on after the stop"
    output=$(kr_processes '^(sleep 600|apt-get|/usr/lib/apt/)')
    [ -z "$output" ] || kr_fail "the agent's children run on after the stop: $(for p in $output; do tr '\0' ' ' <"/proc/$(kr_host_pid "$p")/cmdline"; echo; done)"
    kr_pass "rc-service stop ends the agent and the apt run it started"
  else
    kr_fail "the agent's report never ran apt-get update"
    kr_in_root 'rc-service kestrune-agent stop' >/dev/null 2>&1 || true
  fi
  rm -f "$KR_DIR/etc/apt/apt.conf.d/99kestrune-real-host"

  # A start that fails after start_pre leaves its error in the log the README names.
  cp "$KR_DIR/etc/kestrune/credentials.yml" "$KR_WORK/credentials.good"
  echo 'api_id: only' >"$KR_DIR/etc/kestrune/credentials.yml"
  kr_in_root 'rc-service kestrune-agent start' >/dev/null 2>&1 || true
  kr_wait 30 "grep -q 'api_id and api_key must be configured' $log" ||
    kr_fail "a failed start left no error in $log: $(tail -3 "$KR_DIR$log" 2>&1)"
  kr_in_root 'rc-service kestrune-agent stop' >/dev/null 2>&1 || true
  cp "$KR_WORK/credentials.good" "$KR_DIR/etc/kestrune/credentials.yml"
  kr_pass "a failed start leaves its error in $log"

  kr_in_root 'rc-service kestrune-agent start' >/dev/null 2>&1 || kr_fail "start after the failed start"
  kr_wait 60 "[ \$(grep -c 'WebSocket connected' /etc/kestrune/logs/kestrune-agent.log) -gt $(kr_connects) ]" || true
  kr_run_cases openrc
  if kr_cases_for openrc+systemd; then
    kr_apt install --no-install-recommends systemd >/dev/null 2>&1 || kr_fail "could not install systemd's commands"
    kr_run_cases openrc+systemd
  fi

  kr_upgrade amd64 kr_openrc_restarted
  kr_purge
  kr_devserver_stop
}

kr_root_debian12_openrc() { kr_openrc_root bookworm; }
kr_root_debian13_openrc() { kr_openrc_root trixie; }

# --- the RPM -----------------------------------------------------------------------------------

# kr_provider_rpm <name> <file list> <provides...>: an empty RPM that only provides, standing in
# for a RHEL 9 package in an otherwise empty RPM database.
kr_provider_rpm() {
  local name=$1 top=$KR_WORK/rpm-providers
  shift
  mkdir -p "$top"
  {
    printf 'Name: %s\nVersion: 9\nRelease: 1\nSummary: stand-in for %s\nLicense: none\nBuildArch: x86_64\nAutoReqProv: no\n' "$name" "$name"
    printf 'Provides: %s\n' "$@"
    printf '%%description\nProvides what %s provides on the RHEL 9 family.\n%%files\n' "$name"
  } >"$top/$name.recipe"
  rpmbuild -bb --quiet --define "_topdir $top" --define "_rpmdir $top" \
    --define "_build_name_fmt %%{NAME}.rpm" "$top/$name.recipe" >/dev/null
  echo "$top/$name.rpm"
}

# kr_glibc_provides <library>...: the Provides of those glibc libraries of the root as glibc
# 2.34 (the RHEL 9 family's) has them: the library and each symbol version up to GLIBC_2.34.
kr_glibc_provides() {
  local library soname
  for library in "$@"; do
    soname=$(basename "$library")
    echo "$soname()(64bit)"
    objdump -p "$KR_DIR$library" | awk '/^Version definitions:/ { on = 1; next } /^$/ { on = 0 } on && $4 ~ /^GLIBC_[0-9]/ { print $4 }' |
      sort -u | while read -r version; do
        if [ "$(printf '%s\n' "${version#GLIBC_}" 2.34 | sort -V | tail -1)" = 2.34 ]; then
          echo "$soname($version)(64bit)"
        fi
      done
  done
}

kr_root_debian12_rpm() {
  local tarball rpm_file output lib=/usr/lib/x86_64-linux-gnu
  tarball=$(kr_root_tarball bookworm amd64 rpm)
  kr_unpack "$tarball" "$KR_DIR"
  kr_chroot_start
  rpm_file=kestrune-agent-$KR_VERSION-1.x86_64.rpm
  kr_put "$KR_PACKAGES/$rpm_file" "/srv/pkg/$rpm_file"

  # glibc, and libcurl with the OpenSSL it links (every host with libcurl has it); /bin/sh runs
  # the scriptlets (bash on that family).
  local -a glibc_provides
  mapfile -t glibc_provides < <(kr_glibc_provides $lib/libc.so.6 $lib/libm.so.6 $lib/libpthread.so.0 $lib/libdl.so.2 \
    $lib/librt.so.1 $lib/ld-linux-x86-64.so.2; echo 'rtld(GNU_HASH)')
  local providers
  providers="$(kr_provider_rpm glibc "${glibc_provides[@]}")
$(kr_provider_rpm openssl-libs 'libssl.so.3()(64bit)' 'libssl.so.3(OPENSSL_3.0.0)(64bit)' 'libcrypto.so.3()(64bit)' 'libcrypto.so.3(OPENSSL_3.0.0)(64bit)')
$(kr_provider_rpm libcurl 'libcurl.so.4()(64bit)')
$(kr_provider_rpm bash /bin/sh)"
  local provider
  for provider in $providers; do kr_put "$provider" "/srv/pkg/providers/$(basename "$provider")"; done

  kr_in_root 'rpm --version' >/dev/null 2>&1 || kr_fail "the root has no rpm"
  # The scriptlets need a shell inside the RPM root, which holds nothing else: they are checked
  # by scripts/package-check.sh, and here only the requirements count.
  if output=$(kr_in_root "rpm --root /srv/rhel --initdb && rpm --root /srv/rhel -i --noscripts --nosignature \
      /srv/pkg/providers/*.rpm /srv/pkg/$rpm_file" 2>&1); then
    kr_in_root 'rpm --root /srv/rhel -q kestrune-agent' >/dev/null || kr_fail "rpm --root: the package is not installed"
    output=$(kr_in_root '/srv/rhel/usr/bin/kestrune-agent --help' 2>&1) || kr_fail "the RPM's executable does not run: $output"
    kr_pass "rpm --root installs the RPM; its requirements met by glibc 2.34 and libcurl alone"
  else
    kr_fail "rpm --root: $(grep -v '^$' <<<"$output")"
  fi
  # With its scriptlets, into the Debian root itself (whose libraries rpm does not know).
  if output=$(kr_in_root "rpm -i --nodeps --nosignature /srv/pkg/$rpm_file" 2>&1); then
    grep -q 'config set-api' <<<"$output" || kr_fail "rpm -i: no note on configuring the agent"
    local listed file
    listed=$(kr_in_root 'rpm -ql kestrune-agent')
    for file in $listed; do [ -e "$KR_DIR$file" ] || kr_fail "rpm listed $file, which is not there"; done
    kr_in_root 'kestrune-agent --help' >/dev/null 2>&1 || kr_fail "the RPM's executable does not run in the Debian root"
    echo 'kestrune_server: http://127.0.0.1:9' >"$KR_DIR/etc/kestrune/config.yml"
    output=$(kr_in_root 'rpm -e kestrune-agent' 2>&1) || kr_fail "rpm -e: $output"
    [ -f "$KR_DIR/etc/kestrune/config.yml" ] || kr_fail "rpm -e lost the configuration"
    [ ! -e "$KR_DIR/usr/bin/kestrune-agent" ] || kr_fail "rpm -e left the executable"
    kr_pass "rpm -i with its scriptlets, listing and erase"
  else
    kr_fail "rpm -i: $output"
  fi
  kr_note "requires beyond glibc: $(rpm -qpR "$KR_PACKAGES/$rpm_file" 2>/dev/null | grep -vE "^(rpmlib|libc.so|libm.so|ld-linux|rtld)" | sed "s/(64bit)//; s/(.*//" | sort -u | xargs)"
}
