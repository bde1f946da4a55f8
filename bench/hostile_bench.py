#!/usr/bin/env python3
"""Hostile clients against the real binary, all at once:

  * 2,000 slow request bodies from 8 loopback addresses: request heads that
    announce a body the route takes (half the companion app's log with
    1,000,000 bytes, half the login with 4,000), its first byte, then one
    byte every 20 s; a connection the server answers or ends is opened
    again (a tenth of an address's share each half second);
  * 2,000 file-watch streams held open from 8 loopback addresses;
  * a flood of /api/android-log posts (the open route) from 4 addresses;
  * a reverse-proxy loop attempt ("127.1" at its own port, then requests
    to that port) repeated during the run;

while /api/health is timed from another loopback address. The same health
timing without the attack, in the same run, is the peer figure; the slow
bodies are timed alone first, then with the rest. Reported: health p50/p99
(peer, slow bodies alone, whole attack), what became of the slow bodies
(still waited for, refused 429 or 413, ended), the server's threads, descriptors
and resident memory at the peak, the streams accepted and refused, the
android-log answers, the log folder's size, and whether the server lived.

Goals: health p99 under slow bodies alone and under the whole attack <= 50 ms;
the server never dies; the log
folder stays within its cap (512 MiB by default; the bench shrinks it with
FERNLATHE_LOG_MAX_DIR_BYTES so a short run reaches it).

  bench/hostile_bench.py                  # build/fernlathe
  STREAMS=500 SECONDS=10 bench/hostile_bench.py
"""
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
STREAMS = int(os.environ.get("STREAMS", "2000"))
SLOW_BODIES = int(os.environ.get("SLOW_BODIES", "2000"))
DURATION = float(os.environ.get("SECONDS", "15"))
LOG_DIR_CAP = int(os.environ.get("LOG_DIR_CAP", str(32 << 20)))
HEALTH_ADDR = "127.0.0.50"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, (STREAMS + SLOW_BODIES) * 2 + 4096))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def request(port, method, path, body=None, headers=None, source=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    hdrs = dict(r.getheaders())
    c.close()
    return r.status, data, hdrs


def proc_stats(pid):
    out = {"threads": 0, "fds": 0, "rss_mb": 0.0}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    out["threads"] = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    out["rss_mb"] = int(line.split()[1]) / 1024.0
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        pass
    return out


def dir_bytes(path):
    total = 0
    for dp, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(dp, f))
            except OSError:
                pass
    return total


