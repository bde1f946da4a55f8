#!/usr/bin/env python3
"""Chat under load and a year of history (not a test). Starts build/fernlathe
on free loopback ports with temporary data folders and fake claude-kind
agents, and reports, each figure beside its goal and a peer measured in the
same run:

history (a database filled with sqlite3 from the schema of a first start)
  - start-up on the year of history (goal <= 100 ms; peer: an empty file)
  - the sessions page of a project with 250 sessions / 44,000 messages
    (goal <= 20 ms; peer: a project with 5 sessions)
  - the newest history page of a 20,000-message session (goal <= 20 ms)
  - the server's peak memory for GET /api/ai/history of that session
    (bounded whatever its size; peer: the same for a 200-message session)
storage
  - bytes written per stored byte for a 1 MB answer (goal <= 3): the bytes
    the executor hands to the database (the pieces of the growing answer
    and the final answer, from its "answer stored" log record) over the
    answer's size; beside it every write() byte of the process, which adds
    SQLite's WAL and checkpoint, the log and the agent's raw output
turns
  - 50 turns at once x 2,000 lines at 2 ms: all complete, agent line -> stream
    p99 (goal <= 50 ms), /api/health p99 meanwhile (goal <= 20 ms)
  - 200 turns at once at 50 lines/s: all complete, p99 (goal <= 100 ms)
  - threads and resident memory after the runs

    bench/chat_load_bench.py                       # everything, full sizes
    PARTS=history SESSIONS=5000 MESSAGES=500000 bench/chat_load_bench.py
    PARTS=turns TURNS=50 LINES=2000 SLOW_TURNS=200 SLOW_LINES=500 bench/chat_load_bench.py
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_stream_bench import SSEReader, events, free_port, proc_status  # noqa: E402
from chat_stream_bench import pct as sorted_pct  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
# Optional: another build (say, of the main branch) whose start-up on the same
# year of history is reported beside this one's.
PEER_BIN = os.environ.get("PEER_BIN", "")
PARTS = os.environ.get("PARTS", "history,storage,turns").split(",")
SESSIONS = int(os.environ.get("SESSIONS", "5000"))
MESSAGES = int(os.environ.get("MESSAGES", "500000"))
ANSWER_BYTES = int(os.environ.get("ANSWER_BYTES", "2000"))
TURNS = int(os.environ.get("TURNS", "50"))
LINES = int(os.environ.get("LINES", "2000"))
SLOW_TURNS = int(os.environ.get("SLOW_TURNS", "200"))
SLOW_LINES = int(os.environ.get("SLOW_LINES", "500"))
RUNS = int(os.environ.get("RUNS", "30"))

# Prints numbered, time-stamped text deltas: LINES lines every PAUSE seconds
# (0: one burst), then a result line.
AGENT = r'''#!/usr/bin/env python3
import json, os, sys, time
sys.stdin.read()
n = int(os.environ.get("FL_LINES", "2000")); pause = float(os.environ.get("FL_PAUSE", "0.002"))
pad = "x" * int(os.environ.get("FL_PAD", "20"))
w = sys.stdout.write
def out(o):
    w(json.dumps(o, separators=(",", ":")) + "\n")
out({"type": "system", "subtype": "init", "session_id": "s"})
out({"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}})
sys.stdout.flush()
for i in range(n):
    out({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
         "delta": {"type": "text_delta", "text": "L%05d %d %s\n" % (i, time.time_ns(), pad)}}})
    if pause:
        sys.stdout.flush(); time.sleep(pause)
out({"type": "result", "subtype": "success", "is_error": False, "result": "ok", "session_id": "s"})
sys.stdout.flush()
'''


def pct(vals, p):
    return sorted_pct(sorted(vals), p)


def proc_io(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = int(v)
    return out


def line(name, value, unit, goal=None, peer=None, better="low"):
    s = "%-58s %10.2f %s" % (name, value, unit)
    if goal is not None:
        ok = value <= goal if better == "low" else value >= goal
        s += "   goal %s %g %s" % ("<=" if better == "low" else ">=", goal, "ok" if ok else "OVER GOAL")
    if peer is not None:
        s += "   peer %s" % peer
    print(s, flush=True)


class Server:
    def __init__(self, work, data, agents=(), log_level="warn"):
        self.work, self.data = work, data
        self.log = os.path.join(work, "server.log")
        os.makedirs(os.path.join(work, "config", "agents"), exist_ok=True)
        os.makedirs(os.path.join(work, "bin"), exist_ok=True)
        for name, env in agents:
            path = os.path.join(work, "bin", name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n%s exec %s\n" % (env, os.path.join(work, "bin", "agent.py")))
            os.chmod(path, 0o755)
            with open(os.path.join(work, "config", "agents", name + ".yaml"), "w") as f:
                f.write("id: %s\nname: %s\nbackend: claude\ncommand: %s\nmodels:\n  - {id: m, name: M}\n" % (name, name, path))
        if agents:
            with open(os.path.join(work, "bin", "agent.py"), "w") as f:
                f.write(AGENT)
            os.chmod(os.path.join(work, "bin", "agent.py"), 0o755)
        with open(os.path.join(work, "config", "config.yaml"), "w") as f:
            f.write("localhost_auth_exempt: true\nlog_level: %s\nsession:\n  max_count: 100000\n" % log_level)
        self.proc = None

    def start(self, binary=None):
        self.port = free_port()
        env = dict(os.environ, HOME=self.work, PATH=os.path.join(self.work, "bin") + ":/usr/bin:/bin")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([binary or BIN, "--data-dir", self.data, "--port", str(self.port)], cwd=self.work, env=env,
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))
        while True:
            if self.proc.poll() is not None:
                sys.exit("server exited early")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/health")
                if c.getresponse().status == 200:
                    c.close()
                    return (time.perf_counter() - t0) * 1000
            except OSError:
                time.sleep(0.002)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def headers(self, project):
        return {"Cookie": "fl%d_fernlathe_project=%s" % (self.port, urllib.parse.quote(project, safe="/"))}

    def req(self, method, path, project, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        h = self.headers(project)
        if body is not None:
            h["Content-Type"] = "application/json"
            body = json.dumps(body)
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            raise RuntimeError("%s %s answered %d: %s" % (method, path, r.status, data[:200]))
        return data


def timed(srv, path, project):
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        c.request("GET", path, headers=srv.headers(project))
        r = c.getresponse()
        r.read()
        times.append((time.perf_counter() - t0) * 1000)
        assert r.status == 200, (path, r.status)
    c.close()
    return pct(times, 50)


# ---- a year of history --------------------------------------------------------

def fill_year(db, root):
    """SESSIONS sessions with MESSAGES messages: a busy project of 250 sessions
    and 44,000 messages (one of them 20,000 long), a small project of 5, and
    the rest spread over 20 more projects."""
    con = sqlite3.connect(db, timeout=60)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=OFF")
    rnd = random.Random(1)
    answer_text = "word " * (ANSWER_BYTES // 5)
    busy, small = os.path.join(root, "busy"), os.path.join(root, "small")
    plan = []  # (project, session id, message count)
    big_sid = str(uuid.uuid4())
    plan.append((busy, big_sid, 20000))
    per = (44000 - 20000) // 249
    for _ in range(249):
        plan.append((busy, str(uuid.uuid4()), per))
    for _ in range(5):
        plan.append((small, str(uuid.uuid4()), 40))
    small_sid = plan[-1][1]
    rest = max(0, SESSIONS - len(plan))
    left = max(0, MESSAGES - sum(p[2] for p in plan))
    for i in range(rest):
        plan.append((os.path.join(root, "p%d" % (i % 20)), str(uuid.uuid4()), left // rest if rest else 0))
    base = 1700000000
    t = 0
    for project, sid, n in plan:
        t += 1
        con.execute("INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, created_at, updated_at, "
                    "last_read_at) VALUES (?, ?, 'claude', 't', 'a', ?, ?, ?)",
                    (sid, project, stamp(base + t), stamp(base + 10 ** 6 + t), stamp(base + 10 ** 6 + t - 600)))
        rows = []
        for i in range(n):
            user = i % 2 == 0
            content = ("question %d" % i) if user else json.dumps(
                {"blocks": [{"type": "text", "text": answer_text[: rnd.randint(ANSWER_BYTES // 2, ANSWER_BYTES)]}],
                 "metadata": {"model": "m"}}, separators=(",", ":"))
            rows.append((project, "user" if user else "assistant", content, sid, stamp(base + t * 1000 + i)))
        con.executemany("INSERT INTO chat_history (project_path, role, content, session_id, backend, created_at, indexed) "
                        "VALUES (?, ?, ?, ?, 'claude', ?, 1)", rows)
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return busy, small, big_sid, small_sid


def stamp(sec):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(sec))


def peak_rss_during(srv, fn):
    # Resets the peak to the current size, then reads it after the call.
    with open("/proc/%d/clear_refs" % srv.proc.pid, "w") as f:
        f.write("5")
    before = int(proc_status(srv.proc.pid)["VmRSS"].split()[0])
    fn()
    peak = int(proc_status(srv.proc.pid)["VmHWM"].split()[0])
    return before / 1024.0, peak / 1024.0


def part_history(tmp):
    work = os.path.join(tmp, "history")
    data = os.path.join(work, "data")
    srv = Server(work, data)
    empty_ms = srv.start()  # the first start makes the schema
    srv.stop()
    print("filling %d sessions / %d messages ..." % (SESSIONS, MESSAGES), flush=True)
    t0 = time.time()
    busy, small, big_sid, small_sid = fill_year(os.path.join(data, "FernLathe.db"), work)
    size_mb = os.path.getsize(os.path.join(data, "FernLathe.db")) / 1e6
    print("filled in %.0f s, %.0f MB" % (time.time() - t0, size_mb), flush=True)
    starts = []
    for _ in range(3):
        starts.append(srv.start())
        srv.stop()
    peer = "%.1f ms for the first start of an empty file" % empty_ms
    if PEER_BIN:
        peer_ms = srv.start(PEER_BIN)
        srv.stop()
        peer += "; %.1f ms for %s" % (peer_ms, PEER_BIN)
    line("start-up, year of history (best of 3)", min(starts), "ms", 100, peer)
    srv.start()
    try:
        small_ms = timed(srv, "/api/ai/sessions?limit=20", small)
        line("sessions page, 250 sessions / 44,000 messages (p50)", timed(srv, "/api/ai/sessions?limit=20", busy),
             "ms", 20, "%.2f ms for 5 sessions" % small_ms)
        line("newest history page of 20,000 messages (p50)", timed(srv, "/api/ai/chat?session_id=%s&limit=50" % big_sid, busy),
             "ms", 20, "%.2f ms for 40" % timed(srv, "/api/ai/chat?session_id=%s&limit=50" % small_sid, small))
        got = {}
        b0, small_peak = peak_rss_during(srv, lambda: srv.req("GET", "/api/ai/history?session_id=" + small_sid, small))
        b1, big_peak = peak_rss_during(srv, lambda: got.setdefault("n", len(srv.req("GET", "/api/ai/history?session_id=" + big_sid, busy))))
        line("whole history of 20,000 messages: peak RSS - RSS before", big_peak - b1, "MB", None,
             "%.1f MB for 40 messages; answer %.0f MB" % (small_peak - b0, got["n"] / 1e6))
    finally:
        srv.stop()


# ---- turns ----------------------------------------------------------------------

class Stream:
    """One SSE reader: records the latency of every stamped line it sees."""

    def __init__(self, srv, project, sid):
        self.lat, self.lines, self.last = [], 0, None
        self.sock = socket.create_connection(("127.0.0.1", srv.port), 300)
        self.sock.sendall(("GET /api/ai/chat/stream?session_id=%s HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                           % (sid, srv.headers(project)["Cookie"])).encode())

    def run(self):
        try:
            for name, data in events(SSEReader(self.sock)):
                self.last = name
                if name == "content":
                    now = time.time_ns()
                    for ln in json.loads(data).get("content", "").split("\n"):
                        f = ln.split(" ")
                        if ln.startswith("L") and len(f) > 1 and f[1].isdigit():
                            self.lines += 1
                            self.lat.append((now - int(f[1])) / 1e6)
                if name in ("done", "error", "cancelled"):
                    break
        except OSError:
            pass
        self.sock.close()


def run_turns(srv, project, agent, n, want_lines):
    sids = [json.loads(srv.req("POST", "/api/ai/sessions", project, {"agentId": agent}))["sessionId"] for _ in range(n)]
    health, stop = [], threading.Event()

    def poll():
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        while not stop.is_set():
            t0 = time.perf_counter()
            c.request("GET", "/api/health")
            c.getresponse().read()
            health.append((time.perf_counter() - t0) * 1000)
            time.sleep(0.01)

    hp = threading.Thread(target=poll)
    hp.start()
    streams = []
    for sid in sids:
        srv.req("POST", "/api/ai/chat?session_id=" + sid, project, {"message": "go", "agentId": agent})
        streams.append(Stream(srv, project, sid))
    threads = [threading.Thread(target=s.run) for s in streams]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Every answer stored whole, once.
    complete = 0
    for sid in sids:
        for _ in range(600):
            page = json.loads(srv.req("GET", "/api/ai/chat?session_id=%s&limit=10" % sid, project))
            msgs = page["messages"]
            if msgs and not msgs[-1].get("streaming"):
                break
            time.sleep(0.1)
        blocks = json.loads(msgs[-1]["content"]).get("blocks", [])
        text = "".join(b.get("text", "") for b in blocks if b.get("type") == "text")
        nums = [int(x[1:6]) for x in text.split("\n") if x.startswith("L")]
        complete += nums == list(range(want_lines))
    stop.set()
    hp.join()
    lat = [x for s in streams for x in s.lat]
    ends = sum(s.last == "done" for s in streams)
    return complete, ends, pct(lat, 50), pct(lat, 99), pct(health, 99), pct(health, 50)


def part_turns(tmp):
    work = os.path.join(tmp, "turns")
    project = os.path.join(work, "project")
    os.makedirs(project)
    srv = Server(work, os.path.join(work, "data"), agents=[
        ("fast", "FL_LINES=%d FL_PAUSE=0.002" % LINES),
        ("slow", "FL_LINES=%d FL_PAUSE=0.02" % SLOW_LINES),
        ("burst", "FL_LINES=20000 FL_PAUSE=0 FL_PAD=30"),
        ("one", "FL_LINES=200 FL_PAUSE=0.002")])
    srv.start()
    try:
        # Peer: one turn alone.
        _, _, _, p99one, _, _ = run_turns(srv, project, "one", 1, 200)
        complete, ends, p50, p99, h99, h50 = run_turns(srv, project, "fast", TURNS, LINES)
        line("%d turns x %d lines at 2 ms: complete" % (TURNS, LINES), complete, "turns", None, "%d ended with done" % ends)
        line("  agent line -> stream p99", p99, "ms", 50, "p50 %.1f ms; one turn alone p99 %.1f ms" % (p50, p99one))
        line("  /api/health p99 meanwhile", h99, "ms", 20, "p50 %.1f ms" % h50)
        complete, ends, p50, p99, h99, h50 = run_turns(srv, project, "slow", SLOW_TURNS, SLOW_LINES)
        line("%d turns x %d lines at 50 lines/s: complete" % (SLOW_TURNS, SLOW_LINES), complete, "turns", None,
             "%d ended with done" % ends)
        line("  agent line -> stream p99", p99, "ms", 100, "p50 %.1f ms" % p50)
        line("  /api/health p99 meanwhile", h99, "ms", 20, "p50 %.1f ms" % h50)
        time.sleep(2)
        st = proc_status(srv.proc.pid)
        line("threads after the runs", int(st["Threads"]), "", None)
        line("resident memory after the runs", int(st["VmRSS"].split()[0]) / 1024.0, "MB", None)
    finally:
        srv.stop()


def part_storage(tmp):
    work = os.path.join(tmp, "storage")
    project = os.path.join(work, "project")
    os.makedirs(project)
    srv = Server(work, os.path.join(work, "data"), log_level="info",
                 agents=[("burst", "FL_LINES=20000 FL_PAUSE=0 FL_PAD=30"), ("small", "FL_LINES=1000 FL_PAUSE=0 FL_PAD=30"),
                         ("slow", "FL_LINES=1000 FL_PAUSE=0.002 FL_PAD=1000")])
    srv.start()
    try:
        def one(agent):
            sid = json.loads(srv.req("POST", "/api/ai/sessions", project, {"agentId": agent}))["sessionId"]
            io0 = proc_io(srv.proc.pid)
            srv.req("POST", "/api/ai/chat?session_id=" + sid, project, {"message": "go", "agentId": agent})
            while True:  # polled through the small sessions list, not the answer
                ss = json.loads(srv.req("GET", "/api/ai/sessions?limit=50", project))["sessions"]
                if not any(s["id"] == sid and s.get("running") for s in ss):
                    break
                time.sleep(0.2)
            time.sleep(0.5)
            io1 = proc_io(srv.proc.pid)
            stored = flushed = 0
            for ln in open(srv.log, errors="replace"):
                if "answer stored" in ln and sid in ln:
                    f = dict(kv.split("=", 1) for kv in ln.split() if "=" in kv)
                    stored, flushed = int(f["bytes"]), int(f["flushed_bytes"])
            con = sqlite3.connect(os.path.join(srv.data, "FernLathe.db"))
            raw = con.execute("SELECT COALESCE(SUM(LENGTH(raw_output)), 0) FROM ai_raw_responses WHERE session_id = ?",
                              (sid,)).fetchone()[0]
            con.close()
            return (flushed + stored) / stored, (io1["wchar"] - io0["wchar"]) / stored, stored, raw
        for agent, what in (("burst", "burst"), ("slow", "at 2 ms a line")):
            ratio, wchar, size, raw = one(agent)
            sratio, swchar, ssize, _ = one("small")
            line("bytes written per stored byte, %.1f MB answer, %s" % (size / 1e6, what), ratio, "", 3,
                 "%.2f for a %.0f KB answer" % (sratio, ssize / 1e3))
            line("  all write() bytes of the process per stored byte", wchar, "", None,
                 "%.2f for %.0f KB; holds WAL, checkpoint, the log and %.1f MB of raw output"
                 % (swchar, ssize / 1e3, raw / 1e6))
    finally:
        srv.stop()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no server binary at %s (build first)" % BIN)
    tmp = tempfile.mkdtemp(prefix="fl-chat-load-")
    try:
        print("machine: %d cores, load average %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0]), flush=True)
        if "history" in PARTS:
            part_history(tmp)
        if "storage" in PARTS:
            part_storage(tmp)
        if "turns" in PARTS:
            part_turns(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
