#!/usr/bin/env python3
"""A fake OpenAI-style embeddings service on loopback, for tests and benchmarks.

    fake_embeddings.py [--port N] [--width N] [--model NAME]

Prints "port <n>" on its first line of standard output once it listens.
GET /v1/models lists the model (as NAME:latest); POST /v1/embeddings answers
one deterministic vector per input: the text's characters and character
pairs (lower-cased, blanks left out) hashed into `width` buckets and
normalised, so texts that share words (or Chinese characters) lie close.
GET /stats tells how many texts were embedded. The service goes down when
the process ends; a test starts it again on the same port, with another
width when it wants a width change.
"""
import argparse
import json
import math
import sys
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def vector(text, width):
    v = [0.0] * width
    chars = [c for c in text.lower() if not c.isspace()]
    feats = chars + [a + b for a, b in zip(chars, chars[1:])]
    for f in feats:
        h = zlib.crc32(f.encode("utf-8"))
        v[h % width] += 1.0 if (h >> 16) & 1 else -1.0
    if not feats:
        v[0] = 1.0
    n = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / n for x in v]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/v1/models":
            self.answer(200, {"data": [{"id": self.server.model + ":latest"}, {"id": "other-model"}]})
        elif self.path == "/stats":
            self.answer(200, {"embedded": self.server.embedded, "requests": self.server.requests})
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        if self.path != "/v1/embeddings":
            self.answer(404, {"error": "not found"})
            return
        try:
            req = json.loads(raw)
        except ValueError:
            self.answer(400, {"error": "bad json"})
            return
        if req.get("model") != self.server.model:
            self.answer(404, {"error": "model not found"})
            return
        texts = req.get("input") or []
        self.server.requests += 1
        self.server.embedded += len(texts)
        data = [{"index": i, "embedding": vector(t, self.server.width)} for i, t in enumerate(texts)]
        self.answer(200, {"data": data, "model": self.server.model})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--width", type=int, default=64)
    ap.add_argument("--model", default="fake-embed")
    a = ap.parse_args()
    ThreadingHTTPServer.allow_reuse_address = True
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    srv.width, srv.model, srv.embedded, srv.requests = a.width, a.model, 0, 0
    print("port", srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
