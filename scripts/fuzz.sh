#!/usr/bin/env bash
# Builds the libFuzzer targets (in the asan preset's tree, whose libraries carry the fuzzer's
# coverage) and runs every libFuzzer target for a while, several at once.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]      (default 20 s, every target)
#
# Each target starts from its own seeds (fuzz/corpus/<name>/), the module test data and the
# shared fixtures (KESTRUNE_FIXTURES_DIR, default ../shared/fixtures), copied into a scratch
# corpus that is thrown away afterwards, unless KESTRUNE_FUZZ_KEEP=<dir> names a directory
# to keep the grown corpora in (and to start from them next time). A crash, sanitizer report,
# broken invariant, timeout or memory blow-up of any target makes the script fail; the
# reproducer is kept under build/asan/findings/<name>/ and can be replayed with
#   build/asan/fuzz/fuzz_<name> build/asan/findings/<name>/crash-...
# KESTRUNE_FUZZ_JOBS sets how many targets run at once (default: KESTRUNE_JOBS, else the number
# of CPUs); KESTRUNE_FUZZ_SEED fixes the random seed; KESTRUNE_FUZZ_RUNS=<n> runs each target for
# n inputs instead of a time. With both, a run is repeatable: the same commit explores the same
# inputs on any machine, however fast or loaded (the test command runs 50000 inputs per target
# with seed 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-20}
shift || true
fixtures=${KESTRUNE_FIXTURES_DIR:-$root/../shared/fixtures}
jobs=${KESTRUNE_FUZZ_JOBS:-${KESTRUNE_JOBS:-$(nproc)}}

cmake --preset asan >/dev/null
cmake --build --preset fuzz -j "${KESTRUNE_JOBS:-$(nproc)}"

