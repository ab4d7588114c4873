# Who vouches for an update in the booted roots: over the root's plain-HTTP server an update
# without update_signing_key is refused before anything is downloaded, and one whose signature
# does not match the key is refused before anything runs; the installed executable and the
# running service stay as they were. (The signed update that is installed is the update case.)

# kr_update_refused <config line to set> <signature offered> <log text, without quotes> <what>
kr_update_refused() {
  local pid lines build=/srv/devserver/kestrune-agent-refused
  cp "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/root/kestrune-agent.before"
  cp "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR$build"
  sed -i '/^update_signing_key:/d' "$KR_DIR/etc/kestrune/config.yml"
  [ -z "$1" ] || echo "$1" >>"$KR_DIR/etc/kestrune/config.yml"
  # The five-minute guard of an earlier update would answer first.
  rm -f "$KR_DIR/etc/kestrune/.last_update_timestamp"
  pid=$(kr_service_pid)
  lines=$(wc -l <"$KR_DIR/etc/kestrune/logs/kestrune-agent.log")
  kr_dev POST reset >/dev/null
  kr_dev POST agent-update "{\"hasUpdate\": true, \"latestVersion\": \"9.9.9\", \"file\": \"$build\", \"checksum\": \"digest\", \"signature\": \"$2\"}" >/dev/null
  kr_push '{"type":"update_agent"}'
  kr_wait 60 "tail -n +$((lines + 1)) /etc/kestrune/logs/kestrune-agent.log | grep -qF -- '$3'" ||
    { kr_fail "$4: not refused with '$3': $(tail -3 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"; return 0; }
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/root/kestrune-agent.before" || kr_fail "$4: the executable changed"
  [ ! -e "$KR_DIR/usr/bin/kestrune-agent.new" ] || kr_fail "$4: a .new file was left"
  [ "$(kr_service_pid)" = "$pid" ] || kr_fail "$4: the service was restarted"
  kr_note "$4: refused"
}

kr_case_update_auth() {
  local saved
  saved=$(grep '^update_signing_key:' "$KR_DIR/etc/kestrune/config.yml" || true)
  kr_update_refused "" none "update refused: the server URL is not https://" "unsigned over http"
  if [ -n "${KR_SIGNING_KEY:-}" ]; then
    kr_update_refused "update_signing_key: $KR_SIGNING_KEY" bad \
      "signature: the signature does not match the update signing key" "bad signature"
  else
    kr_note "bad signature: not tried, the development server cannot sign here"
  fi
  sed -i '/^update_signing_key:/d' "$KR_DIR/etc/kestrune/config.yml"
  [ -z "$saved" ] || echo "$saved" >>"$KR_DIR/etc/kestrune/config.yml"
  kr_dev POST agent-update '{}' >/dev/null
  rm -f "$KR_DIR/root/kestrune-agent.before" "$KR_DIR/srv/devserver/kestrune-agent-refused"
}

kr_case update-auth kr_case_update_auth systemd openrc
