#!/usr/bin/env python3
"""Start-up time: from exec of build/fernlathe to the first answered
/api/health, with no agents on PATH and a data folder a previous run already
made. Prints each run and the median beside the goal.

A second case starts the same server with TASKS (10,000) active scheduled
tasks whose run was missed, beside the first case measured in the same run:
loading them must add little to the start.

    bench/startup_bench.py            # 9 runs
    RUNS=21 TASKS=10000 bench/startup_bench.py
"""
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_MS = 50
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
RUNS = int(os.environ.get("RUNS", "9"))
TASKS = int(os.environ.get("TASKS", "10000"))
# What the tasks may add to the start.
TASKS_GOAL_MS = 100


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def health(port):
    """True once /api/health answers 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class PortTaken(Exception):
    pass


def one_run(work, env):
    # A port the kernel just handed out may be taken again before the server
    # binds it; such a run is repeated on another port.
    for _ in range(5):
        try:
            return timed_start(work, env)
        except PortTaken:
            continue
    sys.exit("no free port after 5 tries")


def timed_start(work, env):
    port = free_port()
    start = time.perf_counter()
    proc = subprocess.Popen([BIN, "--port", str(port), "--data-dir", os.path.join(work, "data")],
                            cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while not health(port):
            if proc.poll() is not None:
                err = proc.stderr.read().decode()
                if "Address already in use" in err:
                    raise PortTaken()
                sys.exit(f"server exited with {proc.returncode}: {err[-2000:]}")
            if time.perf_counter() - start > 30:
                sys.exit("no answer within 30 s")
            time.sleep(0.0005)
        return (time.perf_counter() - start) * 1000
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit(f"no server binary at {BIN} (build first)")
    with tempfile.TemporaryDirectory() as work:
        empty_bin = os.path.join(work, "bin")
        os.mkdir(empty_bin)
        # No agent programs reachable: only the system's own tools.
        env = dict(os.environ, PATH=empty_bin + ":/usr/bin:/bin", HOME=work)
        one_run(work, env)  # makes the data folder
        times = []
        for i in range(RUNS):
            ms = one_run(work, env)
            times.append(ms)
            print(f"run {i + 1}: {ms:.1f} ms")
        med = statistics.median(times)
        verdict = "meets" if med <= GOAL_MS else "misses"
        print(f"start-up to first /api/health: median {med:.1f} ms over {RUNS} runs (goal <= {GOAL_MS} ms: {verdict})")

        # The same start with many tasks of an agent that exists, every one
        # of them past its due time.
        agent = os.path.join(empty_bin, "instant-agent")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(agent, 0o755)
        os.makedirs(os.path.join(work, "config", "agents"))
        with open(os.path.join(work, "config", "agents", "instant.yaml"), "w") as f:
            f.write(f"id: instant\nname: instant\nbackend: claude\ncommand: {agent}\n")
        db = sqlite3.connect(os.path.join(work, "data", "FernLathe.db"), timeout=30)
        db.executemany("INSERT INTO scheduled_tasks (project_path, name, cron_expr, agent_id, prompt, next_run_at) "
                       "VALUES (?, ?, '0 3 * * *', 'instant', 'go', '2020-01-01 03:00:00')",
                       [(work, f"t{i}") for i in range(TASKS)])
        db.commit()
        db.close()
        one_run(work, env)
        with_tasks = statistics.median(one_run(work, env) for _ in range(RUNS))
        added = with_tasks - med
        verdict = "meets" if added <= TASKS_GOAL_MS else "misses"
        print(f"start-up with {TASKS} missed tasks: median {with_tasks:.1f} ms, {added:+.1f} ms over the start "
              f"without them (goal <= {TASKS_GOAL_MS} ms added: {verdict})")


if __name__ == "__main__":
    main()
