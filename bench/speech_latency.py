#!/usr/bin/env python3
"""Time from POST /api/tts/generate to the first progress event of the job's
stream, against a real server whose engine is the fake Piper program
(tests/fakes/tts). Prints the median and p95 beside a plain authenticated
GET /api/project round trip measured in the same run (the peer).

    bench/speech_latency.py build/fernlathe     # 30 jobs
    RUNS=100 bench/speech_latency.py build/fernlathe
"""
import http.cookiejar
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = int(os.environ.get("RUNS", "30"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "fernlathe")
    tmp = tempfile.mkdtemp(prefix="fl-speech-bench-")
    work, data, project, fakebin = (os.path.join(tmp, d) for d in ("work", "data", "project", "bin"))
    for d in (os.path.join(work, "config"), data, project, fakebin):
        os.makedirs(d)
    os.symlink(os.path.join(ROOT, "tests", "fakes", "tts", "fake_tts_engine.py"), os.path.join(fakebin, "piper"))
    model = os.path.join(tmp, "voice.onnx")
    open(model, "w").write("model")
    with open(os.path.join(work, "config", "config.yaml"), "w") as f:
        f.write(f"password: bench-pass\ntts:\n  engine: piper\n  max_cache_files: 1000\n  piper:\n"
                f"    model_path: {model}\nsummarize:\n  backend: simple\n")
    port = free_port()
    env = dict(os.environ, PATH=fakebin + ":" + os.environ["PATH"])
    srv = subprocess.Popen([binary, "--port", str(port), "--data-dir", data], cwd=work, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))

        def req(method, path, body=None):
            r = urllib.request.Request(base + path, method=method,
                                       data=None if body is None else json.dumps(body).encode(),
                                       headers={"Content-Type": "application/json"})
            return opener.open(r, timeout=30)

        for _ in range(100):
            try:
                req("POST", "/login", {"password": "bench-pass"}).read()
                break
            except OSError:
                time.sleep(0.1)
        req("POST", "/api/project", {"path": project}).read()

        first, peer = [], []
        for i in range(RUNS):
            t0 = time.perf_counter()
            req("GET", "/api/project").read()
            peer.append(time.perf_counter() - t0)

            t0 = time.perf_counter()
            job = json.loads(req("POST", "/api/tts/generate", {"text": f"benchmark text number {i}"}).read())["jobId"]
            stream = req("GET", "/api/tts/stream/" + job)
            while not stream.readline().startswith(b"event:"):
                pass
            first.append(time.perf_counter() - t0)
            stream.read()  # to the result, so jobs do not pile up
        ms = lambda xs, q: 1000 * sorted(xs)[min(len(xs) - 1, int(q * len(xs)))]
        print(f"POST to first progress event ({RUNS} jobs): median {statistics.median(first) * 1000:.2f} ms, "
              f"p95 {ms(first, 0.95):.2f} ms; peer GET /api/project: median {statistics.median(peer) * 1000:.2f} ms")
    finally:
        srv.send_signal(signal.SIGTERM)
        srv.wait(timeout=15)


main()
