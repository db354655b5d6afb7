#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz
# (-DQUILLFEN_FUZZ=ON), writes their seed corpora and runs each target for
# the given number of seconds (default 60), then prints one line per target.
# A target that finds a fault keeps running (a new session from its corpus
# for the time left) and the inputs that fault are kept in
# build-fuzz/fuzz-runs/<target>/artifacts/. Exits 1
# when any target found a fault. CI does not run it.
# Usage: scripts/fuzz.sh [seconds] [target...]   (targets without "fuzz_")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh
quillfen_install_missing

seconds=${1:-60}
[ $# -gt 0 ] && shift
# Every fuzz/fuzz_<name>.cpp that defines LLVMFuzzerTestOneInput.
mapfile -t targets < <(grep -l LLVMFuzzerTestOneInput fuzz/fuzz_*.cpp | sed 's|^fuzz/fuzz_||; s|\.cpp$||')
[ $# -gt 0 ] && targets=("$@")
jobs=$(quillfen_jobs)
[ "$jobs" -gt 6 ] && jobs=6

build=$root/build-fuzz
echo "== building the fuzz targets (clang, $build)"
cmake -S . -B "$build" -G Ninja -DQUILLFEN_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_targets=(fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

echo "== seeds"
seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_seeds" "$seeds" | tail -n 1

# Longest input per target: a little above its largest seed.
max_len() {
  case $1 in
    snapshot) echo 760000 ;;
    mod_blocks) echo 420000 ;;
    blocks) echo 120000 ;;
    cartridge) echo 200000 ;;
    config) echo 16384 ;;
    sram) echo 20000 ;;
    launcher_ini) echo 16384 ;;
    launcher_binds) echo 16384 ;;
    launcher_keybinds) echo 8192 ;;
    pad_binds) echo 16384 ;;
    other_binds) echo 8192 ;;
    launcher_settings) echo 16384 ;;
    launcher_rom) echo 70000 ;;
    thumbnail) echo 60000 ;;
    patch) echo 8192 ;;
    msu1) echo 8192 ;;
    coprocessors) echo 70000 ;;
    mesh) echo 8192 ;;
    launcher_image) echo 4096 ;;
    launcher_script) echo 2400 ;;
    interp_targets) echo 4096 ;;
    state_file) echo 2048 ;;
    rnet_lan) echo 2600 ;;
    inflate) echo 8192 ;;
    zip_archive) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# Options of one target. The config reader keeps every text it read for the
# process (the shader path points into it), so every input looks like a leak
# to libFuzzer's per-input check, which then scans the whole heap each time:
# that check is off for it.
target_options() {
  case $1 in
    config) echo -detect_leaks=0 ;;
  esac
}

# One statistic of a session's final report ("stat::<name>: <value>").
final_stat() {
  grep -E "^stat::$2:" "$1" | tail -n 1 | awk '{ print $2 }'
}

# The targets' working folders; a session stopped by a fault or a timeout
# cannot remove its own.
export TMPDIR
TMPDIR=$(mktemp -d /tmp/quillfen_fuzz.XXXXXX)
trap 'rm -rf "$TMPDIR"' EXIT

echo "== fuzzing, ${seconds}s per target"
status=0
summary=()
for t in "${targets[@]}"; do
  dir=$build/fuzz-runs/$t
  mkdir -p "$dir/corpus"
  rm -rf "$dir/artifacts" "$dir/findings.txt"
  mkdir -p "$dir/artifacts"
  log=$dir/fuzz.log
  : >"$log"
  echo "-- fuzz_$t (log: $log)"
  # A session ends at the first fault; the next one goes on from the corpus
  # for the time left, so a target that found a fault keeps its time.
  deadline=$((SECONDS + seconds))
  runs=0 sessions=0 cov=0 failed=""
  while :; do
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || break
    sessions=$((sessions + 1))
    # shellcheck disable=SC2046
    "$build/fuzz/fuzz_$t" -max_total_time="$left" -timeout=10 -rss_limit_mb=4096 -max_len="$(max_len "$t")" \
      $(target_options "$t") -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
      "$dir/corpus" "$seeds/fuzz_$t" >"$dir/session.log" 2>&1 || true
    cat "$dir/session.log" >>"$log"
    n=$(final_stat "$dir/session.log" number_of_executed_units)
    if [ -z "$n" ]; then
      failed="FAILED to run, see $log"
      break
    fi
    runs=$((runs + n))
    c=$(grep -oE ' cov: [0-9]+' "$dir/session.log" | tail -n 1 | awk '{ print $2 }')
    [ -n "$c" ] && cov=$c
  done
  rm -f "$dir/session.log"
  corp=$(find "$dir/corpus" -type f | wc -l)
  # slow-unit-* files are only slow, not faults.
  mapfile -t found < <(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'leak-*' \) | sort)
  result=ok
  if [ ${#found[@]} -gt 0 ]; then
    result="FAULT: ${#found[@]} input(s) in $dir/artifacts"
    status=1
    # What each crashing input breaks, told by running it once more
    # (numbers shown as N, so that alike findings count together).
    : >"$dir/findings.txt"
    for f in "${found[@]}"; do
      case $(basename "$f") in
        crash-*)
          "$build/fuzz/fuzz_$t" -runs=1 -timeout=10 -close_fd_mask=1 "$f" 2>&1 |
            grep -m1 -E '^\*\*\* property broken|^SUMMARY: ' | sed -E 's/: first difference.*//; s/[0-9]+/N/g' || true ;;
        *) echo "$(basename "$f" | cut -d- -f1)" ;;
      esac
    done | sort | uniq -c | sort -rn >>"$dir/findings.txt" || true
  fi
  [ -n "$failed" ] && { result=$failed; status=1; }
  summary+=("$(printf 'fuzz_%-10s runs %9s  cov %6s  corpus %5s  sessions %3s  %s' \
    "$t" "$runs" "$cov" "$corp" "$sessions" "$result")")
  if [ -s "$dir/findings.txt" ]; then
    while read -r line; do summary+=("    $line"); done <"$dir/findings.txt"
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
