#!/usr/bin/env bash
# Checks that quoted project includes only point down the layer order.
# Usage: scripts/check_includes.sh [root]   (default: the repository root)
# Prints one line per bad include to stderr and exits 1; exits 0 when clean.
set -euo pipefail

# ---- Leaf headers -----------------------------------------------------------
# Includable from every layer; they must not include any project header.
leaf_headers=(
  runtime/state_stream.h
  host/sha1.h
  host/sha256.h
  host/crc32.h
  host/atomic_file.h
  host/env_switch.h
  host/report_text.h
  launcher/recomp_frame_blend.h
)
# -----------------------------------------------------------------------------

# Lowest first; a file may include its own layer and the ones before it.
layers=(snes runtime host mods game launcher netplay)
# Sees only itself and the leaf headers, and nobody else sees it.
standalone=updater

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

dirs=()
for d in "${layers[@]}" "$standalone"; do
  [ -d "$d" ] && dirs+=("$d")
done
[ ${#dirs[@]} -eq 0 ] && { echo "include directions: ok"; exit 0; }

violations=$(
  find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -print0 |
  xargs -0 -r awk -v order="${layers[*]}" -v standalone="$standalone" -v leaves="${leaf_headers[*]}" '
    BEGIN {
      n = split(order, names, " ")
      for (i = 1; i <= n; i++) rank[names[i]] = i
      project[standalone] = 1
      for (l in rank) project[l] = 1
      n = split(leaves, names, " ")
      for (i = 1; i <= n; i++) leaf[names[i]] = 1
    }
    FNR == 1 {
      own = FILENAME; sub(/\/.*/, "", own)
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      inc = $0
      sub(/^[^"]*"/, "", inc)
      sub(/".*/, "", inc)
      top = inc; sub(/\/.*/, "", top)
      if (!(top in project) || index(inc, "/") == 0) next
      where = FILENAME ":" FNR ": "
      if (FILENAME in leaf) {
        print where "leaf header includes project header \"" inc "\""
        next
      }
      if (inc in leaf || inc == top "/" top "_hooks.h") next
      if (own == standalone) {
        if (top != standalone)
          print where "includes \"" inc "\" from layer " top ", but " standalone " may include only " standalone "/ and leaf headers"
      } else if (top == standalone) {
        print where "includes \"" inc "\" from layer " top ", which only " standalone " itself may include"
      } else if (rank[top] > rank[own]) {
        print where "includes \"" inc "\" from layer " top " above its own layer " own
      }
    }
  ' | LC_ALL=C sort -t: -k1,1 -k2,2n
)

if [ -n "$violations" ]; then
  printf '%s\n' "$violations" >&2
  exit 1
fi
echo "include directions: ok"
