#!/usr/bin/env bash
# Spoken replies: Markdown to speakable text on 1 MB and 4 MB answers (MB/s;
# goal: the 4 MB run within 5x the 1 MB run), then the time from POST
# /api/tts/generate to the first progress event of its stream, with the fake
# Piper program as the engine (goal: reported; the job's own work is the
# fake engine's).
#
#   bench/speech_bench.sh
#   RUNS=50 bench/speech_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD" -j"${NINJA_JOBS:-3}" fernlathe speech_bench >/dev/null
"$BUILD/speech_bench"
exec python3 "$ROOT/bench/speech_latency.py" "$BUILD/fernlathe"
