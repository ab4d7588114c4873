# The watch after a self-update as an administrator meets it, under each booted init: a stop or
# restart asked for while the new version is still starting is no failed start (no rollback,
# no refused version, the service left as asked); a purge during the watch leaves nothing of the
# agent; a build that ends at once is rolled back within 15 s with its exit status recorded;
# two broken versions one after the other are both refused later. Under OpenRC also: a stop
# prints nothing but OpenRC's own lines, and a reinstall after a removal starts the service.

KR_SLOW_APT=/etc/apt/apt.conf.d/99kestrune-real-host-slow
# The new version's first report waits on apt for as long as this hook is there: its start-up
# stays unfinished, which gives the administrator's step a window to fall in. The record of the
# last index refresh goes, or the report would skip apt's refresh inside its 5 minutes.
kr_slow_startup() {
  echo 'APT::Update::Pre-Invoke { "sleep 600"; };' >"$KR_DIR$KR_SLOW_APT"
  kr_in_root 'rm -f /run/kestrune-agent/index-refresh'
}
kr_fast_startup() { rm -f "$KR_DIR$KR_SLOW_APT"; }

kr_service() { if [ "$KR_INIT" = systemd ]; then kr_in_root "systemctl $1 kestrune-agent"; else kr_in_root "rc-service kestrune-agent $1"; fi; }
kr_service_running() {
  if [ "$KR_INIT" = systemd ]; then kr_in_root 'systemctl is-active --quiet kestrune-agent'; else kr_in_root 'rc-service kestrune-agent status' 2>&1 | grep -q started; fi
}

# kr_fresh_service: the service started anew, so that an update answered by the last case
# (within the minute in which orders merge into it) does not answer this case's order.
kr_fresh_service() {
  local lines
  lines=$(kr_log_lines)
  kr_service restart >/dev/null 2>&1 || kr_fail "restart before the case"
  kr_wait_new_log 120 'WebSocket connected' "$lines" || kr_fail "the agent did not connect again before the case"
  # The restarts of the cases one after the other count towards systemd's start limit, which
  # would refuse the update's own restart.
  [ "$KR_INIT" != systemd ] || kr_in_root 'systemctl reset-failed kestrune-agent' || true
}

# kr_watched_update <what>: an offered good build installed, the watch begun and the new
# version running but not done starting. Sets KR_NEXT and KR_LINES.
kr_watched_update() {
  kr_case_restart_setup || return 1
  kr_fresh_service
  KR_NEXT=$(kr_next_build)
  kr_offer /srv/devserver/kestrune-agent-next "$KR_NEXT"
  kr_slow_startup
  KR_LINES=$(kr_log_lines)
  kr_push '{"type":"update_agent"}'
  kr_wait_new_log 120 'Watching the start of the new version' "$KR_LINES" ||
    { kr_fail "$1: the watch did not begin: $(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"; kr_fast_startup; return 1; }
  # The update's own restart done (the OpenRC helper gone), the new build running.
  kr_wait 60 "! test -e /etc/kestrune/kestrune-restart-helper.sh" || kr_fail "$1: the restart helper stayed"
  local deadline=$((SECONDS + 60))
  until kr_agent_processes | grep -qx '[0-9]* /usr/bin/kestrune-agent' && cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent-next"; do
    [ "$SECONDS" -lt "$deadline" ] || { kr_fail "$1: the new version does not run"; kr_fast_startup; return 1; }
    sleep 0.5
  done
  if kr_wait_new_log 0 'Update confirmed' "$KR_LINES"; then kr_fail "$1: the start-up finished before the step"; kr_fast_startup; return 1; fi
}

# kr_watch_left_alone <what>: nothing rolled back or refused, the new build in place.
kr_watch_left_alone() {
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent-next" || kr_fail "$1: the new build is not in place"
  [ ! -e "$KR_DIR/etc/kestrune/.failed_update" ] || kr_fail "$1: recorded as failed: $(cat "$KR_DIR/etc/kestrune/.failed_update")"
  if kr_wait_new_log 0 'rolling back' "$KR_LINES"; then kr_fail "$1: rolled back"; fi
}

