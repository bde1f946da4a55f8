#!/usr/bin/env bash
# Load test of the HTTP layer: starts build/fernlathe on a free loopback port
# with a temporary data folder, logs in with the generated password, and
# drives the health probe and a gated JSON route with wrk.
#
#   bench/http_bench.sh                 # 10 s per route, 64 connections
#   DURATION=30s CONNS=256 bench/http_bench.sh
#   ROUTE=/api/ai/sessions bench/http_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
ROUTE=${ROUTE:-/api/roots}

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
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

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"

# Run in the empty work folder so no config file, "public" or "web" folder
# of the source tree is picked up.
(cd "$WORK" && exec "$BIN" --port "$PORT" --data-dir "$WORK/data") >"$WORK/server.log" 2>&1 &
SERVER_PID=$!

for _ in $(seq 1 100); do
  curl -fsS "$BASE/api/health" >/dev/null 2>&1 && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited:" >&2; cat "$WORK/server.log" >&2; exit 1; }
  sleep 0.1
done
curl -fsS "$BASE/api/health" >/dev/null || { echo "server did not answer" >&2; cat "$WORK/server.log" >&2; exit 1; }

PASSWORD=$(cat "$WORK/data/auto-password")
COOKIE=$(curl -sS -o /dev/null -D - -X POST -H 'Content-Type: application/json' \
  --data "{\"password\":\"$PASSWORD\"}" "$BASE/login" |
  awk 'tolower($1) == "set-cookie:" { split($2, a, ";"); print a[1] }' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "login failed" >&2; exit 1; }
STATUS=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" "$BASE$ROUTE")

run() {
  local name=$1 url=$2; shift 2
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "$url")
  local rps p50 p90 p99 non2xx
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p90=$(awk '$1 == "90%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$out")
  printf '%-28s %12s req/s   p50 %-9s p90 %-9s p99 %-9s %s\n' "$name" "$rps" "$p50" "$p90" "$p99" \
    "${non2xx:+(non-2xx: $non2xx)}"
}

echo "fernlathe HTTP bench: $CONNS connections, $THREADS threads, $DURATION per route"
run "GET /api/health" "$BASE/api/health"
run "GET $ROUTE (gated, $STATUS)" "$BASE$ROUTE" -H "Cookie: $COOKIE"
