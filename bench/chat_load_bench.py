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
    with /api/health p99 (goal <= 20 ms)
  - beside each p99, the p99 of the lines printed once every agent printed
    its first (the agents are programs of their own, started at once, and
    their start-up loads the machine), and the stream reader's CPU use
  - threads and resident memory after the runs
memory
  - anonymous memory of the server before MEM_TURNS short turns (one new
    session each, MEM_PARALLEL at a time), after the first tenth of them (a
    "week") and after all (a "year"), each once the turns have ended and
    the server settled: the year may cost no more than the week (goal: at
    most 4 MB more); threads and descriptors beside it
  - resident memory once 50 turns at once x 2,000 lines have ended, against
    the same server idle before them (freed memory given back)
cost
  - the CPU one short turn costs the machine, one turn after another: the
    server, the guard its agent runs under and the agent (peer: the same
    agent program run alone); what a turn's start takes from turns that
    already stream
  The streams are read from one selector loop in a process of its own and
  /api/health is polled from another, so the client's own scheduling does
  not count as the server's latency.

    bench/chat_load_bench.py                       # everything, full sizes
    PARTS=history SESSIONS=5000 MESSAGES=500000 bench/chat_load_bench.py
    PARTS=turns TURNS=50 LINES=2000 SLOW_TURNS=200 SLOW_LINES=500 bench/chat_load_bench.py
    PARTS=cost bench/chat_load_bench.py            # one turn's CPU, whole tree
    PARTS=memory MEM_TURNS=5000 bench/chat_load_bench.py
"""
import collections
import http.client
import json
import os
import multiprocessing
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_stream_bench import free_port, proc_status  # noqa: E402
from chat_stream_bench import pct as sorted_pct  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
# Optional: another build (say, of the main branch) whose start-up on the same
# year of history is reported beside this one's.
PEER_BIN = os.environ.get("PEER_BIN", "")
PARTS = os.environ.get("PARTS", "history,storage,turns,memory,cost").split(",")
SESSIONS = int(os.environ.get("SESSIONS", "5000"))
MESSAGES = int(os.environ.get("MESSAGES", "500000"))
ANSWER_BYTES = int(os.environ.get("ANSWER_BYTES", "2000"))
TURNS = int(os.environ.get("TURNS", "50"))
LINES = int(os.environ.get("LINES", "2000"))
SLOW_TURNS = int(os.environ.get("SLOW_TURNS", "200"))
SLOW_LINES = int(os.environ.get("SLOW_LINES", "500"))
RUNS = int(os.environ.get("RUNS", "30"))
MEM_TURNS = int(os.environ.get("MEM_TURNS", "5000"))
MEM_PARALLEL = int(os.environ.get("MEM_PARALLEL", "8"))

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

# The client side of the turns runs in two processes of its own, so that what
# the figures show is the server's: one selector loop reads every stream
# (non-blocking sockets, each taken as soon as its turn was posted), and one
# process polls /api/health. Threads in the posting process would share one
# interpreter lock with each other and with the poller, and a reader that
# starts only after every turn was posted finds lines the agents printed
# meanwhile waiting in its socket buffers: both showed up as server latency.

STAMP = re.compile(rb"L(\d{5}) (\d{16,20}) ")
TERMINAL = (b"done", b"error", b"cancelled")


class StreamState:
    """One chat stream read by the selector loop: its HTTP chunks, its SSE
    frames, and the latency of every stamped line it carried."""

    def __init__(self, sid, cookie, port):
        self.sid, self.lat, self.lines, self.last = sid, [], 0, None
        self.raw, self.body, self.head, self.need = b"", b"", False, None
        self.req = ("GET /api/ai/chat/stream?session_id=%s HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                    % (sid, cookie)).encode()
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))

    def feed(self, data, now):
        """Takes what one recv returned; True once the stream has ended."""
        self.raw += data
        ended = False
        while not ended:
            if not self.head:
                i = self.raw.find(b"\r\n\r\n")
                if i < 0:
                    return False
                self.raw, self.head = self.raw[i + 4:], True
            if self.need is None:
                i = self.raw.find(b"\r\n")
                if i < 0:
                    break
                self.need = int(self.raw[:i], 16)
                self.raw = self.raw[i + 2:]
                if self.need == 0:
                    ended = True
                    break
            if len(self.raw) < self.need + 2:
                break
            self.body += self.raw[:self.need]
            self.raw, self.need = self.raw[self.need + 2:], None
        while True:
            i = self.body.find(b"\n\n")
            if i < 0:
                return ended
            frame, self.body = self.body[:i], self.body[i + 2:]
            if not frame.startswith(b"event: "):
                continue
            name = frame[7:frame.find(b"\n")] if b"\n" in frame else frame[7:]
            self.last = name.decode()
            if name == b"content":
                for m in STAMP.finditer(frame):
                    self.lines += 1
                    stamp = int(m.group(2))
                    self.lat.append((stamp, (now - stamp) / 1e6))
            elif name in TERMINAL:
                return True


def read_streams(port, conn):
    """The reader process: opens a stream for every session id that arrives
    on conn and reads them all from one selector loop; when conn says no
    more are coming and every stream has ended, sends back per stream
    (lines, last event, latencies) and its own CPU time over its wall time."""
    sel = selectors.DefaultSelector()
    sel.register(conn.fileno(), selectors.EVENT_READ, None)
    live, results, more = 0, [], True
    t0, c0 = time.perf_counter(), os.times()
    while more or live:
        for key, mask in sel.select():
            st = key.data
            if st is None:
                msg = conn.recv()
                if msg is None:
                    more = False
                    sel.unregister(conn.fileno())
                    continue
                st = StreamState(msg[0], msg[1], port)
                sel.register(st.sock, selectors.EVENT_WRITE, st)
                live += 1
                continue
            if mask & selectors.EVENT_WRITE:
                st.sock.send(st.req)  # a few hundred bytes into an empty buffer
                sel.modify(st.sock, selectors.EVENT_READ, st)
                continue
            try:
                data = st.sock.recv(1 << 18)
            except OSError:
                data = b""
            now = time.time_ns()
            if not data or st.feed(data, now):
                sel.unregister(st.sock)
                st.sock.close()
                live -= 1
                results.append((st.sid, st.lines, st.last, st.lat))
    c1 = os.times()
    conn.send((results, (c1.user + c1.system - c0.user - c0.system) / (time.perf_counter() - t0)))


def poll_health(port, conn):
    """The health process: GET /api/health every 10 ms until conn says stop,
    then sends back the times in ms."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    while not conn.poll(0.01):
        t0 = time.perf_counter()
        c.request("GET", "/api/health")
        c.getresponse().read()
        times.append((time.perf_counter() - t0) * 1000)
    conn.send(times)