def time_health(port, n, stop=None):
    """Sequential /api/health on one kept-alive connection from HEALTH_ADDR."""
    lat = []
    conn = None
    for _ in range(n):
        if stop is not None and stop.is_set():
            break
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(HEALTH_ADDR, 0))
        t0 = time.perf_counter()
        try:
            conn.request("GET", "/api/health")
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError("status %d" % r.status)
        except Exception:
            conn.close()
            conn = None
            lat.append(10.0)
            continue
        lat.append(time.perf_counter() - t0)
        time.sleep(0.01)
    if conn:
        conn.close()
    lat.sort()
    if not lat:
        return {"n": 0, "p50_ms": None, "p99_ms": None}
    return {"n": len(lat), "p50_ms": round(lat[len(lat) // 2] * 1000, 2),
            "p99_ms": round(lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000, 2)}


class SlowBodies:
    """SLOW_BODIES connections from 8 addresses, each sending a body slowly.

    A connection the server answers or ends is counted by its answer and
    replaced by a new one, at most a tenth of an address's share each half
    second (a slow-body attack, not a connection flood)."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.outcomes = {"answered_429": 0, "answered_413": 0, "answered_other": 0, "ended": 0,
                         "connect_failed": 0}
        self.open_now = [0]
        self.threads = [threading.Thread(target=self.run, args=(i, SLOW_BODIES // 8)) for i in range(8)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        return dict(self.outcomes, waited_for_at_end=self.open_now[0])

    def connect(self, addr, n):
        path, length = ("/api/android-log", 1000000) if n % 2 == 0 else ("/login", 4000)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(addr, 0))
        s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n{" % (path, length)).encode())
        s.setblocking(False)
        return s

    def count(self, key):
        with self.lock:
            self.outcomes[key] += 1

    def run(self, idx, want):
        import select
        addr = "127.0.0.%d" % (60 + idx)
        socks = []
        n = 0
        last_byte = time.monotonic()
        budget, refill = want, time.monotonic() + 0.5
        while not self.stop.is_set():
            if time.monotonic() >= refill:
                budget, refill = max(1, want // 10), time.monotonic() + 0.5
            while len(socks) < want and budget > 0 and not self.stop.is_set():
                budget -= 1
                try:
                    socks.append(self.connect(addr, n))
                except OSError:
                    self.count("connect_failed")
                    break
                n += 1
            # poll, not select: descriptors here run past select's 1,024.
            poller = select.poll()
            by_fd = {}
            for s in socks:
                poller.register(s, select.POLLIN)
                by_fd[s.fileno()] = s
            wait_ms = max(1, int((refill - time.monotonic()) * 1000))
            ready = [by_fd[fd] for fd, _ in poller.poll(wait_ms)] if socks else []
            if not socks:
                time.sleep(0.5)
            for s in ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 429"):
                    self.count("answered_429")
                elif data.startswith(b"HTTP/1.1 413"):
                    self.count("answered_413")
                elif data:
                    self.count("answered_other")
                else:
                    self.count("ended")
                s.close()
                socks.remove(s)
            if time.monotonic() - last_byte >= 20:
                last_byte = time.monotonic()
                for s in socks:
                    try:
                        s.send(b" ")
                    except OSError:
                        pass
        with self.lock:
            self.open_now[0] += len(socks)
        for s in socks:
            s.close()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no server binary at %s (build first)" % BIN)
    fd_limit = raise_fd_limit()
    work = tempfile.mkdtemp(prefix="fl-hostile-")
    port = free_port()
    ssh_port = free_port()
    os.makedirs(os.path.join(work, "config"))
    os.makedirs(os.path.join(work, "project"))
    with open(os.path.join(work, "config", "config.yaml"), "w") as f:
        f.write("password: bench-pass\nport_forward:\n  port: %d\n  allowed_ports: \"1024-65535\"\n" % ssh_port)
    env = dict(os.environ, FERNLATHE_LOG_MAX_DIR_BYTES=str(LOG_DIR_CAP))
    log = open(os.path.join(work, "server.log"), "w")
    srv = subprocess.Popen([BIN, "--port", str(port), "--data-dir", os.path.join(work, "data")],
                           cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    result = {"streams_wanted": STREAMS, "fd_limit": fd_limit}
    try:
        for _ in range(600):
            if srv.poll() is not None:
                log.flush()
                sys.exit("server exited: " + open(os.path.join(work, "server.log")).read()[-2000:])
            try:
                if request(port, "GET", "/api/health", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        st, _, hdrs = request(port, "POST", "/login", body=json.dumps({"password": "bench-pass"}),
                              headers={"Content-Type": "application/json"})
        cookie = hdrs.get("Set-Cookie", "").split(";")[0]
        project = "fl%d_fernlathe_project=%s" % (port, os.path.join(work, "project"))
        cookies = cookie + "; " + project

        result["peer_health"] = time_health(port, 300)
        base = proc_stats(srv.pid)
        result["idle"] = base

        # The slow bodies alone, then kept up through the whole attack.
        slow = SlowBodies(port)
        slow.start()
        time.sleep(2)
        result["slow_bodies_health"] = time_health(port, int(DURATION * 30))
        result["slow_bodies_stats"] = proc_stats(srv.pid)

        stop = threading.Event()
        peak = dict(base)

        def sampler():
            while not stop.is_set():
                s = proc_stats(srv.pid)
                for k in peak:
                    peak[k] = max(peak[k], s[k])
                time.sleep(0.2)

        # 2,000 watch streams from 8 addresses, held open.
        socks, accepted, refused, failed = [], [0], [0], [0]

        def open_streams(idx, count):
            addr = "127.0.0.%d" % (10 + idx)
            for _ in range(count):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(addr, 0))
                    s.sendall(("GET /api/file/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n\r\n" % cookies).encode())
                    head = s.recv(4096)
                    if head.startswith(b"HTTP/1.1 200"):
                        accepted[0] += 1
                        socks.append(s)
                    else:
                        refused[0] += 1
                        s.close()
                except OSError:
                    failed[0] += 1

        # The android-log flood: as fast as each thread can post.
        flood = {"200": 0, "429": 0, "other": 0}
        body = json.dumps({"entries": [{"level": "I", "tag": "flood", "msg": "x" * 1000, "ts": 1}] * 200})

        def flooder(idx):
            addr = "127.0.0.%d" % (30 + idx)
            while not stop.is_set():
                try:
                    st, _, _ = request(port, "POST", "/api/android-log", body=body,
                                       headers={"Content-Type": "application/json"}, source=addr)
                    flood[str(st) if st in (200, 429) else "other"] += 1
                except OSError:
                    flood["other"] += 1

        # The loop attempt: a proxy aimed at its own port, then traffic to it.
        loop = {"refused": 0, "accepted": 0, "hits": 0}

        def looper():
            while not stop.is_set():
                lp = free_port()
                st, _, _ = request(port, "POST", "/api/proxy/ports", body=json.dumps({"port": lp, "host": "127.1"}),
                                   headers={"Content-Type": "application/json", "Cookie": cookie})
                loop["accepted" if st == 200 else "refused"] += 1
                try:
                    request(port=lp, method="GET", path="/", timeout=2)
                    loop["hits"] += 1
                except OSError:
                    pass
                time.sleep(0.2)

        threads = [threading.Thread(target=sampler)]
        threads += [threading.Thread(target=open_streams, args=(i, STREAMS // 8)) for i in range(8)]
        threads += [threading.Thread(target=flooder, args=(i,)) for i in range(4)]
        threads += [threading.Thread(target=looper)]
        for t in threads:
            t.start()
        time.sleep(2)
        result["attack_health"] = time_health(port, int(DURATION * 60))
        stop.set()
        for t in threads:
            t.join()
        result["slow_bodies"] = slow.finish()
        result["slow_bodies_wanted"] = SLOW_BODIES
        result["peak"] = peak
        result["streams_accepted"] = accepted[0]
        result["streams_refused_503"] = refused[0]
        result["streams_failed"] = failed[0]
        result["android_log"] = flood
        result["loop_attempts"] = loop
        result["log_dir_bytes"] = dir_bytes(os.path.join(work, "data", "logs"))
        result["log_dir_cap"] = LOG_DIR_CAP
        for s in socks:
            s.close()
        result["server_alive"] = srv.poll() is None
        p99 = result["attack_health"]["p99_ms"]
        result["goal_health_p99_ms"] = 50
        slow_p99 = result["slow_bodies_health"]["p99_ms"]
        result["goal_met"] = bool(result["server_alive"] and p99 is not None and p99 <= 50 and
                                  slow_p99 is not None and slow_p99 <= 50 and
                                  result["log_dir_bytes"] <= LOG_DIR_CAP)
    finally:
        if srv.poll() is None:
            srv.terminate()
            try:
                srv.wait(20)
            except subprocess.TimeoutExpired:
                srv.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
