# The restart after an update and after a toggle under each booted init, also with the other
# init's commands installed: the new version runs as one process, whether the server ordered the
# update or an administrator ran update-agent; a build that ends at once under "serve" is rolled
# back by itself and the old version reports again. Figures: from the restart to the new
# version's first report, and from the failed start to the restored version's first report.

# kr_agent_processes: the agent service processes in the root, one "PID executable" line each
# (an old process whose file was replaced shows its executable as "... (deleted)").
kr_agent_processes() {
  kr_in_root 'for p in /proc/[0-9]*; do
      tr "\0" " " <"$p/cmdline" 2>/dev/null | grep -q "^[^ ]*kestrune-agent[^ ]* serve" || continue
      echo "${p#/proc/} $(readlink "$p/exe")"
    done'
}

# kr_log_lines: how many lines the agent's log has now.
kr_log_lines() { wc -l <"$KR_DIR/etc/kestrune/logs/kestrune-agent.log"; }

# kr_wait_new_log <seconds> <text> <lines before>: waits for a line with the text (fixed string)
# past the first <lines before> lines of the agent's log.
kr_wait_new_log() {
  kr_wait "$1" "tail -n +$(($3 + 1)) /etc/kestrune/logs/kestrune-agent.log | grep -qF -- '$2'"
}

# kr_reported_version <file>: the agent version a stored report carries.
kr_reported_version() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("agentVersion", ""))' "$1"
}

# kr_wait_report_of <seconds> <version> <after count>: waits for a report of that version beyond
# the first <after count> stored; prints the seconds it took.
kr_wait_report_of() {
  local deadline=$((SECONDS + $1)) started=$SECONDS file
  while [ "$SECONDS" -lt "$deadline" ]; do
    for file in $(ls -tr "$KR_DIR"/srv/devserver/reports/report-*.json 2>/dev/null | tail -n +$(($3 + 1))); do
      [ "$(kr_reported_version "$file")" = "$2" ] && { echo $((SECONDS - started)); return 0; }
    done
    sleep 0.5
  done
  return 1
}

# kr_one_agent <version> <what>: exactly one service process, running the installed file.
kr_one_agent() {
  local deadline=$((SECONDS + 60)) processes
  while :; do
    processes=$(kr_agent_processes)
    [ "$(wc -l <<<"$processes")" -eq 1 ] && grep -qx '[0-9]* /usr/bin/kestrune-agent' <<<"$processes" && break
    [ "$SECONDS" -lt "$deadline" ] || { kr_fail "$2: not one agent process on the installed file: $(xargs <<<"$processes")"; return 1; }
    sleep 0.5
  done
  kr_in_root "/usr/bin/kestrune-agent --help | grep -q 'Kestrune Agent v$1'" || kr_fail "$2: the installed file is not version $1"
}

# kr_offer <file in the root> <version>: the server's next offered build; earlier updates' guard
# is lifted so that the cases may follow each other.
kr_offer() {
  kr_in_root 'rm -f /etc/kestrune/.last_update_timestamp /etc/kestrune/.failed_update'
  kr_dev POST agent-update "{\"hasUpdate\": true, \"latestVersion\": \"$2\", \"file\": \"$1\", \"checksum\": \"digest\"}" >/dev/null
}

