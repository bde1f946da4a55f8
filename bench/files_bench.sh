#!/usr/bin/env bash
# Listing benchmark of the workspace: generates a project of 100,000 files
# (905 folders of 100, a tenth of them hidden, and one folder of 10,000
# entries of which 9,500 are files), starts
# build/fernlathe on a free loopback port, and times
#   /api/files  against  `find -printf` over the same tree (same run)
#   /api/dir    on the folder of 10,000 entries
#   the server's RSS after the listings were answered, against its RSS
#   before the first one (same run): a large listing's memory goes back
# Each figure is the median of RUNS requests, shown beside its goal.
#
#   bench/files_bench.sh
#   RUNS=9 FILES_DIRS=2000 bench/files_bench.sh
#
# The machine's load counts: on a busy machine both /api/files and find slow
# down, so the ratio is the steadier figure.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
RUNS=${RUNS:-5}
FILES_DIRS=${FILES_DIRS:-905}
FILES_PER_DIR=${FILES_PER_DIR:-100}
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

echo "generating $((FILES_DIRS * FILES_PER_DIR)) files and a folder of 10,000 entries..."
python3 - "$WORK/proj" "$FILES_DIRS" "$FILES_PER_DIR" <<'PY'
import os, sys
root, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
exts = [".go", ".md", ".png", ".txt", ".json", ".bin"]
for d in range(dirs):
    p = os.path.join(root, "tree", f"pkg{d:04d}" if d % 10 else f".hidden{d:04d}")
    os.makedirs(p, exist_ok=True)
    for f in range(per):
        with open(os.path.join(p, f"file{f:03d}{exts[f % len(exts)]}"), "w") as fh:
            fh.write("x" * (f % 7))
wide = os.path.join(root, "wide")
os.makedirs(wide, exist_ok=True)
for i in range(10000):
    if i % 20 == 0:
        os.mkdir(os.path.join(wide, f"dir{i:05d}"))
    else:
        open(os.path.join(wide, f"entry{i:05d}.txt"), "w").close()
PY

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
(cd "$WORK" && exec "$BIN" --port "$PORT" --data-dir "$WORK/data") >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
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
PROJECT_COOKIE=$(curl -sS -o /dev/null -D - -X POST -H "Cookie: $COOKIE" \
  --data "{\"path\":\"$WORK/proj\"}" "$BASE/api/project" |
  awk 'tolower($1) == "set-cookie:" && $2 ~ /fernlathe_project=/ { split($2, a, ";"); print a[1] }' | tr -d '\r')
[ -n "$PROJECT_COOKIE" ] || { echo "project choice failed" >&2; exit 1; }
H="Cookie: $COOKIE; $PROJECT_COOKIE"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# Milliseconds of one request, body discarded.
req_ms() { curl -sS -o /dev/null -w '%{time_total}\n' -H "$H" "$BASE$1" | awk '{ printf "%.1f\n", $1 * 1000 }'; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"; }
rss_before=$(rss_kib)
COUNT=$(curl -sS -H "$H" "$BASE/api/files" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
req_ms /api/files >/dev/null  # warm the page cache and the server
files_ms=$(for _ in $(seq "$RUNS"); do req_ms /api/files; done | median)
rss_after=$(rss_kib)
held_mib=$(awk -v a="$rss_before" -v b="$rss_after" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
find_ms=$(for _ in $(seq "$RUNS"); do
  s=$(date +%s%N)
  find "$WORK/proj" -printf '%P\t%s\t%TY-%Tm-%TdT%TH:%TM:%TS\n' >/dev/null
  e=$(date +%s%N)
  awk -v a="$s" -v b="$e" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'
done | median)
req_ms "/api/dir?path=wide" >/dev/null
dir_ms=$(for _ in $(seq "$RUNS"); do req_ms "/api/dir?path=wide"; done | median)
ratio=$(awk -v a="$files_ms" -v b="$find_ms" 'BEGIN { printf "%.2f", a / b }')

verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "ok" : "OVER" }'; }
printf '%-34s %10s   %s\n' "measure" "value" "goal"
printf '%-34s %8s ms   <= 300 ms (%s)\n' "/api/files ($COUNT files)" "$files_ms" "$(verdict "$files_ms" 300)"
printf '%-34s %8s ms\n' "find -printf, same tree" "$find_ms"
printf '%-34s %10s   <= 1.5 (%s)\n' "/api/files / find" "$ratio" "$(verdict "$ratio" 1.5)"
printf '%-34s %8s ms\n' "/api/dir (10,000 entries)" "$dir_ms"
printf '%-34s %8s MiB  <= 20 MiB over %.0f MiB before (%s)\n' "/api/files: RSS kept after answers" "$held_mib" \
  "$(awk -v a="$rss_before" 'BEGIN { print a / 1024 }')" "$(verdict "$held_mib" 20)"
