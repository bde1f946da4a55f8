#!/usr/bin/env python3
"""Chat stream benchmark (not a test): starts build/fernlathe on a free
loopback port with a temporary data folder and fake agents, then measures

1. latency from an agent's printed line to the browser-side read of the
   matching server-sent event (p50 and p99; goal p50 <= 1 ms, p99 <= 5 ms on
   an idle machine), and
2. 200 stream clients on 50 running sessions held at once: how many streams
   are held (one reader per running turn, the others follow what it reads;
   none should be told the stream is busy), with the server's resident
   memory and thread count.

    bench/chat_stream_bench.py                  # 2000 lines, 50 sessions
    LINES=5000 SESSIONS=50 CLIENTS=200 bench/chat_stream_bench.py
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
LINES = int(os.environ.get("LINES", "2000"))
SESSIONS = int(os.environ.get("SESSIONS", "50"))
CLIENTS = int(os.environ.get("CLIENTS", "200"))

TICKER = r'''#!/usr/bin/env python3
import json, sys, time
sys.stdin.read()
def out(o):
    sys.stdout.write(json.dumps(o, separators=(",", ":")) + "\n"); sys.stdout.flush()
time.sleep(1.0)  # lets the stream client connect
out({"type": "stream_event", "event": {"type": "message_start", "message": {"model": "m"}}})
out({"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}})
for i in range(%d):
    out({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
         "delta": {"type": "text_delta", "text": "T%%d " %% time.time_ns()}}})
    time.sleep(0.002)
out({"type": "result", "subtype": "success", "is_error": False, "result": "x", "session_id": "s"})
'''


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Client:
    def __init__(self, port, project):
        self.port = port
        self.cookie = "fl%d_fernlathe_project=%s" % (port, project)

    def req(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Cookie": self.cookie}
        if body is not None:
            h["Content-Type"] = "application/json"
            body = json.dumps(body)
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return json.loads(data) if data else None

    def new_session(self):
        return self.req("GET", "/api/ai/chat")["sessionId"]

    def stream(self, sid):
        # A raw socket: the chunks are read as they arrive, without the
        # buffering of a general HTTP client.
        sock = socket.create_connection(("127.0.0.1", self.port), 120)
        sock.sendall(("GET /api/ai/chat/stream?session_id=%s HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                      % (sid, self.cookie)).encode())
        return sock, SSEReader(sock)


class SSEReader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.head = False

    def fill(self):
        d = self.sock.recv(65536)
        if not d:
            raise EOFError
        self.buf += d

    def frames(self):
        body = b""
        while True:
            try:
                if not self.head:
                    while b"\r\n\r\n" not in self.buf:
                        self.fill()
                    self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
                    self.head = True
                while b"\r\n" not in self.buf:
                    self.fill()
                size_line, rest = self.buf.split(b"\r\n", 1)
                n = int(size_line, 16)
                if n == 0:
                    return
                while len(rest) < n + 2:
                    self.fill()
                    size_line, rest = self.buf.split(b"\r\n", 1)
                body += rest[:n]
                self.buf = rest[n + 2:]
            except (EOFError, OSError):
                return
            while b"\n\n" in body:
                frame, body = body.split(b"\n\n", 1)
                yield frame.decode()


def events(reader):
    for frame in reader.frames():
        if not frame.startswith("event: "):
            continue
        name, _, data = frame.partition("\n")
        yield name[7:], data[6:]


def pct(sorted_vals, p):
    if not sorted_vals:
        return float("nan")
    k = min(len(sorted_vals) - 1, int(round(p / 100.0 * (len(sorted_vals) - 1))))
    return sorted_vals[k]


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no server binary at %s (build first)" % BIN)
    work = tempfile.mkdtemp(prefix="fl-chat-bench-")
    server = None
    try:
        binDir = os.path.join(work, "bin")
        os.makedirs(binDir)
        os.makedirs(os.path.join(work, "project"))
        os.makedirs(os.path.join(work, "config", "agents"))
        with open(os.path.join(binDir, "ticker"), "w") as f:
            f.write(TICKER % LINES)
        with open(os.path.join(binDir, "idle"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        for n in ("ticker", "idle"):
            os.chmod(os.path.join(binDir, n), 0o755)
            with open(os.path.join(work, "config", "agents", n + ".yaml"), "w") as f:
                f.write("id: %s\nname: %s\nbackend: claude\ncommand: %s\nmodels:\n  - {id: m, name: M}\n"
                        % (n, n, os.path.join(binDir, n)))
        with open(os.path.join(work, "config", "config.yaml"), "w") as f:
            f.write("localhost_auth_exempt: true\ndefault_agent: ticker\nlog_level: warn\n")
        port = free_port()
        env = dict(os.environ, HOME=work, PATH=binDir + ":/usr/bin:/bin")
        server = subprocess.Popen([BIN, "--data-dir", os.path.join(work, "data"), "--port", str(port)], cwd=work,
                                  env=env, stdout=subprocess.DEVNULL, stderr=open(os.environ.get("SERVER_LOG", os.devnull), "w"))
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        cl = Client(port, os.path.join(work, "project"))

        # 1. Latency.
        sid = cl.new_session()
        cl.req("POST", "/api/ai/chat?session_id=" + sid, {"message": "go", "agentId": "ticker"})
        conn, resp = cl.stream(sid)
        lat = []
        for name, data in events(resp):
            if name == "content":
                now = time.time_ns()
                text = json.loads(data)["content"]
                for word in text.split():
                    if word.startswith("T"):
                        lat.append((now - int(word[1:])) / 1e6)
            if name in ("done", "error", "cancelled"):
                break
        conn.close()
        lat.sort()
        print("agent line -> SSE read latency over %d lines: p50 %.3f ms (goal <= 1 ms), p99 %.3f ms (goal <= 5 ms)"
              % (len(lat), pct(lat, 50), pct(lat, 99)))

        # 2. Many streams on many running sessions: one project per session
        # (a history GET without an id opens the project's newest session).
        clients, sids = [], []
        for i in range(SESSIONS):
            proj = os.path.join(work, "p%d" % i)
            os.makedirs(proj, exist_ok=True)
            c = Client(port, proj)
            s = c.new_session()
            c.req("POST", "/api/ai/chat?session_id=" + s, {"message": "wait", "agentId": "idle"})
            clients.append(c)
            sids.append(s)
        busy = [0]
        lock = threading.Lock()

        def open_stream(i):
            c, s = clients[i % SESSIONS], sids[i % SESSIONS]
            conn, resp = c.stream(s)
            for name, data in events(resp):
                if name == "error" and "sse_busy" in data:
                    with lock:
                        busy[0] += 1
                    break
                if name in ("done", "error", "cancelled"):
                    break
            conn.close()

        threads = [threading.Thread(target=open_stream, args=(i,), daemon=True) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(3)
        st = proc_status(server.pid)
        held = sum(1 for t in threads if t.is_alive())
        print("%d stream clients on %d running sessions: %d streams held, %d told busy (goal 0: the others follow); "
              "server RSS %s, threads %s" % (CLIENTS, SESSIONS, held, busy[0], st.get("VmRSS"), st.get("Threads")))
        for c, s in zip(clients, sids):
            c.req("POST", "/api/ai/chat/cancel?session_id=" + s)
        for t in threads:
            t.join(timeout=10)
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