kr_case_watch_stop() {
  local started
  kr_watched_update "stop during the watch" || { kr_reinstall; return 0; }
  started=$SECONDS
  kr_service stop >/dev/null 2>&1 || kr_fail "stop during the watch: the stop failed"
  kr_wait_new_log 60 'The service was stopped during the update watch' "$KR_LINES" ||
    kr_fail "stop during the watch: the watcher did not take it for a stop: $(tail -4 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"
  kr_note "figure: stop to the watcher's end: $((SECONDS - started)) s"
  sleep 15
  kr_service_running && kr_fail "stop during the watch: the service runs again against the stop"
  kr_watch_left_alone "stop during the watch"
  kr_fast_startup
  kr_service start >/dev/null 2>&1 || true
  kr_reinstall
}

kr_case_watch_restart() {
  kr_watched_update "restart during the watch" || { kr_reinstall; return 0; }
  kr_fast_startup
  kr_service restart >/dev/null 2>&1 || kr_fail "restart during the watch: the restart failed"
  kr_wait_new_log 150 'Update confirmed: the new version finished its start-up' "$KR_LINES" ||
    kr_fail "restart during the watch: not confirmed: $(tail -4 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"
  kr_watch_left_alone "restart during the watch"
  kr_one_agent "$KR_NEXT" "restart during the watch"
  kr_reinstall
}

# kr_broken_offer <version> <what>: the build that ends at once as "serve" with status 3 offered
# (earlier refusals kept) and ordered; waits for its rollback and the restored version's report.
# Prints the seconds from the watch's start to the rollback.
kr_broken_offer() {
  local lines before watched took
  cp "$KR_BROKEN" "$KR_DIR/srv/devserver/kestrune-agent-broken"
  kr_in_root 'rm -f /etc/kestrune/.last_update_timestamp'
  kr_dev POST agent-update "{\"hasUpdate\": true, \"latestVersion\": \"$1\", \"file\": \"/srv/devserver/kestrune-agent-broken\", \"checksum\": \"digest\"}" >/dev/null
  lines=$(kr_log_lines)
  before=$(kr_reports)
  kr_push '{"type":"update_agent"}'
  kr_wait_new_log 120 'Watching the start of the new version' "$lines" || { kr_fail "$2: the watch did not begin"; return 1; }
  watched=$SECONDS
  kr_wait_new_log 120 'Update failed to start, rolling back' "$lines" || { kr_fail "$2: not rolled back"; return 1; }
  took=$((SECONDS - watched))
  kr_wait_report_of 150 "$KR_VERSION" "$before" >/dev/null || kr_fail "$2: the restored version did not report"
  echo "$took"
}

kr_case_rollback_at_once() {
  local took reason
  kr_case_restart_setup || return 0
  kr_fresh_service
  kr_in_root 'rm -f /etc/kestrune/.failed_update'
  took=$(kr_broken_offer 9.9.7-broken "a build that ends at once") || { kr_reinstall; return 0; }
  if [ "$took" -gt 15 ]; then
    kr_fail "a build that ends at once: rolled back only after $took s"
    [ "$KR_INIT" != systemd ] || kr_note "$(kr_in_root 'journalctl -n 40 --no-pager -u kestrune-agent -u kestrune-agent-update-watch' 2>&1)"
  fi
  reason=$(sed -n 's/^reason=//p' "$KR_DIR/etc/kestrune/.failed_update")
  grep -q 'exited with status 3' <<<"$reason" || kr_fail "a build that ends at once: the reason is not its exit status: $reason"
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed" || kr_fail "a build that ends at once: the backup is not in place"
  kr_one_agent "$KR_VERSION" "a build that ends at once"
  kr_note "figure: a build that ends at once, watch start to rollback: $took s; reason: $reason"
  kr_dev POST agent-update '{}' >/dev/null
  kr_reinstall
}

