#!/usr/bin/env bash
# Terminal benchmark: throughput of `yes | head -c 200M` through the terminal
# WebSocket and the keystroke echo round trip, against build/fernlathe.
#
#   bench/terminal_bench.sh
#   SIZE=50M KEYS=500 bench/terminal_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD" -j"${NINJA_JOBS:-3}" fernlathe terminal_bench >/dev/null
exec "$BUILD/terminal_bench"
