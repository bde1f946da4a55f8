#!/usr/bin/env python3
"""Benchmark of the git routes on a large repository.

Builds a repository of 50,000 commits over 20,000 files with git fast-import
(fixed dates, no system or global git configuration), starts build/fernlathe
on a free loopback port with a temporary data folder, and times

  - the first history page   GET /api/git/project-history
  - the working-tree status  GET /api/git/working-tree

against the plain git command each of them runs, measured in the same run.
Goal: each route takes at most 2x its git command (median of the runs).

    bench/git_bench.py                  # 50,000 commits, 20,000 files
    COMMITS=5000 FILES=2000 bench/git_bench.py
    RUNS=20 bench/git_bench.py
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
COMMITS = int(os.environ.get("COMMITS", "50000"))
FILES = int(os.environ.get("FILES", "20000"))
RUNS = int(os.environ.get("RUNS", "10"))
GOAL = 2.0

LOG_ARGS = ["log", "--format=%H|%P|%s|%ad|%an%d%x00", "--shortstat", "--date=iso-strict", "--topo-order",
            "--decorate-refs-exclude=refs/remotes", "-30"]
STATUS_ARGS = ["status", "--porcelain"]


def git_env(home):
    env = dict(os.environ)
    env.update({"HOME": home, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null", "LC_ALL": "C"})
    return env


def file_path(i):
    return "d%03d/f%05d.txt" % (i // 100, i)


def fast_import_stream(out):
    w = out.write
    base = 1700000000
    w(b"commit refs/heads/main\n")
    w(b"committer Bench <bench@example.com> %d +0000\n" % base)
    msg = b"Initial import"
    w(b"data %d\n%s\n" % (len(msg), msg))
    for i in range(FILES):
        content = b"file %d\n" % i
        w(b"M 100644 inline %s\ndata %d\n%s\n" % (file_path(i).encode(), len(content), content))
    for c in range(1, COMMITS):
        w(b"commit refs/heads/main\n")
        w(b"committer Bench <bench@example.com> %d +0000\n" % (base + c * 60))
        msg = b"Change %d" % c
        w(b"data %d\n%s\n" % (len(msg), msg))
        for k in range(1 + c % 2):
            f = (c * 7919 + k * 104729) % FILES
            content = b"file %d version %d\n" % (f, c)
            w(b"M 100644 inline %s\ndata %d\n%s\n" % (file_path(f).encode(), len(content), content))


def build_repo(repo, env):
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True, env=env)
    p = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=repo, stdin=subprocess.PIPE, env=env)
    fast_import_stream(p.stdin)
    p.stdin.close()
    if p.wait() != 0:
        sys.exit("fast-import failed")
    subprocess.run(["git", "checkout", "-q", "-f", "main"], cwd=repo, check=True, env=env)
    # A few working-tree changes so the status has something to say.
    for i in range(0, FILES, FILES // 10):
        with open(os.path.join(repo, file_path(i)), "a") as f:
            f.write("edited\n")
    with open(os.path.join(repo, "untracked.txt"), "w") as f:
        f.write("new\n")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def median_ms(fn):
    fn()  # warm the caches
    fn()
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no server binary at %s (build first)" % BIN)
    work = tempfile.mkdtemp(prefix="fl-git-bench-")
    server = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = git_env(home)
        repo = os.path.join(work, "repo")
        t = time.perf_counter()
        build_repo(repo, env)
        print("repository: %d commits, %d files, built in %.1f s" % (COMMITS, FILES, time.perf_counter() - t))

        port = free_port()
        data = os.path.join(work, "data")
        log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen([BIN, "--port", str(port), "--data-dir", data], cwd=work, env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d" % port
        for _ in range(200):
            try:
                urllib.request.urlopen(base + "/api/health", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        password = open(os.path.join(data, "auto-password")).read().strip()
        req = urllib.request.Request(base + "/login", data=json.dumps({"password": password}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        res = urllib.request.urlopen(req)
        session = res.headers["Set-Cookie"].split(";")[0]
        cookie = "%s; fl%d_fernlathe_project=%s" % (session, port, urllib.parse.quote(repo, safe=""))

        def route(path, check):
            def call():
                r = urllib.request.urlopen(urllib.request.Request(base + path, headers={"Cookie": cookie}))
                body = json.loads(r.read())
                if not check(body):
                    sys.exit("unexpected answer from %s: %s" % (path, str(body)[:200]))
            return call

        def plain(args):
            def call():
                subprocess.run(["git"] + args, cwd=repo, env=env, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            return call

        cases = [
            ("history page", route("/api/git/project-history", lambda b: len(b["commits"]) == 30 and b["hasMore"]),
             plain(LOG_ARGS)),
            ("status", route("/api/git/working-tree", lambda b: b["hasUncommitted"] and len(b["files"]) == 11),
             plain(STATUS_ARGS)),
        ]
        failed = False
        for name, via_route, via_git in cases:
            git_ms = median_ms(via_git)
            route_ms = median_ms(via_route)
            ratio = route_ms / git_ms if git_ms > 0 else float("inf")
            ok = ratio <= GOAL
            failed |= not ok
            print("%-13s route %8.1f ms   git %8.1f ms   ratio %.2f (goal <= %.1f)  %s" %
                  (name, route_ms, git_ms, ratio, GOAL, "ok" if ok else "OVER GOAL"))
        return 1 if failed else 0
    finally:
        if server:
            server.terminate()
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