def run_turns(srv, project, agent, n, want_lines):
    sids = [json.loads(srv.req("POST", "/api/ai/sessions", project, {"agentId": agent}))["sessionId"] for _ in range(n)]
    ctx = multiprocessing.get_context("fork")
    reader_end, reader_conn = ctx.Pipe()
    health_end, health_conn = ctx.Pipe()
    reader = ctx.Process(target=read_streams, args=(srv.port, reader_conn), name="stream-reader")
    poller = ctx.Process(target=poll_health, args=(srv.port, health_conn), name="health-poller")
    reader.start()
    poller.start()
    cookie = srv.headers(project)["Cookie"]
    for sid in sids:
        srv.req("POST", "/api/ai/chat?session_id=" + sid, project, {"message": "go", "agentId": agent})
        reader_end.send((sid, cookie))
    reader_end.send(None)
    streams, reader_cpu = reader_end.recv()
    reader.join()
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
    health_end.send(None)
    health = health_end.recv()
    poller.join()
    lat = [x for s in streams for _, x in s[3]]
    ends = sum(s[2] == "done" for s in streams)
    # Lines printed once every agent printed its first: the agents' own
    # start-up (a program each, all at once) no longer loads the machine.
    all_up = max((s[3][0][0] for s in streams if s[3]), default=0)
    steady = [x for s in streams for t, x in s[3] if t > all_up]
    return Turns(complete, ends, pct(lat, 50), pct(lat, 99), pct(health, 99), pct(health, 50), reader_cpu,
                 pct(steady, 99), len(steady) / max(1, len(lat)))


Turns = collections.namedtuple("Turns", "complete ends p50 p99 h99 h50 reader_cpu steady_p99 steady_share")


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
        one = run_turns(srv, project, "one", 1, 200)
        t = run_turns(srv, project, "fast", TURNS, LINES)
        line("%d turns x %d lines at 2 ms: complete" % (TURNS, LINES), t.complete, "turns", None,
             "%d ended with done" % t.ends)
        line("  agent line -> stream p99", t.p99, "ms", 50, "p50 %.1f ms; one turn alone p99 %.1f ms" % (t.p50, one.p99))
        line("  the same once every agent runs (p99)", t.steady_p99, "ms", None,
             "%.0f%% of the lines; the rest were printed while agents still started" % (t.steady_share * 100))
        line("  /api/health p99 meanwhile", t.h99, "ms", 20, "p50 %.1f ms" % t.h50)
        line("  stream reader's CPU use (near 100%: the client is the limit)", t.reader_cpu * 100, "%")
        t = run_turns(srv, project, "slow", SLOW_TURNS, SLOW_LINES)
        line("%d turns x %d lines at 50 lines/s: complete" % (SLOW_TURNS, SLOW_LINES), t.complete, "turns", None,
             "%d ended with done" % t.ends)
        line("  agent line -> stream p99", t.p99, "ms", 100, "p50 %.1f ms" % t.p50)
        line("  the same once every agent runs (p99)", t.steady_p99, "ms", None,
             "%.0f%% of the lines; the rest were printed while agents still started" % (t.steady_share * 100))
        line("  /api/health p99 meanwhile", t.h99, "ms", 20, "p50 %.1f ms" % t.h50)
        line("  stream reader's CPU use", t.reader_cpu * 100, "%")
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


