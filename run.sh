#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs TessalineQuillfen.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
quillfen_install_missing
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLFEN_BUILD_TESTS=OFF -DQUILLFEN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target TessalineQuillfen -j "$(quillfen_jobs)"
exec ./build-release/TessalineQuillfen "$@"
