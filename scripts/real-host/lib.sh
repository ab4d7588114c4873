# Helpers of scripts/real-host.sh: Debian roots made with mmdebstrap and cached as tarballs,
# sessions that run commands inside a root (chrooted, or booted under systemd-nspawn), the
# development server inside a root, waits, and the pass/fail record. Sourced, not run.

KR_CACHE=${KESTRUNE_ROOTS_CACHE:-/var/cache/kestrune-roots}
KR_MIRROR=${KESTRUNE_MIRROR:-http://deb.debian.org/debian}
KR_SECURITY=${KESTRUNE_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
# The PATH of every command run inside a root.
KR_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# --- results -----------------------------------------------------------------------------------
# One line per check; each root adds its own summary line to KR_SUMMARY.
kr_failures=0
KR_SUMMARY=()
kr_fail() { echo "FAIL [$KR_NAME]: $*" >&2; kr_failures=$((kr_failures + 1)); KR_ROOT_FAILURES=$((KR_ROOT_FAILURES + 1)); }
# kr_pass <what>: "ok" unless a check of this root failed since the last kr_pass.
kr_pass() {
  [ "$KR_ROOT_FAILURES" -eq "$KR_ROOT_PASSED" ] && echo "ok [$KR_NAME]: $*"
  KR_ROOT_PASSED=$KR_ROOT_FAILURES
}
kr_note() { echo "   [$KR_NAME] $*"; }
kr_die() { echo "real-host [$KR_NAME]: $*" >&2; exit 1; }

# --- roots -------------------------------------------------------------------------------------
# kr_sources <suite>: the mirror lines of one Debian release.
kr_sources() {
  printf '%s\n' "deb $KR_MIRROR $1 main" "deb $KR_MIRROR $1-updates main" "deb $KR_SECURITY $1-security main"
}

# kr_root_tarball <suite> <architecture> <packages, comma-separated>: the path of a cached
# tarball of that root, made with mmdebstrap when missing (apt's lists kept, so the packages'
# dependencies install from the mirror). The name carries a digest of the arguments: another
# package list makes another root. KR_REFRESH=1 makes them anew.
kr_root_tarball() {
  local suite=$1 arch=$2 include=$3 key tarball
  key=$(printf '%s|%s|%s' "$suite" "$arch" "$include" | sha256sum | cut -c1-12)
  tarball=$KR_CACHE/debian-$suite-$arch-$key.tar
  if [ "${KR_REFRESH:-0}" = 1 ] || [ ! -s "$tarball" ]; then
    mkdir -p "$KR_CACHE"
    local started=$SECONDS
    local -a make=(mmdebstrap --quiet --mode=root --format=tar --variant=apt --architectures="$arch" --include="$include"
      --skip=cleanup/apt/lists "$suite" "$tarball.part")
    local line
    while read -r line; do make+=("$line"); done < <(kr_sources "$suite")
    if [ "$arch" = amd64 ]; then
      "${make[@]}" >&2 || kr_die "mmdebstrap $suite $arch failed"
    else
      kr_foreign "${make[@]}" >&2 || kr_die "mmdebstrap $suite $arch failed"
    fi
    mv "$tarball.part" "$tarball"
    kr_note "made $tarball in $((SECONDS - started)) s" >&2
  fi
  echo "$tarball"
}

# kr_unpack <tarball> <directory>: a fresh copy of a cached root.
kr_unpack() {
  rm -rf "$2"
  mkdir -p "$2"
  tar -C "$2" -xf "$1"
  cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# --- foreign architectures ---------------------------------------------------------------------
# kr_foreign <command...>: runs it in a user namespace of its own (every ID mapped to itself, so
# it is still root) with a binfmt_misc instance of its own in which qemu-user-static runs 32- and
# 64-bit Arm executables. The host's own binfmt registrations stay untouched. The kernel must
# have binfmt_misc instances per user namespace (Linux 6.7 and later).
kr_foreign() {
  local fifo pid status=0
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/kestrune-real-host.XXXXXX")
  mkfifo "$fifo"
  # The child waits until the ID maps are written, then sets up its namespaces' file systems.
  unshare --user --mount --pid --fork --kill-child --propagation private -- sh -c '
    read -r go <"$1"
    mount -t proc proc /proc &&
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 1
    for conf in /usr/lib/binfmt.d/qemu-arm.conf /usr/lib/binfmt.d/qemu-aarch64.conf; do
      printf "%s" "$(cat "$conf")" >/proc/sys/fs/binfmt_misc/register || exit 1
    done
    shift
    exec "$@"' sh "$fifo" "$@" &
  pid=$!
  while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
  echo '0 0 4294967295' >"/proc/$pid/uid_map"
  echo '0 0 4294967295' >"/proc/$pid/gid_map"
  echo go >"$fifo"
  rm -f "$fifo"
  wait "$pid" || status=$?
  return "$status"
}

# --- sessions ----------------------------------------------------------------------------------
# A session is a process whose namespaces commands enter to run inside the root:
#   chrooted: a holder in mount and PID namespaces of its own (foreign: also a user namespace
#             with the emulator), with the root's /proc, /dev and /sys mounted; the host's
#             network, so apt reaches the mirror and the development server is on loopback.
#   booted:   systemd-nspawn -b with the root's own init as PID 1, on the host's network too
#             (each root's server listens on a port of its own choosing).
# KR_DIR is the root's directory, KR_HOLDER the host PID whose namespaces are entered, KR_SESSION
# "chroot" or "booted", KR_FOREIGN yes or no.

# kr_chroot_start: starts the chrooted session of KR_DIR.
kr_chroot_start() {
  local setup='mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && mount --rbind /sys "$1/sys" &&
    mount -t tmpfs -o mode=0755 tmpfs "$1/run" && exec sleep infinity'
  local launcher
  if [ "$KR_FOREIGN" = yes ]; then
    kr_foreign sh -c "$setup" sh "$KR_DIR" 2>>"$KR_WORK/$KR_NAME.session" &
  else
    unshare --mount --pid --fork --kill-child --propagation private -- sh -c "mount -t proc proc /proc && $setup" sh "$KR_DIR" \
      2>>"$KR_WORK/$KR_NAME.session" &
  fi
  launcher=$!
  KR_LAUNCHER=$launcher
  KR_SESSION=chroot
  # The holder is the process that ends in "sleep infinity", in a PID namespace of its own.
  local tries
  for tries in $(seq 200); do
    KR_HOLDER=$(kr_find_holder "$launcher" sleep) && break
    sleep 0.05
  done
  [ -n "$KR_HOLDER" ] || kr_die "the chroot session did not start"
}

# kr_find_holder <launcher PID> <command name>: the launcher's descendant of that name that runs
# in another PID namespace than this shell.
kr_find_holder() {
  local pid children ours
  ours=$(readlink /proc/self/ns/pid)
  for pid in $(kr_descendants "$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] || continue
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" != "$ours" ] || continue
    echo "$pid"
    return 0
  done
  return 1
}

# kr_descendants <PID>: every descendant, parents before children.
kr_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    kr_descendants "$child"
  done
}

# kr_boot <init>: boots KR_DIR under systemd-nspawn and waits until its init is up.
# <init> is systemd or openrc (sysvinit as PID 1). The console goes to $KR_WORK/<name>.console.
kr_boot() {
  local init=$1 console=$KR_WORK/$KR_NAME.console
  local -a nspawn=(systemd-nspawn --quiet -D "$KR_DIR" --boot --register=no --keep-unit
    --machine="kr-$KR_NAME" --resolv-conf=copy-host)
  KR_INIT=$init
  "${nspawn[@]}" >"$console" 2>&1 </dev/null &
  KR_LAUNCHER=$!
  KR_SESSION=booted
  KR_HOLDER=
  local tries
  for tries in $(seq 300); do
    KR_HOLDER=$(kr_find_holder "$KR_LAUNCHER" "$([ "$init" = systemd ] && echo systemd || echo init)") && break
    kill -0 "$KR_LAUNCHER" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$KR_HOLDER" ] || { cat "$console" >&2; kr_die "systemd-nspawn did not boot $KR_DIR"; }
  case $init in
    systemd)
      local state
      kr_wait 60 'test -S /run/systemd/private' || kr_die "systemd did not come up: $(tail -20 "$console")"
      state=$(kr_in_root 'timeout 120 systemctl is-system-running --wait' 2>&1) || true
      [ "$state" = running ] || kr_note "boot ended in state '$state': $(kr_in_root 'systemctl --failed --no-legend' 2>&1 | xargs)"
      ;;
    openrc)
      kr_wait 120 'test "$(cat /run/openrc/softlevel 2>/dev/null)" = default && ! rc-status --servicelist 2>/dev/null | grep -q starting' ||
        kr_die "OpenRC did not reach its default runlevel: $(tail -20 "$console")"
      ;;
  esac
  kr_note "booted ($init) in $KR_DIR"
}

# kr_stop: ends the session: a booted root is shut down by its init (killed after 30 s), a
# chrooted one by ending its holder, which takes its whole PID namespace with it.
kr_stop() {
  [ -n "${KR_LAUNCHER:-}" ] || return 0
  # systemd shuts down when systemd-nspawn asks; sysvinit has no such signal, and the root is
  # thrown away, so its PID namespace is simply ended.
  if [ "$KR_SESSION" = booted ] && [ "$KR_INIT" = systemd ]; then
    kill -TERM "$KR_LAUNCHER" 2>/dev/null || true
    local tries
    for tries in $(seq 300); do kill -0 "$KR_LAUNCHER" 2>/dev/null || break; sleep 0.1; done
  fi
  if kill -0 "$KR_LAUNCHER" 2>/dev/null; then
    [ -n "${KR_HOLDER:-}" ] && kill -KILL "$KR_HOLDER" 2>/dev/null || true
    kill -TERM "$KR_LAUNCHER" 2>/dev/null || true
  fi
  wait "$KR_LAUNCHER" 2>/dev/null || true
  KR_LAUNCHER= KR_HOLDER=
}

# kr_in_root <shell command>: runs it with sh inside the root of the session, in a clean
# environment; its status is the command's.
kr_in_root() {
  local -a enter=(nsenter --target "$KR_HOLDER" --all)
  if [ "$KR_SESSION" = booted ]; then
    enter+=(--root --wd)
  else
    enter+=(chroot "$KR_DIR")
  fi
  "${enter[@]}" /usr/bin/env -i PATH="$KR_PATH" HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    /bin/sh -c "cd / && $1"
}

# kr_wait <seconds> <shell command>: runs it inside the root every half second until it
# succeeds (status 0) or the time is up (status 1).
kr_wait() {
  local deadline=$((SECONDS + $1))
  while :; do
    kr_in_root "$2" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# kr_wait_log <seconds> <text> [file in the root]: waits until the file (default: the agent's
# log) holds a line with the text (fixed string).
kr_wait_log() {
  local file=${3:-/etc/kestrune/logs/kestrune-agent.log}
  kr_wait "$1" "grep -qF -- '$2' '$file'"
}

# kr_apt <arguments>: apt-get inside the root, quietly, without questions.
kr_apt() {
  kr_in_root "apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Color=0 $*"
}

# kr_put <host file> <path in the root> [mode]: copies a file into the root.
kr_put() {
  install -D -m "${3:-0644}" "$1" "$KR_DIR$2"
}

# --- the development server inside the root ----------------------------------------------------
# kr_devserver_start [devserver options]: starts tools/devserver/devserver.py with the root's
# own Python, listening on a free loopback port. Sets KR_SERVER (its URL), KR_API_ID, KR_API_KEY;
# the reports it stores go to /srv/devserver/reports in the root. Where the root has openssl the
# server signs the builds it offers with a key of its own; KR_SIGNING_KEY is then the public
# key's value for update_signing_key (empty otherwise).
kr_devserver_start() {
  local dev=$KR_DIR/srv/devserver signing=()
  rm -rf "$dev"
  mkdir -p "$dev/reports"
  cp tools/devserver/devserver.py "$dev/"
  KR_SIGNING_KEY=
  if [ -x "$KR_DIR/usr/bin/openssl" ] && grep -q -- '--signing-key' "$dev/devserver.py"; then
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$dev/signing.pem" 2>/dev/null)
    KR_SIGNING_KEY=$(openssl pkey -in "$dev/signing.pem" -pubout | sed -n 2p)
    signing=(--signing-key /srv/devserver/signing.pem)
  fi
  KR_API_ID="kestrune_$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  KR_API_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  # The key reaches the server through a file only root reads, never a command line.
  (umask 077 && echo "$KR_API_KEY" >"$dev/key")
  kr_in_root "cd /srv/devserver && KESTRUNE_DEV_API_KEY=\$(cat key) setsid python3 devserver.py --port 0 \
    --port-file /srv/devserver/port --api-id $KR_API_ID --store-dir /srv/devserver/reports --quiet ${signing[*]} $* \
    >/srv/devserver/log 2>&1 </dev/null & echo \$! >/srv/devserver/pid"
  local tries
  for tries in $(seq 100); do [ -s "$dev/port" ] && break; sleep 0.1; done
  [ -s "$dev/port" ] || kr_die "the development server did not start: $(cat "$dev/log")"
  KR_SERVER="http://127.0.0.1:$(cat "$dev/port")"
}

kr_devserver_stop() {
  [ -s "$KR_DIR/srv/devserver/pid" ] && kr_in_root 'kill "$(cat /srv/devserver/pid)"' 2>/dev/null || true
  rm -f "$KR_DIR/srv/devserver/pid" "$KR_DIR/srv/devserver/port"
}

# kr_dev <method> <path> [JSON body]: a request to the server's test hooks (under /_dev/).
kr_dev() {
  curl -sS --max-time 30 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$KR_SERVER/_dev/$2"
}

# kr_reports: how many host reports the server has stored.
kr_reports() {
  find "$KR_DIR/srv/devserver/reports" -name 'report-*.json' | wc -l
}

# kr_wait_reports <seconds> <count>: waits until the server has stored at least that many.
kr_wait_reports() {
  local deadline=$((SECONDS + $1))
  until [ "$(kr_reports)" -ge "$2" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# --- cases -------------------------------------------------------------------------------------
# Case sets add checks to the booted roots without touching the roots' own code. A file in
# scripts/real-host/cases/ defines a function and registers it for the stages it runs in:
#   kr_case <name> <function> <stage>...
# Stages: "systemd" (booted Debian with systemd as PID 1), "systemd+openrc" (the same with
# OpenRC's commands on the search path), "openrc" (sysvinit with OpenRC as PID 1),
# "openrc+systemd" (the same with systemd's commands installed). A case starts with the agent's
# package installed and configured against the root's development server (KR_SERVER, KR_API_ID,
# KR_API_KEY) and the service running; it leaves the service running for the next case.
# The case function uses the kr_ helpers above and reports through kr_fail and kr_pass.
KR_CASES=()
kr_case() {
  local name=$1 function=$2 stage
  shift 2
  for stage in "$@"; do KR_CASES+=("$stage|$name|$function"); done
}

# kr_cases_for <stage>: whether any selected case runs in that stage.
kr_cases_for() {
  local entry
  for entry in "${KR_CASES[@]}"; do
    [ "${entry%%|*}" = "$1" ] && kr_selected "$(cut -d'|' -f2 <<<"$entry")" && return 0
  done
  return 1
}

# kr_selected <case name>: whether --case selected it (a shell pattern; default all).
kr_selected() {
  # shellcheck disable=SC2053
  [[ $1 == ${KR_CASE_PATTERN:-*} ]]
}

# kr_run_cases <stage>: runs the selected cases of that stage, in the order registered.
kr_run_cases() {
  local entry stage name function started
  for entry in "${KR_CASES[@]}"; do
    IFS='|' read -r stage name function <<<"$entry"
    [ "$stage" = "$1" ] && kr_selected "$name" || continue
    started=$SECONDS
    echo "-- [$KR_NAME] case $name ($stage)"
    "$function" || kr_fail "case $name ended with status $?"
    kr_pass "case $name ($stage, $((SECONDS - started)) s)"
  done
}
