#!/usr/bin/env bash
# failed_tests.sh LAST_TEST_LOG: names each test entry of a CTest run that did
# not pass, with the lines that say why (each failed check and what follows
# it, sanitizer findings, run_test notes), so that the end of a long run shows
# the reason next to the list of failed entries.
set -uo pipefail
[ -r "${1:-}" ] || exit 0
awk '
  function flush() {
    if (name == "") return
    print "---- " name ": " outcome
    for (i = 0; i < n; i++) print "  " kept[i]
    if (n == 0) for (i = (tail_n > 12 ? tail_n - 12 : 0); i < tail_n; i++) print "  " tail[i % 12]
  }
  function keep(line) { if (n < 60) kept[n++] = line }
  /^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; after = 0; tail_n = 0; output = 0; next }
  name == "" { next }
  /^Output:$/ { output = 1; next }
  /^Test (Passed|Failed|Not Run|Timeout)|^Test [A-Z][a-z]+\.$/ {
    if ($0 !~ /^Test Passed/) { outcome = $0; flush() }
    name = ""
    next
  }
  !output || /^<end of output>$|^-+$|^Test time = / { next }
  { tail[tail_n % 12] = $0; tail_n++ }
  after > 0 { keep($0); after--; next }
  /: Failure$/ { keep($0); after = 6; next }
  /^\[  FAILED  \] |ERROR: [A-Za-z]+Sanitizer|: runtime error: |^SUMMARY: |^\[run_test\]|still running|Timeout/ { keep($0) }
' "$1"
