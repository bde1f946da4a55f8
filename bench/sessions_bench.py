#!/usr/bin/env python3
"""Sessions and history benchmark (not a test): starts build/fernlathe on a
free loopback port with a temporary data folder, fills its database with
10,000 chat sessions in one project and 5,000 messages in one session, and
reports the median and p95 time of

1. a sessions page: GET /api/ai/sessions?limit=20, first page and a page
   deep in the list via cursor (goal <= 20 ms), and
2. a history page of the 5,000-message session: GET /api/ai/chat with
   limit=50, newest page and an older one via before_id (goal <= 20 ms).
3. the whole of a large session (RAG_MESSAGES messages of about 6 KB, 20,000
   in the reported case): GET /api/rag/session beside GET /api/ai/history of
   the same session (the paged peer), with the server's resident memory
   sampled while each answers (goal: peak and after within 10 MB of idle).

    bench/sessions_bench.py
    SESSIONS=10000 MESSAGES=5000 RUNS=50 RAG_MESSAGES=20000 bench/sessions_bench.py
"""
import http.client
import json
import os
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
SESSIONS = int(os.environ.get("SESSIONS", "10000"))
MESSAGES = int(os.environ.get("MESSAGES", "5000"))
RUNS = int(os.environ.get("RUNS", "50"))
RAG_MESSAGES = int(os.environ.get("RAG_MESSAGES", "5000"))
RSS_GOAL_MB = 10.0
GOAL_MS = 20.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc, limit=30):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit("server exited early")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("server did not start")


def fill(db_path, project):
    con = sqlite3.connect(db_path, timeout=30)
    con.execute("PRAGMA busy_timeout=30000")
    rows = []
    for i in range(SESSIONS):
        t = time.gmtime(1700000000 + i)
        ts = time.strftime("%Y-%m-%d %H:%M:%S", t)
        rows.append((str(uuid.uuid4()), project, "claude", "Session %d" % i, "fake", ts, ts))
    con.executemany(
        "INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, session_type, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, 'chat', ?, ?)", rows)
    big = rows[-1][0]
    answer = json.dumps({"blocks": [{"type": "text", "text": "an answer " * 40}], "cancelled": False, "metadata": None})
    msgs = []
    for i in range(MESSAGES):
        role = "user" if i % 2 == 0 else "assistant"
        msgs.append((project, role, "question %d" % i if role == "user" else answer, big, "claude"))
    con.executemany(
        "INSERT INTO chat_history (project_path, role, content, session_id, backend) VALUES (?, ?, ?, ?, ?)", msgs)
    con.commit()
    first_id = con.execute("SELECT MIN(id) FROM chat_history WHERE session_id = ?", (big,)).fetchone()[0]
    con.close()
    return big, first_id


def fill_large(db_path, project):
    """One session of RAG_MESSAGES messages, answers of about 6 KB."""
    con = sqlite3.connect(db_path, timeout=30)
    con.execute("PRAGMA busy_timeout=30000")
    sid = str(uuid.uuid4())
    con.execute("INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, session_type)"
                " VALUES (?, ?, 'claude', 'Large', 'fake', 'chat')", (sid, project))
    answer = json.dumps({"blocks": [{"type": "text", "text": "a longer answer line " * 300}], "cancelled": False,
                         "metadata": None})
    batch = []
    for i in range(RAG_MESSAGES):
        role = "user" if i % 2 == 0 else "assistant"
        batch.append((project, role, "question %d" % i if role == "user" else answer, sid, "claude"))
        if len(batch) == 1000:
            con.executemany("INSERT INTO chat_history (project_path, role, content, session_id, backend)"
                            " VALUES (?, ?, ?, ?, ?)", batch)
            batch = []
    if batch:
        con.executemany("INSERT INTO chat_history (project_path, role, content, session_id, backend)"
                        " VALUES (?, ?, ?, ?, ?)", batch)
    con.commit()
    con.close()
    return sid


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def whole_answer_memory(port, pid, path, headers):
    """Reads one answer to its end in small pieces while sampling the
    server's resident memory; returns (seconds, bytes, peak MB over idle,
    MB over idle after the answer)."""
    import threading
    idle = rss_kb(pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            done.wait(0.005)

    t = threading.Thread(target=sample)
    t.start()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t0 = time.perf_counter()
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    size = 0
    while True:
        piece = r.read(65536)
        if not piece:
            break
        size += len(piece)
    secs = time.perf_counter() - t0
    conn.close()
    done.set()
    t.join()
    if r.status != 200:
        sys.exit("%s answered %d" % (path, r.status))
    time.sleep(0.5)  # the allocator's own return of freed memory, not a test wait
    after = rss_kb(pid)
    return secs, size, (peak[0] - idle) / 1024.0, (after - idle) / 1024.0


def timed(conn, path, headers):
    times = []
    body = None
    for _ in range(RUNS):
        t0 = time.perf_counter()
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        body = r.read()
        times.append((time.perf_counter() - t0) * 1000)
        if r.status != 200:
            sys.exit("%s answered %d: %s" % (path, r.status, body[:200]))
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.95) - 1], json.loads(body)


