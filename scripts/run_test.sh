#!/usr/bin/env bash
# run_test.sh PROGRAM [ARG...]: runs a test program (CTest puts it in front of
# every test program of a sanitizer build). When the program fails and its
# output shows that a sanitizer tool itself crashed (LeakSanitizer's tracer
# caught a signal at exit, say) rather than finding a fault, the program runs
# once more; both runs' output stays, and a line starting "[run_test]" names
# the tool's crash and the outcome of the second run. A run that also shows a
# sanitizer finding, a failed test or a failed check (a gtest failure line,
# printed even when the run ends before gtest's summary) is not run again:
# a flaky fault could pass the second time.
set -uo pipefail

# Test discovery reads the list from standard output alone.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

readonly kToolCrash='LeakSanitizer has encountered a fatal error|Tracer caught signal [0-9]+|Sanitizer CHECK failed|AddressSanitizer: nested bug'
readonly kFinding='ERROR: (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer:|WARNING: ThreadSanitizer:|: runtime error: '
readonly kTestFailed='^\[  FAILED  \] '
# gtest's lines of a failed check: "file:line: Failure" (or "unknown file:
# Failure") heads every one; the lines of a failed death test or comparison
# that follow it count too, should the head be lost in interleaved output.
readonly kCheckFailed='[^[:space:]]+:[0-9]+: Failure([^[:alnum:]]|$)|^unknown file: Failure|^ *Result: (failed to die|died but not with expected|illegal return in test statement|threw an exception)|^Expected equality of these values:|^Value of: |^Expected: \(.*\), actual: '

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
if grep -qaE "$kCheckFailed" "$out"; then
  echo "[run_test] a sanitizer tool crashed ($crash), but a check failed in the run: not run again"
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
