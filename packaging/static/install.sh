#!/bin/sh
# Installs the static kestrune-agent of this folder, or removes it, on any Linux host with
# systemd or OpenRC (Alpine's included): a POSIX shell, cp, mkdir and rm are all it needs.
#   ./install.sh [install] [--prefix DIR]    executable, manual page and completions under DIR
#                                            (default /usr/local); the systemd unit in
#                                            /etc/systemd/system where systemd is installed, the
#                                            OpenRC script in /etc/init.d where OpenRC is
#   ./install.sh remove [--prefix DIR] [--purge]
#                                            stops and removes all of it; --purge also removes
#                                            /etc/kestrune (settings, credentials, logs)
# Neither starts the service: configure the agent first ("kestrune-agent config set-api").
set -eu

here=$(cd "$(dirname "$0")" && pwd)
action=install
prefix=/usr/local
purge=
while [ $# -gt 0 ]; do
	case $1 in
	install | remove) action=$1 ;;
	--prefix)
		[ $# -ge 2 ] || { echo "install.sh: --prefix needs a directory" >&2; exit 2; }
		prefix=$2
		shift
		;;
	--purge) purge=1 ;;
	*)
		echo "usage: $0 [install|remove] [--prefix DIR] [--purge]" >&2
		exit 2
		;;
	esac
	shift
done
case $prefix in
/*) ;;
*) echo "install.sh: --prefix must be an absolute path" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
	echo "install.sh: run as root" >&2
	exit 1
fi

agent=$prefix/bin/kestrune-agent
unit=/etc/systemd/system/kestrune-agent.service
openrc_script=/etc/init.d/kestrune-agent
# What install puts in place under the prefix, as this folder holds it.
files="bin/kestrune-agent share/man/man8/kestrune-agent.8.gz share/bash-completion/completions/kestrune-agent
share/zsh/site-functions/_kestrune-agent share/fish/vendor_completions.d/kestrune-agent.fish"

has() { command -v "$1" >/dev/null 2>&1; }
has_systemd() { has systemctl || [ -d /run/systemd/system ]; }
has_openrc() { has openrc-run || [ -x /sbin/openrc-run ]; }
systemd_running() { [ -d /run/systemd/system ]; }
openrc_running() { [ -e /run/openrc/softlevel ]; }

# put <source> <target> <mode>: the copy is written beside the target and renamed over it, so a
# running agent keeps its executable until the rename.
put() {
	mkdir -p "$(dirname "$2")"
	cp "$1" "$2.new.$$"
	chmod "$3" "$2.new.$$"
	mv -f "$2.new.$$" "$2"
}

# service_file <source> <target> <mode>: a service file naming this prefix's executable.
service_file() {
	mkdir -p "$(dirname "$2")"
	sed "s|/usr/local/bin/kestrune-agent|$agent|g" "$1" >"$2.new.$$"
	chmod "$3" "$2.new.$$"
	mv -f "$2.new.$$" "$2"
}

install_agent() {
	for file in $files; do
		mode=0644
		[ "$file" != bin/kestrune-agent ] || mode=0755
		put "$here/$file" "$prefix/$file" "$mode"
	done
	mkdir -p /etc/kestrune
	chmod 0755 /etc/kestrune
	inits=
	if has_systemd; then
		service_file "$here/lib/systemd/system/kestrune-agent.service" "$unit" 0644
		! systemd_running || systemctl daemon-reload
		inits="systemd"
	fi
	if has_openrc; then
		service_file "$here/etc/init.d/kestrune-agent" "$openrc_script" 0755
		inits="${inits:+$inits and }OpenRC"
	fi
	echo "kestrune-agent $("$agent" --version 2>/dev/null | head -n 1 || true) installed in $prefix/bin"
	[ -n "$inits" ] || echo "no systemd or OpenRC here: run \"$agent serve\" under your own supervisor"
	echo "Next: $agent config set-api <API_ID> <API_KEY> <SERVER_URL>"
	if systemd_running; then
		echo "then: systemctl enable --now kestrune-agent"
	elif openrc_running || has_openrc; then
		echo "then: rc-update add kestrune-agent default && rc-service kestrune-agent start"
	fi
}

remove_agent() {
	if [ -f "$unit" ] && systemd_running; then
		systemctl disable --now kestrune-agent >/dev/null 2>&1 || true
	fi
	if [ -f "$openrc_script" ] && openrc_running; then
		rc-service kestrune-agent stop >/dev/null 2>&1 || true
		rc-update del kestrune-agent default >/dev/null 2>&1 || true
	fi
	rm -f "$unit" "$openrc_script" /etc/runlevels/*/kestrune-agent
	! systemd_running || systemctl daemon-reload
	for file in $files; do rm -f "$prefix/$file"; done
	# What the agent itself leaves beside its executable: the self-update's backups.
	rm -f "$agent".backup.* "$agent.new" "$agent.lock"
	rm -f /etc/kestrune/kestrune-restart-helper.sh
	# The service's run-time state (the update lock, the start-up and rollback marks).
	rm -rf /run/kestrune-agent
	if [ -n "$purge" ]; then
		rm -rf /etc/kestrune /var/log/kestrune-agent.log /etc/conf.d/kestrune-agent
		echo "kestrune-agent removed, with its settings"
	else
		echo "kestrune-agent removed; its settings stay in /etc/kestrune (remove --purge removes them)"
	fi
}

case $action in
install) install_agent ;;
remove) remove_agent ;;
esac
