#!/usr/bin/env bash
# Installs what is missing, builds the setup program in Release (with the
# updater and VERSION beside it) and runs it.
# The setup program opens the first-run wizard, or hands over to the rebuilt
# game in build/ when that one is there and current; it never compiles the
# generated sources itself (Generate & rebuild builds them into build/).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
quillfen_install_missing
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLFEN_BUILD_TESTS=OFF -DQUILLFEN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target TessalineQuillfen_setup -j "$(quillfen_jobs)"
exec ./build-release/TessalineQuillfen_setup "$@"
