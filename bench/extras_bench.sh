#!/usr/bin/env bash
# Workspace extras benchmark: starts build/fernlathe on a free loopback port
# on a generated project and measures, beside their goals,
#   /api/file/archive of 10,000 small files and one 256 MiB file: time,
#     throughput and the server's peak memory growth (the archive streams,
#     so memory must not grow with its size)
#   /api/file/archive of SMALL_FILES (180,000) small files against `zip -r`
#     of the same folder in the same run (goal: at most twice its time)
#   /api/file/thumb of a 4,000 x 3,000 PNG at 200 px
#   /api/file/symbols of a TypeScript file of about 1 MiB (first and later
#     requests: the tagger is built once per language; parsing alone takes
#     most of the time, about 400 ms of 700 on this machine)
# Only the memory bound has a goal; the other figures are for comparison.
#
#   bench/extras_bench.sh
#   RUNS=9 SMALL_FILES=50000 bench/extras_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${FERNLATHE_BIN:-$ROOT/build/fernlathe}
RUNS=${RUNS:-5}
SMALL_FILES=${SMALL_FILES:-180000}
command -v zip >/dev/null || { echo "zip is needed for the peer figure" >&2; exit 1; }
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

echo "generating the project..."
python3 - "$WORK/proj" "$SMALL_FILES" <<'PY'
import os, sys, zlib, struct
root = sys.argv[1]
for i in range(int(sys.argv[2])):
    d = os.path.join(root, "small", f"d{i // 1000:03d}")
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.txt"), "w") as f:
        f.write(f"line {i}\n" * (1 + i % 8))
for i in range(10000):
    d = os.path.join(root, "many", f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.txt"), "w") as f:
        f.write(f"file {i}\n" * (i % 20))
with open(os.path.join(root, "many", "large.bin"), "wb") as f:
    for _ in range(256):
        f.write(os.urandom(1 << 20))
# A 4000 x 3000 RGB PNG of a gradient.
w, h = 4000, 3000
base = bytearray(3 * w)
base[0::3] = bytes(x * 255 // w for x in range(w))
base[2::3] = b"\x80" * w
rows = []
for y in range(h):
    base[1::3] = bytes([y * 255 // h]) * w
    rows.append(b"\x00" + bytes(base))
rows = b"".join(rows)
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
open(os.path.join(root, "big.png"), "wb").write(png)
# About 1 MiB of TypeScript.
parts = []
i = 0
while sum(map(len, parts)) < 1000 * 1024:
    parts.append(f"export class C{i} {{\n  run{i}(x: number): number {{\n    return x * {i};\n  }}\n}}\n\n"
                 f"export function f{i}(a: string): string {{\n  return a + '{i}';\n}}\n\n")
    i += 1
open(os.path.join(root, "big.ts"), "w").write("".join(parts))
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
req_ms() { curl -sS -o /dev/null -w '%{time_total}\n' -H "$H" "$BASE$1" | awk '{ printf "%.1f\n", $1 * 1000 }'; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status"; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "ok" : "OVER" }'; }

before=$(hwm_kib)
read -r zip_s zip_bytes < <(curl -sS -o "$WORK/out.zip" -w '%{time_total} %{size_download}\n' -H "$H" \
  -H 'Content-Type: application/json' --data '{"paths":["many"]}' "$BASE/api/file/archive")
after=$(hwm_kib)
entries=$(unzip -Z1 "$WORK/out.zip" | wc -l)
grow_mib=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
mbps=$(awk -v s="$zip_s" -v b="$zip_bytes" 'BEGIN { printf "%.0f", b / 1048576 / s }')

# Many small files: the server's archive and `zip -r` of the same folder,
# both from a warm page cache (the server's walk warmed it for zip).
small_s=$(curl -sS -o "$WORK/small.zip" -w '%{time_total}\n' -H "$H" \
  -H 'Content-Type: application/json' --data '{"paths":["small"]}' "$BASE/api/file/archive")
small_entries=$(unzip -Z1 "$WORK/small.zip" | wc -l)
zipr_start=$(date +%s%N)
(cd "$WORK/proj" && zip -qr "$WORK/small-zipr.zip" small)
zipr_s=$(awk -v a="$zipr_start" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
small_ratio=$(awk -v a="$small_s" -v b="$zipr_s" 'BEGIN { printf "%.2f", a / b }')
rm -f "$WORK/small.zip" "$WORK/small-zipr.zip"

req_ms "/api/file/thumb?path=big.png&w=200" >/dev/null
thumb_ms=$(for _ in $(seq "$RUNS"); do req_ms "/api/file/thumb?path=big.png&w=200"; done | median)
first_ms=$(req_ms "/api/file/symbols?path=big.ts")
sym_ms=$(for _ in $(seq "$RUNS"); do req_ms "/api/file/symbols?path=big.ts"; done | median)

printf '%-44s %12s   %s\n' "measure" "value" "goal"
printf '%-44s %12s\n' "archive: entries / size" "$entries / $((zip_bytes / 1048576)) MiB"
printf '%-44s %9s MiB/s\n' "archive: throughput" "$mbps"
printf '%-44s %8s MiB   <= 32 MiB (%s)\n' "archive: server peak memory growth" "$grow_mib" "$(verdict "$grow_mib" 32)"
printf '%-44s %12s\n' "archive: $small_entries entries of small files" "$(printf '%.2f s' "$small_s")"
printf '%-44s %12s\n' "zip -r of the same folder (peer)" "$(printf '%.2f s' "$zipr_s")"
printf '%-44s %12s   <= 2 (%s)\n' "archive / zip -r" "$small_ratio" "$(verdict "$small_ratio" 2)"
printf '%-44s %9s ms\n' "thumb: 4000x3000 PNG at 200 px (median)" "$thumb_ms"
printf '%-44s %9s ms\n' "symbols: 1 MiB TypeScript, first request" "$first_ms"
printf '%-44s %9s ms\n' "symbols: 1 MiB TypeScript (median)" "$sym_ms"
