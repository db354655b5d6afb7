#!/usr/bin/env bash
# Runs tests under strace and fails when any test process (or a program a
# test starts) connects or sends to an address outside 127.0.0.0/8 and ::1,
# or asks a DNS server: every test stays on this machine.
#
# Usage: scripts/check_test_network.sh [build folder] [ctest -R regex] [ctest -j]
#   defaults: build-tests, 'netplay|launcher|host', 3
set -uo pipefail
build=${1:-build-tests}
regex=${2:-netplay|launcher|host}
jobs=${3:-3}
command -v strace >/dev/null || { echo "check_test_network: strace is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strace -f -qq --seccomp-bpf -e trace=execve,connect,sendto,sendmsg,sendmmsg -o "$work/trace" \
  ctest --test-dir "$build" -R "$regex" -j"$jobs" >"$work/ctest.txt" 2>&1
ctest_status=$?
tail -n 3 "$work/ctest.txt"
# Every address a call names: IPv4 outside 127/8, IPv6 other than ::1 (and
# IPv4 mapped into IPv6 outside 127/8), and port 53 anywhere.
bad=$(grep -E 'sin_addr|sin6_addr' "$work/trace" |
  grep -Ev 'sin_addr=inet_addr\("127\.' |
  grep -Ev 'inet_pton\(AF_INET6, "::1"' |
  grep -Ev 'inet_pton\(AF_INET6, "::ffff:127\.' || true)
dns=$(grep -E 'htons\(53\)' "$work/trace" || true)
# The program each offending process ran (its last execve before the call).
who() {
  for pid in $(echo "$1" | awk '{print $1}' | sort -u); do
    grep -E "^$pid +execve\(" "$work/trace" | tail -n 1 | cut -c1-200
  done
}
status=0
if [ -n "$bad" ]; then
  echo "check_test_network: calls outside the loopback:" >&2
  echo "$bad" | head -n 20 >&2
  who "$bad" >&2
  status=1
fi
if [ -n "$dns" ]; then
  echo "check_test_network: DNS queries:" >&2
  echo "$dns" | head -n 20 >&2
  who "$dns" >&2
  status=1
fi
calls=$(grep -cE ' (connect|sendto|sendmsg|sendmmsg)\(' "$work/trace" || true)
echo "check_test_network: $calls network calls traced; ctest exit status $ctest_status"
[ $status -eq 0 ] && echo "check_test_network: every call stayed on 127.0.0.0/8 and ::1, no DNS query"
exit $status
