#!/usr/bin/env bash
# Reverse-proxy throughput and memory: a plain HTTP target on 127.0.0.2
# serves a file of SIZE_MB (1 GB by default); the server forwards it through
# the reverse proxy it runs on 127.0.0.1 for a non-local target. Both the
# direct download and the proxied one are timed in the same run, and the
# server's resident memory is sampled during the proxied download.
#
#   bench/proxy_bench.sh             # 1 GB
#   SIZE_MB=256 bench/proxy_bench.sh
#
# Goals: proxied throughput >= 0.7x direct; RSS stays flat (the body is
# streamed, never held).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
SIZE_MB=${SIZE_MB:-1024}
[ -x "$BIN" ] || { echo "no server binary at $BIN (build first)" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT=$(freeport)
SSH_PORT=$(freeport)
TARGET_PORT=$(freeport)
BASE="http://127.0.0.1:$PORT"

# The target: a sparse file served by a small threaded Python server that
# streams with sendfile, so the target itself is not the bottleneck.
mkdir -p "$WORK/www"
truncate -s "${SIZE_MB}M" "$WORK/www/big.bin"
cat >"$WORK/target.py" <<'PY'
import http.server, os, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = os.path.join(sys.argv[2], "big.bin")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.flush()
            os.sendfile(self.connection.fileno(), f.fileno(), 0, size) if False else self.connection.sendfile(f)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
S(("127.0.0.2", int(sys.argv[1])), H).serve_forever()
PY
python3 "$WORK/target.py" "$TARGET_PORT" "$WORK/www" &
PIDS+=($!)

mkdir -p "$WORK/config"
printf 'password: bench-pass\nport_forward:\n  port: %s\n' "$SSH_PORT" >"$WORK/config/config.yaml"
(cd "$WORK" && exec "$BIN" --port "$PORT" --data-dir "$WORK/data") >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=($SERVER_PID)
for _ in $(seq 1 100); do
  curl -fsS "$BASE/api/health" >/dev/null 2>&1 && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited:" >&2; cat "$WORK/server.log" >&2; exit 1; }
  sleep 0.1
done
for _ in $(seq 1 100); do curl -fsS -o /dev/null "http://127.0.0.2:$TARGET_PORT/" -r 0-0 2>/dev/null && break; sleep 0.1; done

COOKIE=$(curl -sS -o /dev/null -D - -X POST -H 'Content-Type: application/json' \
  --data '{"password":"bench-pass"}' "$BASE/login" |
  awk 'tolower($1) == "set-cookie:" { split($2, a, ";"); print a[1] }' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "login failed" >&2; exit 1; }
LOCAL=$(curl -fsS -H "Cookie: $COOKIE" -H 'Content-Type: application/json' -X POST \
  --data "{\"port\":$TARGET_PORT,\"host\":\"127.0.0.2\",\"name\":\"bench\"}" "$BASE/api/proxy/ports" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["localPort"])')

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"; }

download() { curl -fsS -o /dev/null -w '%{speed_download} %{size_download}' "$1"; }

# The machine may be shared: alternate the two downloads ROUNDS times and
# keep the best speed of each, so a burst of load elsewhere does not decide.
ROUNDS=${ROUNDS:-3}
RSS_BEFORE=$(rss_kb)
(while true; do r=$(rss_kb 2>/dev/null || echo 0); echo "$r"; sleep 0.1; done) >"$WORK/rss.txt" &
SAMPLER=$!
DIRECT="0 0"
PROXIED="0 0"
best() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] > x[1] ? b : a) }'; }
for _ in $(seq 1 "$ROUNDS"); do
  DIRECT=$(best "$DIRECT" "$(download "http://127.0.0.2:$TARGET_PORT/big.bin")")
  PROXIED=$(best "$PROXIED" "$(download "http://127.0.0.1:$LOCAL/big.bin")")
done
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
PEAK=$(sort -n "$WORK/rss.txt" | tail -1)

python3 - "$DIRECT" "$PROXIED" "$RSS_BEFORE" "$PEAK" "$SIZE_MB" <<'PY'
import sys
d_speed, d_size = map(float, sys.argv[1].split())
p_speed, p_size = map(float, sys.argv[2].split())
before, peak, size_mb = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ratio = p_speed / d_speed if d_speed else 0
print(f"download of {size_mb} MB from a target on 127.0.0.2 (best of each over the rounds)")
print(f"  direct          {d_speed/1e6:9.1f} MB/s  ({int(d_size)} bytes)")
print(f"  reverse proxy   {p_speed/1e6:9.1f} MB/s  ({int(p_size)} bytes)")
print(f"  ratio           {ratio:9.2f}x   goal >= 0.70x  {'OK' if ratio >= 0.7 else 'BELOW GOAL'}")
growth = (peak - before) / 1024
print(f"  server RSS      {before/1024:.1f} MB before, {peak/1024:.1f} MB peak during the downloads "
      f"(+{growth:.1f} MB)  goal: flat (< 32 MB growth)  {'OK' if growth < 32 else 'ABOVE GOAL'}")
PY
