# shellcheck shell=bash
# Helpers for running a static executable in a root that holds no C library: busybox-static, an
# os-release, a CA bundle at a given path and, for Alpine, an apk that prints recorded output
# (the fixtures). Used by scripts/static.sh and scripts/real-host.sh. Sourced, not run.

# ks_fixtures: the real-world fixture folder (KESTRUNE_FIXTURES_DIR, default ../shared/fixtures).
ks_fixtures() { echo "${KESTRUNE_FIXTURES_DIR:-$(pwd)/../shared/fixtures}"; }

# ks_minimal_root <dir> <os-release file> <CA bundle> <bundle's path in the root> [apk|dnf]:
# busybox and its applets, the os-release, the bundle, /etc/hosts; with "apk" also Alpine's
# repository list and an apk, with "dnf" a Rocky repository file and a dnf, whose "list
# --installed" prints recorded output (the other queries have nothing to say).
ks_minimal_root() {
  local dir=$1 os_release=$2 bundle=$3 bundle_path=$4 tool=${5:-} fixtures applet
  fixtures=$(ks_fixtures)
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,run,tmp,root,var/log,usr/share/kestrune-test}
  chmod 1777 "$dir/tmp"
  cp /bin/busybox "$dir/bin/busybox"
  # Each applet where busybox's own installation puts it (env in /usr/bin, and so on).
  for applet in $("$dir/bin/busybox" --list-full); do
    [ -e "$dir/$applet" ] || ln -s /bin/busybox "$dir/$applet"
  done
  cp "$os_release" "$dir/etc/os-release"
  mkdir -p "$dir$(dirname "$bundle_path")"
  cp "$bundle" "$dir$bundle_path"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$dir/etc/hosts"
  echo ks-minimal >"$dir/etc/hostname"
  case $tool in
    apk)
      mkdir -p "$dir/etc/apk"
      cp "$fixtures/apk-repositories/alpine-3.20.3" "$dir/etc/apk/repositories"
      cp "$fixtures/tool-output/apk/list-installed/inspec-apk-info" "$dir/usr/share/kestrune-test/list-installed"
      ;;
    dnf)
      mkdir -p "$dir/etc/yum.repos.d"
      cp "$fixtures/yum-repos/rocky-9.2-lts-rocky.repo" "$dir/etc/yum.repos.d/rocky.repo"
      cp "$fixtures/tool-output/yum/list-installed/inspec-yum-list-installed-curl-centos7" \
        "$dir/usr/share/kestrune-test/list-installed"
      ;;
  esac
  if [ -n "$tool" ]; then
    cat >"$dir/usr/bin/$tool" <<'TOOL'
#!/bin/sh
# Recorded output: "list --installed" as a real host printed it; the index refresh, the update
# and advisory listings have nothing to say.
case "$*" in
  "list --installed") cat /usr/share/kestrune-test/list-installed ;;
  *) exit 0 ;;
esac
TOOL
    chmod 755 "$dir/usr/bin/$tool"
  fi
}

# ks_put_agent <dir> <executable> <emulator (empty: none)> [emulator options...]: the executable
# as /usr/bin/kestrune-agent; a foreign one is run through a static qemu copied into the root
# (the agent's children, busybox and apk, are the host's own processor).
ks_put_agent() {
  local dir=$1 agent=$2 emulator=${3:-}
  shift 3 || shift $#
  cp "$agent" "$dir/usr/bin/kestrune-agent"
  chmod 755 "$dir/usr/bin/kestrune-agent"
  KS_RUN=(/usr/bin/kestrune-agent)
  if [ -n "$emulator" ]; then
    cp "$(command -v "$emulator-static")" "$dir/usr/bin/$emulator-static"
    KS_RUN=("/usr/bin/$emulator-static" "$@" /usr/bin/kestrune-agent)
  fi
}

# ks_in_root <dir> <agent arguments...>: the agent (as ks_put_agent set it) in the root, in a
# mount namespace of its own with /proc, /sys and /dev, and an environment holding only PATH,
# so no SSL_CERT_FILE of the caller's helps it find its certificates.
ks_in_root() {
  local dir=$1
  shift
  unshare --mount --propagation private /bin/sh -c '
    dir=$1; shift
    mount -t proc proc "$dir/proc" && mount --rbind /sys "$dir/sys" && mount --rbind /dev "$dir/dev" &&
      exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"' sh "$dir" "${KS_RUN[@]}" "$@"
}

# ks_devserver_start <work dir> [devserver options]: the development server on the host's
# loopback over HTTPS, with a certificate of its own for 127.0.0.1 (KS_CA is the file to trust).
# Sets KS_SERVER, KS_API_ID, KS_API_KEY, KS_SERVER_PID; reports go to <work dir>/reports.
ks_devserver_start() {
  local work=$1
  shift
  mkdir -p "$work/reports"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
    -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
  KS_CA=$work/server.pem
  KS_API_ID="kestrune_$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  KS_API_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  rm -f "$work/port"
  KESTRUNE_DEV_API_KEY="$KS_API_KEY" python3 tools/devserver/devserver.py --port 0 --port-file "$work/port" \
    --api-id "$KS_API_ID" --store-dir "$work/reports" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
    --quiet "$@" >"$work/devserver.log" 2>&1 </dev/null &
  KS_SERVER_PID=$!
  local tries
  for tries in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || { echo "the development server did not start: $(cat "$work/devserver.log")" >&2; return 1; }
  KS_SERVER="https://127.0.0.1:$(cat "$work/port")"
}

ks_devserver_stop() {
  [ -z "${KS_SERVER_PID:-}" ] || kill "$KS_SERVER_PID" 2>/dev/null || true
  [ -z "${KS_SERVER_PID:-}" ] || wait "$KS_SERVER_PID" 2>/dev/null || true
  KS_SERVER_PID=
}

# ks_configure <dir>: the agent's configuration and credentials in the root, for KS_SERVER.
ks_configure() {
  mkdir -p "$1/etc/kestrune"
  printf 'kestrune_server: %s\n' "$KS_SERVER" >"$1/etc/kestrune/config.yml"
  (umask 077 && printf 'api_id: %s\napi_key: %s\n' "$KS_API_ID" "$KS_API_KEY" >"$1/etc/kestrune/credentials.yml")
}

# ks_newest_report <work dir>: the numbers of packages and repositories of the newest stored
# report, then its OS and architecture.
ks_newest_report() {
  python3 - "$1/reports" <<'PY'
import glob, json, os, sys
files = sorted(glob.glob(sys.argv[1] + "/report-*.json"), key=os.path.getmtime)
if not files:
    sys.exit("no report stored")
r = json.load(open(files[-1]))
print(len(r.get("packages") or []), len(r.get("repositories") or []), "%s %s, %s" % (
    r.get("osType", ""), r.get("osVersion", ""), r.get("architecture", "")))
PY
}
