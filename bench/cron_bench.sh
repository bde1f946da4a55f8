#!/usr/bin/env bash
# Cron benchmark: parse and next-time cost of 1,000 task expressions (see
# bench/cron_bench.cpp).
#
#   bench/cron_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD" -j"${NINJA_JOBS:-3}" cron_bench >/dev/null
exec "$BUILD/cron_bench"
