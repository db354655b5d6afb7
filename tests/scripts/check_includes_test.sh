#!/usr/bin/env bash
# Runs scripts/check_includes.sh on small fixture trees.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_includes.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# put <tree> <file> <include>...: writes <file> with one include per line
# (quoted, unless the name is already in angle brackets); every second line
# is spaced out as "  #  include".
put() {
  local tree=$1 file=$2; shift 2
  mkdir -p "$tree/$(dirname "$file")"
  : >"$tree/$file"
  local inc n=0 lead
  for inc in "$@"; do
    n=$((n + 1))
    lead='#include'; [ $((n % 2)) -eq 0 ] && lead='  #  include'
    case $inc in
      '<'*) printf '%s %s\n' "$lead" "$inc" ;;
      *) printf '%s "%s"\n' "$lead" "$inc" ;;
    esac >>"$tree/$file"
  done
}

# A tree where every include is allowed; tests/ and build/ are not scanned.
clean_tree() {
  local t=$1
  put "$t" snes/cpu.h
  put "$t" snes/snes_hooks.h
  put "$t" runtime/state_stream.h '<cstdint>' 'state_local.h'
  put "$t" snes/cpu.cpp snes/cpu.h runtime/state_stream.h
  put "$t" runtime/rtl.cpp snes/cpu.h runtime/state_stream.h
  put "$t" host/main.cpp runtime/rtl.h snes/snes_hooks.h host/host_hooks.h
  put "$t" netplay/net.cpp game/game_rtl.h launcher/ui.h mods/m.h
  put "$t" updater/up.cpp updater/fetch.h host/sha256.h snes/snes_hooks.h
  put "$t" tests/snes/t.cpp netplay/net.h
  put "$t" build/snes/gen.cpp netplay/net.h
  echo '// #include "netplay/net.h"' >>"$t/snes/cpu.cpp"
}

t=$tmp/clean
clean_tree "$t"
out=$("$check" "$t" 2>&1); rc=$?
if [ $rc -ne 0 ]; then
  echo "FAIL clean tree: status $rc"; printf '%s\n' "$out"; failures=$((failures + 1))
fi

# Planted violation: file | include | expected stderr line.
# The bad include goes on line 2 of the file, after a system include.
cases=(
  'snes/a.cpp|runtime/x.h|snes/a.cpp:2: includes "runtime/x.h" from layer runtime above its own layer snes'
  'runtime/a.h|host/x.h|runtime/a.h:2: includes "host/x.h" from layer host above its own layer runtime'
  'host/a.cpp|mods/x.h|host/a.cpp:2: includes "mods/x.h" from layer mods above its own layer host'
  'game/a.cpp|launcher/x.h|game/a.cpp:2: includes "launcher/x.h" from layer launcher above its own layer game'
  'updater/a.cpp|host/x.h|updater/a.cpp:2: includes "host/x.h" from layer host, but updater may include only updater/ and leaf headers'
  'host/a.cpp|updater/x.h|host/a.cpp:2: includes "updater/x.h" from layer updater, which only updater itself may include'
  'host/sha1.h|snes/x.h|host/sha1.h:2: leaf header includes project header "snes/x.h"'
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r file inc want <<<"$c"
  i=$((i + 1))
  t=$tmp/bad$i
  clean_tree "$t"
  put "$t" "$file" '<cstddef>' "$inc"
  err=$("$check" "$t" 2>&1 >/dev/null); rc=$?
  if [ $rc -ne 1 ] || [ "$err" != "$want" ]; then
    echo "FAIL $file including $inc: status $rc"
    echo "  want: $want"
    echo "  got:  $err"
    failures=$((failures + 1))
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures check_includes case(s) failed"
  exit 1
fi
echo "check_includes: $((i + 1)) cases passed"