bin=$root/build/asan/fuzz
findings=$root/build/asan/findings
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$bin/fuzz_targets.txt"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# add <corpus> <section> <files...>: each file as one seed, after <section> NUL bytes for
# targets whose input holds several texts cut at NUL.
add() {
  local corpus=$1 section=$2
  shift 2
  local file
  for file in "$@"; do
    [ -f "$file" ] || continue
    # Named from the path below the checkout or the fixtures, so every clone seeds the same.
    local relative=${file#"$root"/}
    relative=${relative#"$fixtures"/}
    local seed="$corpus/seed-$section-$(printf '%s' "$relative" | md5sum | cut -c1-12)"
    { head -c "$section" /dev/zero; cat "$file"; } >"$seed"
  done
}

seed() {
  local name=${1#fuzz_} corpus=$2
  local t=$root/internal f=$fixtures
  shopt -s nullglob globstar
  add "$corpus" 0 "$root"/fuzz/corpus/"$name"/*
  case $name in
    os_release) add "$corpus" 0 "$f"/os-release/* "$t"/system/testdata/**/os-release "$t"/system/testdata/os-release/* ;;
    selinux_config) add "$corpus" 0 "$f"/selinux-config/* "$t"/system/testdata/**/selinux/config ;;
    net_route_resolv) add "$corpus" 0 "$f"/proc/net-route/* "$f"/resolv-conf/* "$t"/network/testdata/**/route \
      "$t"/network/testdata/**/resolv.conf ;;
    mountinfo_cpuinfo)
      add "$corpus" 0 "$f"/proc/mountinfo/* "$t"/hardware/testdata/**/mountinfo
      add "$corpus" 1 "$f"/proc/filesystems/* "$t"/hardware/testdata/**/filesystems
      add "$corpus" 2 "$f"/proc/cpuinfo/* "$t"/hardware/testdata/**/cpuinfo
      add "$corpus" 3 "$t"/hardware/testdata/**/online
      add "$corpus" 4 "$f"/proc/meminfo/* "$t"/hardware/testdata/**/meminfo
      add "$corpus" 5 "$t"/system/testdata/**/loadavg
      add "$corpus" 6 "$t"/system/testdata/**/uptime ;;
    dpkg_query) add "$corpus" 0 "$f"/tool-output/dpkg/dpkg-query-*/* "$t"/packages/testdata/apt/dpkg-query-* ;;
    apt_upgrade) add "$corpus" 0 "$f"/tool-output/apt/apt-get-s-upgrade/* "$t"/packages/testdata/apt/upgrade-* ;;
    dpkg_l) add "$corpus" 0 "$f"/tool-output/dpkg/dpkg-l/* "$t"/system/testdata/dpkg-l-* ;;
    rpm_q) add "$corpus" 0 "$t"/system/testdata/rpm-q-* ;;
    dnf)
      add "$corpus" 0 "$f"/tool-output/yum/list-installed/* "$t"/packages/testdata/dnf/list-installed-*
      add "$corpus" 1 "$t"/packages/testdata/dnf/updateinfo-*
      add "$corpus" 2 "$f"/tool-output/yum/check-update/* "$t"/packages/testdata/dnf/check-update-* ;;
    apk_packages)
      add "$corpus" 0 "$f"/tool-output/apk/list-installed/* "$t"/packages/testdata/apk/list-installed*
      add "$corpus" 1 "$t"/packages/testdata/apk/upgradable* ;;
    apt_sources) add "$corpus" 0 "$f"/apt-sources/**/* "$t"/repositories/testdata/**/sources.list* \
      "$t"/repositories/testdata/**/*.list "$t"/repositories/testdata/**/*.sources ;;
    yum_repo) add "$corpus" 0 "$f"/yum-repos/* "$t"/repositories/testdata/**/*.repo ;;
    apk_repositories) add "$corpus" 0 "$f"/apk-repositories/* "$t"/repositories/testdata/**/apk/repositories ;;
    config_yaml) ;;
    json_answers) ;;
    docker_api) add "$corpus" 1 "$f"/docker-api/*/* ;;
    *) echo "no seeds for $name" >&2 ;;
  esac
}

run() {
  local target=$1
  local name=${target#fuzz_}
  local corpus=$work/corpus/$name
  rm -rf "${findings:?}/$name"
  mkdir -p "$corpus" "$findings/$name"
  if [ -n "${KESTRUNE_FUZZ_KEEP:-}" ]; then
    corpus=$KESTRUNE_FUZZ_KEEP/$name
    mkdir -p "$corpus"
  fi
  seed "$target" "$corpus"
  local dict=()
  [ -f "$root/fuzz/dict/$name.dict" ] && dict=(-dict="$root/fuzz/dict/$name.dict")
  # A fixed seed and a fixed number of runs explore the same inputs on any machine, however
  # fast: a CI run cannot turn red by luck. A time limit stops wherever the machine got to.
  # With a fixed seed the corpus is not reloaded from disk once a second either (when that
  # happens depends on the machine's speed), and addresses are not randomised (libFuzzer feeds
  # the operands of the target's comparisons, pointers among them, back into its mutations).
  local seed_option=() length_option=(-max_total_time="$seconds") launcher=()
  if [ -n "${KESTRUNE_FUZZ_SEED:-}" ]; then
    seed_option=(-seed="$KESTRUNE_FUZZ_SEED" -reload=0)
    launcher=(setarch "$(uname -m)" -R)
  fi
  [ -n "${KESTRUNE_FUZZ_RUNS:-}" ] && length_option=(-runs="$KESTRUNE_FUZZ_RUNS")
  local status=0
  # Two lines of 64 KiB fit, so the line limit is reachable; a run that hangs for 10 s on
  # one input or grows past 2 GiB is a finding too.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "${launcher[@]}" "$bin/$target" "${dict[@]}" "${seed_option[@]}" "${length_option[@]}" -max_len=140000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name/" "$corpus" >"$work/$name.log" 2>&1 || status=$?
  local stats execs speed ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name.log")
  ft=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$name.log" | tail -1)
  printf '%-24s %s  runs %-10s exec/s %-8s %s\n' "$target" "$([ $status -eq 0 ] && echo ok || echo FAIL)" \
    "${execs:-?}" "${speed:-?}" "${ft:-}"
  if [ $status -ne 0 ]; then
    grep -E 'ERROR|invariant broken|runtime error|SUMMARY|Test unit written' "$work/$name.log" | head -20 >&2 || true
    cp "$work/$name.log" "$findings/$name/last-run.log"
    return 1
  fi
}

export -f add seed run
export root fixtures seconds bin findings work KESTRUNE_FUZZ_SEED KESTRUNE_FUZZ_RUNS

if [ -n "${KESTRUNE_FUZZ_RUNS:-}" ]; then length="$KESTRUNE_FUZZ_RUNS runs"; else length="${seconds}s"; fi
echo "fuzzing ${#targets[@]} targets for $length each, $jobs at a time${KESTRUNE_FUZZ_SEED:+, seed $KESTRUNE_FUZZ_SEED}"
if printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run "$1"' _ {}; then
  echo "no findings"
else
  echo "findings: see $findings" >&2
  exit 1
fi
