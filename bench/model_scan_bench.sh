#!/usr/bin/env bash
# Model discovery of a large claude program: generates a synthetic program
# file of SIZE_MB megabytes (default 316, the size of a real claude release:
# printable text full of "claude-" mentions, binary runs, a few model ids),
# puts it on a PATH of its own as "claude", and starts build/fernlathe twice
# with the same data folder. The first start scans the file; the second finds
# the scan remembered (same path, size and modification time).
#
#   bench/model_scan_bench.sh
#   SIZE_MB=64 bench/model_scan_bench.sh
#
# Reports the scan time and both start-up times beside their goals:
#   scan of the program file      <= 500 ms
#   start with the scan cached     <= 300 ms
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
SIZE_MB=${SIZE_MB:-316}
[ -x "$BIN" ] || { echo "no server binary at $BIN (build first)" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/bin" "$WORK/run"
echo "generating a ${SIZE_MB} MB program file..."
python3 - "$WORK/bin/claude" "$SIZE_MB" <<'PY'
import os, random, sys
path, size_mb = sys.argv[1], int(sys.argv[2])
random.seed(7)
# One megabyte block: JavaScript-like text that mentions models inside longer
# runs (never a match on its own), binary stretches, and stand-alone runs.
text = []
while sum(len(t) for t in text) < 700_000:
    text.append('const m="claude-sonnet-4-5";if(x.startsWith("claude-"))return claude-opus-4-1;'
                'function f(a,b){return a+b}// lorem ipsum dolor sit amet ' * 3)
text = "".join(text).encode()
binary = bytes(random.getrandbits(8) for _ in range(300_000))
block = text[:700_000] + binary[:300_000]
block = block + b"\0" * (1_048_576 - len(block))
with open(path, "wb") as f:
    f.write(b"#!/bin/sh\necho 2.1.349\nexit 0\n")
    for i in range(size_mb):
        f.write(block)
        if i % 50 == 0:
            f.write(b"\0claude-opus-4-7\0claude-sonnet-4-6\0claude-haiku-4-5\0")
os.chmod(path, 0o755)
PY

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Starts the server, waits for its "Ready in" line, stops it; prints the line.
start_once() {
  local log="$WORK/server-$1.log"
  (cd "$WORK/run" && PATH="$WORK/bin:/usr/bin:/bin" exec "$BIN" --port "$PORT" --data-dir "$WORK/data") >"$log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 600); do
    if grep -q "Ready in" "$log"; then break; fi
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then cat "$log" >&2; echo "server exited" >&2; exit 1; fi
    sleep 0.1
  done
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  grep -o "Ready in [0-9.a-zµ]*" "$log" | head -1
}

# Drop the file from the page cache is not possible without privileges on
# every machine; the generator just wrote it, so the scan reads from memory
# as a start after a recent install would.
first=$(start_once first)
scan=$(grep -o 'program file scanned.*' "$WORK/server-first.log" | grep -o 'elapsed=[^ ]*' | head -1 || true)
second=$(start_once second)
rescan=$(grep -c 'program file scanned' "$WORK/server-second.log" || true)

echo
echo "program file:           ${SIZE_MB} MB"
echo "scan (first start):     ${scan:-not logged}   goal <= 500ms"
echo "first start:            ${first}"
echo "start with cached scan: ${second}   goal <= 300ms (scanned again: ${rescan} times, want 0)"
