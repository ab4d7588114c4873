# What the service does under its unit's restrictions (system call filter, capability bounding
# set) in the booted systemd roots: a whole report with apt, an integration toggle and a
# self-update, each ordered over the control channel as the server orders them.

# kr_push <JSON text>: one control message to every open WebSocket connection of the server.
kr_push() {
  kr_dev POST ws/push "{\"text\": \"$(sed 's/["\\]/\\&/g' <<<"$1")\"}" >/dev/null
}

# kr_newest_report: the newest stored report's file on the host.
kr_newest_report() {
  ls -t "$KR_DIR"/srv/devserver/reports/report-*.json | head -1
}

kr_case_report_now() {
  local before report counts lines
  before=$(kr_reports)
  lines=$(wc -l <"$KR_DIR/etc/kestrune/logs/kestrune-agent.log")
  kr_push '{"type":"report_now"}'
  kr_wait_reports 180 $((before + 1)) || { kr_fail "no report after report_now"; return; }
  report=$(kr_newest_report)
  counts=$(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
print(len(r["packages"] or []), len(r["repositories"] or []))' "$report")
  read -r packages repositories <<<"$counts"
  [ "$packages" -gt 50 ] || kr_fail "the service's report lists $packages packages"
  [ "$repositories" -gt 0 ] || kr_fail "the service's report lists no repositories"
  # A call the filter refuses or a capability the unit lacks shows as EPERM or EACCES.
  report=$(tail -n +$((lines + 1)) "$KR_DIR/etc/kestrune/logs/kestrune-agent.log" | grep -iE 'not permitted|permission denied' || true)
  [ -z "$report" ] || kr_fail "the report met refusals: $report"
  kr_note "report_now: $packages packages, $repositories repositories"
}

# kr_restart_wait <old PID> <connections before> <what>: a new agent process of the service
# that connected again, and under OpenRC a service that OpenRC counts as started.
kr_restart_wait() {
  kr_wait_new_agent "$@" || return 1
  if [ "$KR_INIT" = openrc ]; then
    kr_in_root 'rc-service kestrune-agent status' 2>&1 | grep -q started || kr_fail "$3: OpenRC does not count the service started"
  fi
}

# Under OpenRC the agent hands the restart to a helper of its own, which runs rc-service from
# within the agent's session: the stop must not end the helper with the rest of that session.
kr_case_toggle() {
  local pid connects state
  pid=$(kr_service_pid)
  connects=$(grep -c 'WebSocket connected' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")
  state=$(grep -A3 '^integrations:' "$KR_DIR/etc/kestrune/config.yml" | grep -q 'docker: true' && echo false || echo true)
  kr_push "{\"type\":\"integration_toggle\",\"integration\":\"docker\",\"enabled\":$state}"
  kr_wait 30 "grep -A3 '^integrations:' /etc/kestrune/config.yml | grep -q 'docker: $state'" ||
    kr_fail "the toggle did not save docker: $state"
  kr_restart_wait "$pid" "$connects" "toggle" || return 0
}

# The update offers this very build with another version text (same length, so nothing else in
# the executable moves), signed, over the root's plain-HTTP server.
kr_case_update() {
  local pid connects next build=/srv/devserver/kestrune-agent-next
  [ -n "$KR_SIGNING_KEY" ] || { kr_fail "the development server cannot sign updates here"; return 0; }
  if ! grep -q '^update_signing_key:' "$KR_DIR/etc/kestrune/config.yml"; then
    echo "update_signing_key: $KR_SIGNING_KEY" >>"$KR_DIR/etc/kestrune/config.yml"
    pid=$(kr_service_pid)
    connects=$(grep -c 'WebSocket connected' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")
    kr_in_root 'systemctl restart kestrune-agent'
    kr_restart_wait "$pid" "$connects" "restart with the signing key" || return 0
  fi
  next=${KR_VERSION%.*}.$((${KR_VERSION##*.} + 1))
  [ ${#next} -eq ${#KR_VERSION} ] || next=${KR_VERSION%.*}.$((${KR_VERSION##*.} - 1))
  python3 -c 'import sys; data = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(data.replace(sys.argv[3].encode(), sys.argv[4].encode()))' \
    "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR$build" "$KR_VERSION" "$next"
  chmod 0755 "$KR_DIR$build"
  pid=$(kr_service_pid)
  connects=$(grep -c 'WebSocket connected' "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")
  kr_dev POST agent-update "{\"hasUpdate\": true, \"latestVersion\": \"$next\", \"file\": \"$build\", \"checksum\": \"digest\"}" >/dev/null
  kr_push '{"type":"update_agent"}'
  kr_restart_wait "$pid" "$connects" "update" || { kr_note "$(tail -5 "$KR_DIR/etc/kestrune/logs/kestrune-agent.log")"; return 0; }
  cmp -s "$KR_DIR/usr/bin/kestrune-agent" "$KR_DIR$build" || kr_fail "the update did not replace the executable"
  kr_wait 30 "readlink /proc/\$(systemctl show -p MainPID --value kestrune-agent)/exe | grep -qx /usr/bin/kestrune-agent" ||
    kr_fail "the service does not run the replaced executable"
  kr_dev POST agent-update '{}' >/dev/null
}

kr_case report-now kr_case_report_now systemd openrc systemd+openrc openrc+systemd
kr_case toggle kr_case_toggle systemd openrc
kr_case update kr_case_update systemd
