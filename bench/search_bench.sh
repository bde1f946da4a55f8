#!/usr/bin/env bash
# Conversation search benchmark: hybrid and text-only search over 100,000
# chunks beside a bare FTS5 MATCH, indexing speed and memory (see
# bench/search_bench.cpp). CHUNKS, WIDTH, QUERIES and MESSAGES change the sizes.
#
#   bench/search_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD" -j"${NINJA_JOBS:-3}" search_bench fl_vec0 >/dev/null
exec "$BUILD/search_bench"
