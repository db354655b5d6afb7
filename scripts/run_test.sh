#!/usr/bin/env bash
# run_test.sh PROGRAM [ARG...]: runs a test program (CTest puts it in front of
# every test program of a sanitizer build). When the program fails and its
# output shows that a sanitizer tool itself crashed (LeakSanitizer's tracer
# caught a signal at exit, say) rather than finding a fault, the program runs
# once more; both runs' output stays, and a line starting "[run_test]" names
# the tool's crash and the outcome of the second run. A run that also shows a
# sanitizer finding or a failed test is not run again.
set -uo pipefail

# Test discovery reads the list from standard output alone.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

readonly kToolCrash='LeakSanitizer has encountered a fatal error|Tracer caught signal [0-9]+|Sanitizer CHECK failed|AddressSanitizer: nested bug'
readonly kFinding='ERROR: (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer:|WARNING: ThreadSanitizer:|: runtime error: '
readonly kTestFailed='^\[  FAILED  \] '

out=$(mktemp)
trap 'rm -f "$out"' EXIT

run() {
  "$@" 2>&1 | tee "$out"
  return "${PIPESTATUS[0]}"
}

run "$@"
status=$?
[ "$status" -eq 0 ] && exit 0
crash=$(grep -aoE "$kToolCrash" "$out" | awk '!seen[$0]++' | sed ':a;N;$!ba;s/\n/; /g')
if [ -z "$crash" ]; then
  exit "$status"
fi
if grep -qaE "$kFinding" "$out"; then
  echo "[run_test] a sanitizer tool crashed ($crash), but the run also shows a sanitizer finding: not run again"
  exit "$status"
fi
if grep -qaE "$kTestFailed" "$out"; then
  echo "[run_test] a sanitizer tool crashed ($crash), but a test failed in the run: not run again"
  exit "$status"
fi
echo "[run_test] a sanitizer tool crashed on its own ($crash; exit status $status), not a fault the test found: running $(basename "$1") once more"
run "$@"
status=$?
if [ "$status" -eq 0 ]; then
  echo "[run_test] the second run passed; the first ended in the sanitizer tool's crash ($crash)"
else
  echo "[run_test] the second run failed too (exit status $status)"
fi
exit "$status"
