#!/usr/bin/env bash
# Installs what is missing, checks include directions, builds, and runs every
# test: first under AddressSanitizer and UBSan, then the same suites in an
# optimised build (QUILLFEN_NO_SANITIZE=1 skips the sanitizer pass).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
quillfen_install_missing
jobs=$(quillfen_jobs)
# Compiler cache hits across checkouts: paths are taken relative to this one.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "== include directions"
if ! scripts/check_includes.sh; then
  echo "upward includes found (listed above); not building" >&2
  exit 1
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLFEN_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=$?
  # The reasons of the failed entries again, next to their list.
  [ "$status" -eq 0 ] || scripts/failed_tests.sh "$dir/Testing/Temporary/LastTest.log"
  # Entries run again after a sanitizer tool's own crash (scripts/run_test.sh),
  # named here too: the output of one that then passed is not shown above.
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^\[run_test\]/ { print name ": " $0 }' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
  return $status
}

status=0
if [ "${QUILLFEN_NO_SANITIZE:-0}" != "1" ]; then
  echo "== tests under AddressSanitizer + UBSan"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON -DQUILLFEN_BUILD_BENCH=OFF || status=1
fi
echo "== tests (optimised build)"
run_suite build-tests -DCMAKE_BUILD_TYPE=Release || status=1
exit $status
