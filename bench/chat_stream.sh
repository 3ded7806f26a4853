#!/usr/bin/env bash
# Builds and runs the streamed-chat benchmark; prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/CMakeCache.txt ] || scripts/build
cmake --build build --target tolvanger-bench-chat -j4
exec build/bin/tolvanger-bench-chat