def main():
    tmp = tempfile.mkdtemp(prefix="fl-sessions-bench-")
    project = os.path.join(tmp, "project")
    os.makedirs(project)
    os.makedirs(os.path.join(tmp, "config"))
    with open(os.path.join(tmp, "config", "config.yaml"), "w") as f:
        f.write("localhost_auth_exempt: true\n")
    port = free_port()
    data = os.path.join(tmp, "data")
    env = dict(os.environ, HOME=tmp)
    proc = subprocess.Popen([BIN, "--data-dir", data, "--port", str(port)], cwd=tmp, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        big, first_id = fill(os.path.join(data, "FernLathe.db"), project)
        headers = {"Cookie": "fl%d_fernlathe_project=%s" % (port, urllib.parse.quote(project, safe="/"))}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        results = []
        p50, p95, page = timed(conn, "/api/ai/sessions?limit=20", headers)
        assert len(page["sessions"]) == 20 and page["hasMore"] and page["totalCount"] == SESSIONS, page.get("totalCount")
        results.append(("sessions page, first (%d sessions)" % SESSIONS, p50, p95))
        # A cursor half-way down the list.
        mid = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1700000000 + SESSIONS // 2))
        con = sqlite3.connect(os.path.join(data, "FernLathe.db"))
        mid_id = con.execute("SELECT id FROM chat_sessions WHERE updated_at = ?",
                             (mid.replace("T", " ").rstrip("Z"),)).fetchone()[0]
        con.close()
        p50, p95, page = timed(conn, "/api/ai/sessions?limit=20&cursor=%s&cursor_id=%s" % (mid, mid_id), headers)
        assert len(page["sessions"]) == 20
        results.append(("sessions page, by cursor", p50, p95))
        p50, p95, page = timed(conn, "/api/ai/chat?session_id=%s&limit=50" % big, headers)
        assert len(page["messages"]) == 50, len(page["messages"])
        results.append(("history page, newest (%d messages)" % MESSAGES, p50, p95))
        p50, p95, page = timed(conn, "/api/ai/chat?session_id=%s&limit=50&before_id=%d" % (big, first_id + MESSAGES // 2),
                               headers)
        results.append(("history page, by before_id", p50, p95))
        for name, p50, p95 in results:
            verdict = "ok" if p50 <= GOAL_MS else "OVER GOAL"
            print("%-40s p50 %7.2f ms  p95 %7.2f ms  (goal <= %.0f ms) %s" % (name, p50, p95, GOAL_MS, verdict))

        large = fill_large(os.path.join(data, "FernLathe.db"), project)
        for name, path in (("/api/rag/session", "/api/rag/session?id=%s" % large),
                           ("/api/ai/history (paged peer)", "/api/ai/history?session_id=%s" % large)):
            secs, size, peak, after = whole_answer_memory(port, proc.pid, path, headers)
            verdict = "ok" if peak <= RSS_GOAL_MB and after <= RSS_GOAL_MB else "OVER GOAL"
            print("%-30s %d messages, %.1f MB in %.2f s: RSS peak +%.1f MB, after +%.1f MB (goal <= %.0f MB) %s"
                  % (name, RAG_MESSAGES, size / 1e6, secs, peak, after, RSS_GOAL_MB, verdict))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
