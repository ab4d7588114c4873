#!/usr/bin/env bash
# The manual page formats without a warning and describes every command and flag that the
# executable's help lists, so a command added to the tree without its entry fails here.
# Usage: manpage-test.sh <kestrune-agent executable> <kestrune-agent.8>
set -euo pipefail
agent=$1 page=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Lintian's check: groff warnings go to standard error.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports: $warnings"

text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --nh --nj -l "$page" 2>/dev/null | col -b)
# "Available Commands:" lists the subcommands of a command, one per line.
subcommands() {
  "$agent" "$@" --help | sed -n '/^Available Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'
}
# A command's entry starts a line; the children of a group have one entry each ("config show")
# or share one ("completion bash|zsh|fish").
count=0
for command in $(subcommands); do
  children=$(subcommands "$command")
  [ -n "$children" ] || children=.
  for child in $children; do
    count=$((count + 1))
    if [ "$child" = . ]; then pattern="$command( |\$)"; name=$command
    else pattern="$command ([a-z-]+[|])*$child([|]|( |\$))"; name="$command $child"; fi
    grep -qE "^ +$pattern" <<<"$text" || fail "no entry for the command '$name'"
  done
done
[ "$count" -ge 12 ] || fail "only $count commands found in the help"
for flag in $("$agent" --help | grep -oE -- '--[a-z-]+' | sort -u); do
  grep -qE "^ +(-h, )?$flag( |$)" <<<"$text" || fail "no entry for the flag '$flag'"
done
for section in COMMANDS OPTIONS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures manual page check(s) failed" >&2
  exit 1
fi
echo "manual page: formats cleanly and covers $count commands and every flag"