# kr_next_build: this build with another version text of the same length (nothing else in the
# executable moves), as /srv/devserver/kestrune-agent-next; prints that version.
kr_next_build() {
  local next=${KR_VERSION%.*}.$((${KR_VERSION##*.} + 1))
  [ ${#next} -eq ${#KR_VERSION} ] || next=${KR_VERSION%.*}.$((${KR_VERSION##*.} - 1))
  python3 -c 'import sys; data = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(data.replace(sys.argv[3].encode(), sys.argv[4].encode()))' \
    "$KR_DIR/srv/devserver/kestrune-agent.installed" "$KR_DIR/srv/devserver/kestrune-agent-next" "$KR_VERSION" "$next"
  chmod 0755 "$KR_DIR/srv/devserver/kestrune-agent-next"
  echo "$next"
}

# kr_reinstall: the packaged build back in place and running, for the next case.
kr_reinstall() {
  local lines
  kr_in_root 'rm -f /etc/kestrune/.last_update_timestamp /etc/kestrune/.failed_update'
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed" && return 0
  lines=$(kr_log_lines)
  kr_in_root 'cp /srv/devserver/kestrune-agent.installed /usr/bin/kestrune-agent.tmp && mv /usr/bin/kestrune-agent.tmp /usr/bin/kestrune-agent'
  # The cases restart the service faster than any administrator would: systemd's start limit
  # (5 starts in 10 s) is not what they test.
  if [ "$KR_INIT" = systemd ]; then
    kr_in_root 'systemctl reset-failed kestrune-agent; systemctl restart kestrune-agent'
  else
    kr_in_root 'rc-service kestrune-agent restart' >/dev/null
  fi
  kr_one_agent "$KR_VERSION" "reinstall"
  kr_wait_new_log 120 'WebSocket connected' "$lines" || kr_fail "reinstall: the agent did not connect again"
}

# kr_case_restart_setup: the packaged build running, configured with the server's signing key
# (its updates come over plain HTTP).
kr_case_restart_setup() {
  local lines
  [ -e "$KR_DIR/srv/devserver/kestrune-agent.installed" ] || cp -p "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed"
  [ -n "$KR_SIGNING_KEY" ] || { kr_fail "the development server cannot sign updates here"; return 1; }
  if ! grep -q '^update_signing_key:' "$KR_DIR/etc/kestrune/config.yml"; then
    echo "update_signing_key: $KR_SIGNING_KEY" >>"$KR_DIR/etc/kestrune/config.yml"
    lines=$(kr_log_lines)
    if [ "$KR_INIT" = systemd ]; then kr_in_root 'systemctl restart kestrune-agent'; else kr_in_root 'rc-service kestrune-agent restart' >/dev/null; fi
    kr_wait_new_log 120 'WebSocket connected' "$lines" || kr_fail "the agent did not connect again with the signing key"
  fi
  kr_reinstall
}

kr_case_ordered_update() {
  local next before took lines
  kr_case_restart_setup || return 0
  next=$(kr_next_build)
  kr_offer /srv/devserver/kestrune-agent-next "$next"
  before=$(kr_reports)
  lines=$(kr_log_lines)
  kr_push '{"type":"update_agent"}'
  took=$(kr_wait_report_of 150 "$next" "$before") || { kr_fail "ordered update: no report of $next"; kr_note "$(tail -8 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"; return 0; }
  kr_one_agent "$next" "ordered update"
  kr_wait_new_log 120 'Update confirmed: the new version finished its start-up' "$lines" ||
    kr_fail "ordered update: the watcher did not confirm it"
  kr_note "figure: ordered update to the new version's first report: ${took} s"
  kr_reinstall
}

kr_case_shell_update() {
  local next before took status=0
  kr_case_restart_setup || return 0
  next=$(kr_next_build)
  kr_offer /srv/devserver/kestrune-agent-next "$next"
  before=$(kr_reports)
  kr_in_root 'kestrune-agent update-agent' >"$KR_WORK/$KR_NAME.update-agent" 2>&1 || status=$?
  [ "$status" -eq 0 ] || kr_fail "update-agent from a shell ended with status $status: $(tail -3 "$KR_WORK/$KR_NAME.update-agent")"
  took=$(kr_wait_report_of 150 "$next" "$before") || { kr_fail "update-agent: no report of $next"; return 0; }
  kr_one_agent "$next" "update-agent"
  kr_note "figure: update-agent to the new version's first report: ${took} s"
  kr_reinstall
}

# The offered build is the root's own "true": an executable for this processor that passes the
# update's check ("check-version" ends with 0) and ends at once as the service, logging nothing.
kr_case_rollback() {
  local before took failed_at= lines
  kr_case_restart_setup || return 0
  cp "$KR_DIR/bin/true" "$KR_DIR/srv/devserver/kestrune-agent-broken"
  kr_offer /srv/devserver/kestrune-agent-broken 9.9.9-broken
  before=$(kr_reports)
  lines=$(kr_log_lines)
  local started=$SECONDS
  kr_push '{"type":"update_agent"}'
  kr_wait_new_log 150 'Update failed to start, rolling back' "$lines" ||
    { kr_fail "rollback: the failed start was not noticed"; kr_note "$(tail -8 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"; return 0; }
  failed_at=$((SECONDS - started))
  took=$(kr_wait_report_of 150 "$KR_VERSION" "$before") || { kr_fail "rollback: the old version did not report again"; return 0; }
  [ $((SECONDS - started)) -le 150 ] || kr_fail "rollback: the old version reported only after $((SECONDS - started)) s"
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed" || kr_fail "rollback: the backup is not in place"
  kr_one_agent "$KR_VERSION" "rollback"
  grep -q '^version=9.9.9-broken$' "$KR_DIR/etc/kestrune/.failed_update" || kr_fail "rollback: the failed version was not recorded"
  kr_wait_new_log 30 'An update did not start and was rolled back' "$lines" || kr_fail "rollback: the restored service did not log it"
  kr_note "rollback: $(grep -F 'Update failed to start, rolling back' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" | tail -1 | sed 's/.*reason=//')"
  kr_note "figure: update ordered to the failure noticed: ${failed_at} s; from then to the restored version's first report: ${took} s"
  # Offered again, it is refused.
  kr_in_root 'rm -f /etc/kestrune/.last_update_timestamp'
  local again
  again=$(kr_in_root 'kestrune-agent update-agent' 2>&1) && kr_fail "rollback: update-agent installed the failed version again"
  grep -q 'update refused: version 9.9.9-broken was rolled back' <<<"$again" ||
    kr_fail "rollback: the failed version was offered again and not refused: $(tail -2 <<<"$again")"
  kr_dev POST agent-update '{}' >/dev/null
  kr_reinstall
}

kr_case ordered-update kr_case_ordered_update systemd systemd+openrc openrc openrc+systemd
kr_case shell-update kr_case_shell_update systemd systemd+openrc openrc openrc+systemd
kr_case rollback kr_case_rollback systemd systemd+openrc openrc openrc+systemd
kr_case toggle-other-init kr_case_toggle systemd+openrc openrc+systemd
