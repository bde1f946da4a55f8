#!/usr/bin/env bash
# Load benchmark of the HTTP layer, side by side with a plain Go net/http
# reference server (bench/refserver/main.go) doing equal work per request
# (request id, one log record per request in a file, cookie gate, JSON).
#
# Drives /api/health and a gated JSON route (/api/roots) with wrk at 64, 256
# and 1000 connections on both servers and prints the ratio of requests per
# second and p99, then holds 10,000 idle keep-alive connections and reports
# the server's resident memory and the health probe's latency meanwhile.
#
# Goals: >= 1.5x the reference's req/s at 64 connections; >= 1.0x with a p99
# no worse than the reference's at 1000; 10,000 idle keep-alive connections
# under 100 MB RSS.
#
#   bench/http_bench.sh
#   DURATION=5s CONNS_LIST="64 256" IDLE=2000 bench/http_bench.sh
#
# Installs Debian's golang-go (with sudo when not root) when `go` is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
DURATION=${DURATION:-10s}
CONNS_LIST=${CONNS_LIST:-"64 256 1000"}
THREADS=${THREADS:-4}
IDLE=${IDLE:-10000}
ROUTE=/api/roots

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no server binary at $BIN (build first)" >&2; exit 1; }
if ! command -v go >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq golang-go >/dev/null
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port below the kernel's ephemeral range (wrk's client sockets take ports
# there) with the next two free too: the server also listens on port+1 (SSH
# tunnel) and port+2 (development listener).
freeport() {
  python3 - <<'PY'
import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(500):
    p = random.randint(20000, 32000)
    if all(free(p + i) for i in range(3)):
        print(p)
        break
PY
}

# fernlathe, in an empty folder so no config, "public" or "web" folder of the
# source tree is used. wrk connects from one address, so the per-address
# connection cap is lifted for the benchmark; so are the log caps, which a
# run reaches in seconds and past which lines are only counted: like the
# reference, the server writes every request's record.
PORT=$(freeport)
BASE="http://127.0.0.1:$PORT"
(cd "$WORK" && FERNLATHE_MAX_CONNS_PER_ADDR=0 FERNLATHE_LOG_MAX_FILE_BYTES=$((1 << 40)) \
  FERNLATHE_LOG_MAX_DIR_BYTES=$((1 << 40)) exec "$BIN" --port "$PORT" --data-dir "$WORK/data") \
  >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
for _ in $(seq 1 100); do
  curl -fsS "$BASE/api/health" >/dev/null 2>&1 && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited:" >&2; cat "$WORK/server.log" >&2; exit 1; }
  sleep 0.1
done
PASSWORD=$(cat "$WORK/data/auto-password")
COOKIE=$(curl -sS -o /dev/null -D - -X POST -H 'Content-Type: application/json' \
  --data "{\"password\":\"$PASSWORD\"}" "$BASE/login" |
  awk 'tolower($1) == "set-cookie:" { split($2, a, ";"); print a[1] }' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "login failed" >&2; exit 1; }

# The reference.
(cd "$ROOT/bench/refserver" && GO111MODULE=off go build -o "$WORK/refserver" main.go)
RPORT=$(freeport)
REF="http://127.0.0.1:$RPORT"
"$WORK/refserver" -addr "127.0.0.1:$RPORT" -log "$WORK/refserver.log" -cookie "$COOKIE" >/dev/null 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 100); do curl -fsS "$REF/api/health" >/dev/null 2>&1 && break; sleep 0.1; done

# "rps p99_ms" of one wrk run.
measure() {
  local conns=$1 url=$2; shift 2
  local out
  out=$(wrk -t"$THREADS" -c"$conns" -d"$DURATION" --latency "$@" "$url")
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f\n", rps, p99 }' <<<"$out"
}

echo "HTTP bench: wrk $THREADS threads, $DURATION per run; fernlathe vs Go net/http reference"
printf '%-14s %6s | %10s %9s | %10s %9s | %7s %9s\n' route conns "fl req/s" "fl p99ms" "go req/s" "go p99ms" "rps x" "p99 x"
for conns in $CONNS_LIST; do
  for route in /api/health "$ROUTE"; do
    read -r frps fp99 < <(measure "$conns" "$BASE$route" -H "Cookie: $COOKIE")
    read -r grps gp99 < <(measure "$conns" "$REF$route" -H "Cookie: $COOKIE")
    awk -v r="$route" -v c="$conns" -v a="$frps" -v b="$fp99" -v x="$grps" -v y="$gp99" 'BEGIN {
      printf "%-14s %6d | %10d %9.2f | %10d %9.2f | %6.2fx %8.2fx\n", r, c, a, b, x, y, (x > 0 ? a / x : 0), (y > 0 ? b / y : 0) }'
  done
done
echo "(rps x: fernlathe / reference, higher is better; p99 x: fernlathe / reference, lower is better)"
echo "goals: rps x >= 1.5 at 64 connections; rps x >= 1.0 and p99 x <= 1.0 at 1000 connections"

# Idle keep-alive connections: each sends one request, reads the answer and
# stays open; then the server's RSS and the health probe's latency.
python3 - "$PORT" "$SERVER_PID" "$IDLE" <<'PY'
import socket, sys, time, selectors
port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0
def threads():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
before = rss_mb()
req = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks = []
for i in range(n):
    # Spread over loopback source addresses so no ephemeral-port range runs out.
    s = socket.socket()
    s.bind((f"127.0.{1 + i // 20000}.{2 + (i // 250) % 250}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
got = 0
for s in socks:
    s.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    if data.startswith(b"HTTP/1.1 200"):
        got += 1
time.sleep(2)
after = rss_mb()
lat = []
for _ in range(20):
    t = time.monotonic()
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while c.recv(4096):
        pass
    c.close()
    lat.append((time.monotonic() - t) * 1000)
    time.sleep(0.05)
lat.sort()
print(f"idle keep-alive: {got}/{n} connections answered and held; server RSS {before:.1f} MB before, "
      f"{after:.1f} MB with them (goal < 100 MB); {threads()} threads; "
      f"health meanwhile p50 {lat[len(lat)//2]:.1f} ms, max {lat[-1]:.1f} ms")
for s in socks:
    s.close()
PY