def memory_of(pid):
    st = proc_status(pid)
    kb = lambda k: int(st[k].split()[0]) / 1024.0
    return {"anon": kb("RssAnon"), "rss": kb("VmRSS"), "threads": int(st["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def settled(srv, project, seconds=5.0):
    # Nothing runs any more, then the server is left alone for a moment.
    while True:
        ss = json.loads(srv.req("GET", "/api/ai/sessions?limit=50", project))["sessions"]
        if not any(s.get("running") for s in ss):
            break
        time.sleep(0.2)
    time.sleep(seconds)
    return memory_of(srv.proc.pid)


def short_turns(srv, project, agent, n):
    import concurrent.futures

    def one(_):
        sid = json.loads(srv.req("POST", "/api/ai/sessions", project, {"agentId": agent}))["sessionId"]
        srv.req("POST", "/api/ai/chat?session_id=" + sid, project, {"message": "go", "agentId": agent})
        for _ in range(2000):
            page = json.loads(srv.req("GET", "/api/ai/chat?session_id=%s&limit=2" % sid, project))
            if not page["running"] and not any(m.get("streaming") for m in page["messages"]):
                return
            time.sleep(0.01)

    with concurrent.futures.ThreadPoolExecutor(MEM_PARALLEL) as pool:
        list(pool.map(one, range(n)))


def part_memory(tmp):
    work = os.path.join(tmp, "memory")
    project = os.path.join(work, "project")
    os.makedirs(project)
    srv = Server(work, os.path.join(work, "data"), agents=[("quick", "FL_LINES=5 FL_PAUSE=0 FL_PAD=10"),
                                                           ("fast", "FL_LINES=2000 FL_PAUSE=0.002")])
    srv.start()
    try:
        short_turns(srv, project, "quick", 20)  # caches and pools warmed
        before = settled(srv, project)
        week = max(1, MEM_TURNS // 10)
        short_turns(srv, project, "quick", week)
        after_week = settled(srv, project)
        short_turns(srv, project, "quick", MEM_TURNS - week)
        after_year = settled(srv, project)
        line("anonymous memory before %d short turns" % MEM_TURNS, before["anon"], "MB", None,
             "%d threads, %d descriptors" % (before["threads"], before["fds"]))
        line("  after %d of them (a week), settled" % week, after_week["anon"], "MB", None,
             "%d threads, %d descriptors" % (after_week["threads"], after_week["fds"]))
        line("  after all %d (a year), settled" % MEM_TURNS, after_year["anon"], "MB", after_week["anon"] + 4,
             "the week's %.1f MB + 4; %d threads, %d descriptors"
             % (after_week["anon"], after_year["threads"], after_year["fds"]))
        idle = memory_of(srv.proc.pid)
        run_turns(srv, project, "fast", 50, 2000)
        busy_after = settled(srv, project)
        line("resident memory once 50 turns x 2,000 lines ended, settled", busy_after["rss"], "MB", idle["rss"] + 20,
             "idle before them %.1f MB (+20); anonymous %.1f MB, before %.1f MB"
             % (idle["rss"], busy_after["anon"], idle["anon"]))
    finally:
        srv.stop()


def tree_cpu_ms(pid):
    # utime, stime and the reaped children's (guards, and the agents they
    # reaped) of a process, in milliseconds.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) * 1000.0 / os.sysconf("SC_CLK_TCK")


def part_cost(tmp):
    work = os.path.join(tmp, "cost")
    project = os.path.join(work, "project")
    os.makedirs(project)
    srv = Server(work, os.path.join(work, "data"), agents=[("quick", "FL_LINES=5 FL_PAUSE=0 FL_PAD=10")])
    srv.start()
    n = 40
    try:
        sids = [json.loads(srv.req("POST", "/api/ai/sessions", project, {"agentId": "quick"}))["sessionId"]
                for _ in range(n)]
        time.sleep(1)
        c0, t0 = tree_cpu_ms(srv.proc.pid), time.perf_counter()
        for sid in sids:
            srv.req("POST", "/api/ai/chat?session_id=" + sid, project, {"message": "go", "agentId": "quick"})
            for _ in range(1000):
                page = json.loads(srv.req("GET", "/api/ai/chat?session_id=%s&limit=2" % sid, project))
                if not page["running"]:
                    break
                time.sleep(0.005)
        wall = (time.perf_counter() - t0) * 1000 / n
        time.sleep(0.5)
        per_turn = (tree_cpu_ms(srv.proc.pid) - c0) / n
    finally:
        srv.stop()
    # Peer: the agent program alone, fed the same way (its start is most of
    # a turn's cost that is not the server's).
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(n):
        subprocess.run([os.path.join(work, "bin", "quick")], input=b"go", stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PATH=os.path.join(work, "bin") + ":/usr/bin:/bin"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    alone = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000 / n
    line("one short turn's CPU: server, guard and agent", per_turn, "ms", None,
         "the agent alone %.1f ms; %.1f ms wall a turn" % (alone, wall))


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
        if "memory" in PARTS:
            part_memory(tmp)
        if "cost" in PARTS:
            part_cost(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
