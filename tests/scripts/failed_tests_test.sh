#!/usr/bin/env bash
# Runs scripts/failed_tests.sh over a CTest log of three entries: one whose
# check failed, one that passed, one that crashed without a check's line.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/failed_tests.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cat >"$log" <<'LOG'
----------------------------------------------------------
1/3 Testing: a.0
1/3 Test: a.0
Command: "a" "--flag"
Output:
----------------------------------------------------------
Running main()
noise before the failure
/src/a_test.cpp:12: Failure
Expected equality of these values:
  r.status
    Which is: 1
  0
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
----------------------------------------------------------
2/3 Testing: b.0
2/3 Test: b.0
Output:
----------------------------------------------------------
/src/b_test.cpp:3: Failure
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Passed.
----------------------------------------------------------
3/3 Testing: c.0
3/3 Test: c.0
Output:
----------------------------------------------------------
last words
Segmentation fault
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
LOG
out=$("$script" "$log")
want='---- a.0: Test Failed.
  /src/a_test.cpp:12: Failure
  Expected equality of these values:
    r.status
      Which is: 1
    0
---- c.0: Test Failed.
  last words
  Segmentation fault'
if [ "$out" != "$want" ]; then
  echo "FAIL: got"
  echo "$out"
  echo "want"
  echo "$want"
  exit 1
fi
echo "ok"