kr_case_two_broken() {
  local version again
  kr_case_restart_setup || return 0
  kr_fresh_service
  kr_in_root 'rm -f /etc/kestrune/.failed_update'
  kr_broken_offer 9.9.5-broken "first broken version" >/dev/null || { kr_reinstall; return 0; }
  kr_broken_offer 9.9.6-broken "second broken version" >/dev/null || { kr_reinstall; return 0; }
  for version in 9.9.5-broken 9.9.6-broken; do
    kr_in_root 'rm -f /etc/kestrune/.last_update_timestamp'
    kr_dev POST agent-update "{\"hasUpdate\": true, \"latestVersion\": \"$version\", \"file\": \"/srv/devserver/kestrune-agent-broken\", \"checksum\": \"digest\"}" >/dev/null
    again=$(kr_in_root 'kestrune-agent update-agent' 2>&1) && kr_fail "two broken versions: $version was installed again"
    grep -q "update refused: version $version was rolled back" <<<"$again" ||
      kr_fail "two broken versions: $version not refused: $(tail -2 <<<"$again")"
  done
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed" || kr_fail "two broken versions: the good build is not in place"
  kr_dev POST agent-update '{}' >/dev/null
  kr_reinstall
}

kr_case_quiet_stop() {
  local output
  output=$(kr_in_root 'rc-service kestrune-agent stop' 2>&1) || kr_fail "stop: $output"
  output=$(grep -v '^ \* ' <<<"$output" || true)
  [ -z "$output" ] || kr_fail "stop printed: $output"
  kr_in_root 'rc-service kestrune-agent start' >/dev/null 2>&1 || kr_fail "start after the stop"
  kr_wait 60 "rc-service kestrune-agent status | grep -q started" || kr_fail "the service did not start again"
}

kr_case_reinstall_after_remove() {
  local output connects deb
  deb=$(kr_deb 1 amd64)
  output=$(kr_apt remove kestrune-agent 2>&1) || kr_fail "remove: $output"
  connects=$(kr_connects)
  output=$(kr_apt install "$deb" 2>&1) || kr_fail "reinstall: $output"
  kr_wait 60 "rc-service kestrune-agent status | grep -q started" || kr_fail "reinstall after remove: the service is not started: $output"
  kr_wait 90 "[ \$(grep -c 'WebSocket connected' /etc/kestrune/logs/kestrune-agent.log) -gt $connects ]" ||
    kr_fail "reinstall after remove: the agent did not connect"
  cp -p "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed"
}

kr_case_purge_during_watch() {
  local output left deb
  kr_watched_update "purge during the watch" || { kr_reinstall; return 0; }
  output=$(kr_apt purge kestrune-agent 2>&1) || kr_fail "purge during the watch: $output"
  grep -qi 'warning' <<<"$output" && kr_fail "purge during the watch printed a warning: $(grep -i warning <<<"$output")"
  kr_fast_startup
  sleep 20
  left=$(kr_agent_files)
  [ -z "$left" ] || kr_fail "purge during the watch left: $(xargs <<<"$left")"
  left=$(kr_agent_pids)
  [ -z "$left" ] || kr_fail "an agent process runs on after the purge during the watch: $left"
  # The package back, configured and running, for what follows.
  deb=$(kr_deb 1 amd64)
  kr_apt install "$deb" >/dev/null 2>&1 || kr_fail "install after the purge"
  kr_in_root "kestrune-agent config set-api $KR_API_ID $KR_API_KEY $KR_SERVER" >/dev/null 2>&1 || kr_fail "config set-api after the purge"
  echo "update_signing_key: $KR_SIGNING_KEY" >>"$KR_DIR/etc/kestrune/config.yml"
  if [ "$KR_INIT" = systemd ]; then
    kr_in_root 'systemctl enable --now kestrune-agent' >/dev/null 2>&1 || kr_fail "enable after the purge"
  else
    kr_in_root 'rc-update add kestrune-agent default && rc-service kestrune-agent start' >/dev/null 2>&1 || kr_fail "start after the purge"
  fi
  kr_wait_log 120 'WebSocket connected' || kr_fail "the reinstalled agent did not connect"
  cp -p "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR/srv/devserver/kestrune-agent.installed"
}

kr_case watch-stop kr_case_watch_stop systemd openrc
kr_case watch-restart kr_case_watch_restart systemd openrc
kr_case rollback-at-once kr_case_rollback_at_once systemd openrc
kr_case two-broken kr_case_two_broken systemd openrc
kr_case quiet-stop kr_case_quiet_stop openrc
kr_case reinstall-after-remove kr_case_reinstall_after_remove openrc
kr_case purge-during-watch kr_case_purge_during_watch systemd openrc
