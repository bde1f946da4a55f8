#!/usr/bin/env python3
"""Scheduled-task benchmark (not a test): starts build/fernlathe on a free
loopback port with a temporary data folder and an agent that answers at once
(a shell script printing one result line), creates 1,000 active tasks due in
the same minute, and reports

1. when the runs started: the spread of the executions' start times after the
   due minute (goal: all within the minute),
2. the server's threads during the burst against its idle count and the run
   pool's bound (goal: within the bound plus a constant),
3. RSS idle, at the peak of the burst and after it,
4. the timer thread's wake-ups while idle, counted from its context switches
   over IDLE seconds and scaled to an hour (goal: a handful; it sleeps until
   the next due entry or at most 5 minutes).

The peer measured in the same run is the same server with no tasks (idle
threads and RSS before the tasks are created).

    bench/tasks_bench.py
    TASKS=1000 WORKERS=16 IDLE=60 bench/tasks_bench.py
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
TASKS = int(os.environ.get("TASKS", "1000"))
WORKERS = int(os.environ.get("WORKERS", "16"))
IDLE = int(os.environ.get("IDLE", "60"))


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


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0])


def timer_switches(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != "task-timer":
                    continue
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        return int(line.split(":")[1])
        except OSError:
            pass
    return None


def main():
    if not os.path.exists(BIN):
        sys.exit(f"no server binary at {BIN}")
    tmp = tempfile.mkdtemp(prefix="fl-tasks-bench-")
    try:
        work, data, project, bin_dir = (os.path.join(tmp, d) for d in ("work", "data", "project", "bin"))
        for d in (os.path.join(work, "config", "agents"), data, project, bin_dir):
            os.makedirs(d)
        agent = os.path.join(bin_dir, "instant-agent")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\nexec </dev/null\n"
                    "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                    "\"result\":\"ok\",\"session_id\":\"s\"}'\n")
        os.chmod(agent, 0o755)
        with open(os.path.join(work, "config", "agents", "instant.yaml"), "w") as f:
            f.write(f"id: instant\nname: instant\nbackend: claude\ncommand: {agent}\nmodels:\n  - {{id: m1, name: M1}}\n")
        with open(os.path.join(work, "config", "config.yaml"), "w") as f:
            f.write("localhost_auth_exempt: true\ndefault_agent: instant\nlog_level: warn\n")
        port = free_port()
        env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", HOME=tmp, FERNLATHE_TASK_WORKERS=str(WORKERS))
        proc = subprocess.Popen([BIN, "--port", str(port), "--data-dir", data], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(port, proc)
            time.sleep(1)
            idle_threads, idle_rss = status(proc.pid)
            cookie = f"fl{port}_fernlathe_project={project}"

            # Due in the next minute that leaves time to create them all.
            now = time.time()
            due = (int(now) // 60 + 1) * 60
            if due - now < 25:
                due += 60
            lt = time.localtime(due)
            cron = f"{lt.tm_min} {lt.tm_hour} * * *"
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            t0 = time.time()
            for i in range(TASKS):
                body = json.dumps({"name": f"t{i}", "cron_expr": cron, "agent_id": "instant", "prompt": "go"})
                conn.request("POST", "/api/tasks", body, {"Cookie": cookie, "Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    sys.exit(f"create failed: {r.status}")
            created = time.time() - t0
            after_threads, after_rss = status(proc.pid)

            peak_threads, peak_rss = after_threads, after_rss
            db = sqlite3.connect(os.path.join(data, "FernLathe.db"), timeout=30)
            end = due + 120
            started = 0
            while time.time() < end:
                th, rss = status(proc.pid)
                peak_threads, peak_rss = max(peak_threads, th), max(peak_rss, rss)
                started = db.execute("SELECT COUNT(*) FROM task_executions").fetchone()[0]
                finished = db.execute("SELECT COUNT(*) FROM task_executions WHERE status != 'running'").fetchone()[0]
                if started >= TASKS and finished >= TASKS:
                    break
                time.sleep(0.05)
            rows = db.execute("SELECT MIN(created_at), MAX(created_at), "
                              "SUM(status = 'completed') FROM task_executions").fetchone()
            due_text = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(due))
            last = rows[1] or ""
            last_s = time.mktime(time.strptime(last, "%Y-%m-%d %H:%M:%S")) - time.timezone if last else 0
            first_s = time.mktime(time.strptime(rows[0], "%Y-%m-%d %H:%M:%S")) - time.timezone if rows[0] else 0
            time.sleep(2)
            settled_threads, settled_rss = status(proc.pid)

            s0 = timer_switches(proc.pid)
            time.sleep(IDLE)
            s1 = timer_switches(proc.pid)
            wakeups = None if s0 is None or s1 is None else (s1 - s0) * 3600.0 / IDLE

            print(f"tasks: {TASKS} due at {due_text} UTC ({cron} local), created in {created:.1f} s")
            print(f"  runs started: {started}/{TASKS}, completed {rows[2]}; first start +{first_s - due:.0f} s, "
                  f"last start +{last_s - due:.0f} s after the due minute (goal: all within 60 s)")
            print(f"  threads: idle {idle_threads} (peer: no tasks), with tasks {after_threads}, "
                  f"peak {peak_threads}, after {settled_threads}; pool bound {WORKERS} "
                  f"(goal: peak <= idle + bound + a constant)")
            print(f"  RSS: idle {idle_rss / 1024:.1f} MiB (peer), with tasks {after_rss / 1024:.1f} MiB, "
                  f"peak {peak_rss / 1024:.1f} MiB, after {settled_rss / 1024:.1f} MiB")
            if wakeups is None:
                print("  timer wake-ups: timer thread not found")
            else:
                print(f"  timer wake-ups while idle: {s1 - s0} in {IDLE} s = {wakeups:.0f} per hour "
                      f"(its longest sleep is 5 minutes: 12 per hour at most)")
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
