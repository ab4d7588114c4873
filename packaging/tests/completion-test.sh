#!/usr/bin/env bash
# The generated completion scripts parse in their shells, and each shell, loading its script the
# way an installed one is loaded, completes "kestrune-agent con" to "config".
# Usage: completion-test.sh <directory with kestrune-agent.bash, _kestrune-agent, kestrune-agent.fish>
set -euo pipefail
dir=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Shells write history and caches under HOME and the XDG folders: keep them out of the user's.
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

bash -n "$dir/kestrune-agent.bash" || fail "bash -n"
zsh -n "$dir/_kestrune-agent" || fail "zsh -n"
fish --no-config --no-execute "$dir/kestrune-agent.fish" || fail "fish --no-execute"

# bash: what bash-completion does on a tab after "kestrune-agent con".
got=$(bash --norc --noprofile -c '
  source "$1"
  function=$(complete -p kestrune-agent | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  COMP_WORDS=(kestrune-agent con); COMP_CWORD=1; COMP_LINE="kestrune-agent con"; COMP_POINT=${#COMP_LINE}
  "$function" kestrune-agent con kestrune-agent
  printf "%s\n" "${COMPREPLY[@]}"' bash "$dir/kestrune-agent.bash") || true
[ "$got" = config ] || fail "bash completes 'kestrune-agent con' to '$got', not 'config'"

# fish: its own completion query.
got=$(fish --no-config -c "source '$dir/kestrune-agent.fish'; complete --do-complete 'kestrune-agent con'" | cut -f1) || true
[ "$got" = config ] || fail "fish completes 'kestrune-agent con' to '$got', not 'config'"

# zsh: an interactive shell on a terminal with the script autoloaded from fpath, as installed;
# a tab after "kestrune-agent con", then a key that writes the edited line to a file.
zsh -f -c '
  zmodload zsh/zpty
  dir=$1 tmp=$2
  zpty z zsh -f -i
  zpty -w z "fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -d $tmp/zcompdump"
  zpty -w z "show() { print -r -- \"\$BUFFER\" > $tmp/buffer }; zle -N show; bindkey \"^T\" show"
  zpty -w -n z $'"'"'kestrune-agent con\t\x14'"'"'
  for i in {1..100}; do [[ -s $tmp/buffer ]] && break; sleep 0.1; done
  zpty -d z' zsh "$dir" "$tmp" || true
got=$(cat "$tmp/buffer" 2>/dev/null || true)
[ "$got" = "kestrune-agent config " ] || fail "zsh completes the line 'kestrune-agent con' to '$got', not 'kestrune-agent config '"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion check(s) failed" >&2
  exit 1
fi
echo "completions: bash, zsh and fish parse and complete 'kestrune-agent con' to 'config'"
