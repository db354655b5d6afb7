#!/usr/bin/env bash
# Runs scripts/run_test.sh over stand-in test programs: one that passes, one
# whose sanitizer tool crashes at exit once, one where it always crashes, one
# with a real finding beside the crash, one whose test fails beside the crash,
# ones whose check fails before the tool crashes (before gtest's summary), one
# that fails for its own reasons.
set -uo pipefail
runner=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run_test.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# program <name> <body>: a bash program in $tmp that counts its runs in
# $tmp/<name>.runs.
program() {
  printf '#!/usr/bin/env bash\necho x >>"%s/%s.runs"\n%s\n' "$tmp" "$1" "$2" >"$tmp/$1"
  chmod +x "$tmp/$1"
}

# expect <name> <status> <runs> <line>...: runs the runner over the program;
# its exit status, the program's runs and the lines the output must hold.
expect() {
  local name=$1 want_status=$2 want_runs=$3; shift 3
  local out status runs line
  out=$("$runner" "$tmp/$name" --flag 2>&1)
  status=$?
  runs=$(wc -l <"$tmp/$name.runs")
  if [ "$status" -ne "$want_status" ] || [ "$runs" -ne "$want_runs" ]; then
    echo "FAIL $name: status $status (want $want_status), runs $runs (want $want_runs)"
    echo "$out"
    failures=$((failures + 1))
  fi
  for line in "$@"; do
    if ! grep -qF -- "$line" <<<"$out"; then
      echo "FAIL $name: missing \"$line\" in"
      echo "$out"
      failures=$((failures + 1))
    fi
  done
}

readonly kTracer='Tracer caught signal 11: addr=0x0 pc=0x7f00 sp=0x7f10
==123==LeakSanitizer has encountered a fatal error.
==123==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)'

program passes 'echo "[  PASSED  ] 3 tests. $*"; exit 0'
expect passes 0 1 "[  PASSED  ] 3 tests. --flag"

program crashes_once "echo '[  PASSED  ] 3 tests.'
if [ \$(wc -l <\"$tmp/crashes_once.runs\") -eq 1 ]; then echo '$kTracer' >&2; exit 1; fi"
expect crashes_once 0 2 "LeakSanitizer has encountered a fatal error" \
  "[run_test] a sanitizer tool crashed on its own (Tracer caught signal 11; LeakSanitizer has encountered a fatal error; exit status 1)" \
  "[run_test] the second run passed; the first ended in the sanitizer tool's crash"

program always_crashes "echo '[  PASSED  ] 1 test.'; echo '$kTracer' >&2; exit 1"
expect always_crashes 1 2 "[run_test] the second run failed too (exit status 1)"

program leaks "echo '==9==ERROR: LeakSanitizer: detected memory leaks'; echo '$kTracer'; exit 23"
expect leaks 23 1 "not run again"

program fails_and_crashes "echo '[  FAILED  ] Suite.Case'; echo '$kTracer' >&2; exit 1"
expect fails_and_crashes 1 1 "a test failed in the run: not run again"

# A check that failed before the tool crashed ends the run before gtest's
# summary: each line gtest prints for it keeps the run from going again, as
# a flaky fault could pass then.
i=0
while IFS= read -r line; do
  i=$((i + 1))
  program "check_$i" "echo '[ RUN      ] Suite.Case'; echo '$line'
echo '==7==AddressSanitizer CHECK failed: asan_allocator.cpp:190 \"((x)) != (0)\" (0x0, 0x0)' >&2; exit 1"
  expect "check_$i" 1 1 "a check failed in the run: not run again"
done <<'LINES'
/src/tests/host/keybinds_test.cpp:42: Failure
tests/x_test.cpp:7: Failure
unknown file: Failure
    Result: failed to die.
    Result: died but not with expected error.
Expected equality of these values:
Value of: ok
Expected: (a) != (b), actual: 1 vs 1
LINES

# Words like these in other output do not count as a failed check.
program mentions_failure "echo '[  PASSED  ] 1 test. link Failure count: 0 (x.cpp:12: Failures none)'
if [ \$(wc -l <\"$tmp/mentions_failure.runs\") -eq 1 ]; then echo '$kTracer' >&2; exit 1; fi"
expect mentions_failure 0 2 "[run_test] the second run passed"

program fails 'echo "[  FAILED  ] Suite.Case"; exit 1'
expect fails 1 1 "[  FAILED  ] Suite.Case"

# Test discovery's list reaches standard output untouched.
program lists 'echo "Suite."; echo "  Case"; echo noise >&2'
out=$("$runner" "$tmp/lists" --gtest_list_tests 2>/dev/null)
if [ "$out" != $'Suite.\n  Case' ]; then
  echo "FAIL lists: $out"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all runner cases pass"
exit $((failures > 0))
