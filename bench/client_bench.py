#!/usr/bin/env python3
"""Command-line client cost: wall time of `fernlathe task list` against a
running server (exec to exit: start-up, finding the server, one request,
the output line), beside curl making the same request with the same cookies
in the same run, a bare exec of /bin/true for the machine's own process
start, and an empty program linked against the same shared libraries as
the server (built here with cc when present): the floor that loading those
libraries sets. Runs alternate so load changes hit all alike. Beside the
times, the minor page faults of each run: they cost the same under any
load (on a virtual machine a fault is dear), so they compare builds even
when the times are noisy.

    bench/client_bench.py            # 31 runs each
    RUNS=101 bench/client_bench.py
"""
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

GOAL_MS = 30
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("FERNLATHE_BIN", os.path.join(ROOT, "build", "fernlathe"))
RUNS = int(os.environ.get("RUNS", "31"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_file(path, proc, limit=30):
    end = time.time() + limit
    while not os.path.exists(path):
        if proc.poll() is not None:
            sys.exit("server exited: " + proc.stderr.read().decode()[-2000:])
        if time.time() > end:
            sys.exit("server did not start within %d s" % limit)
        time.sleep(0.02)


def timed(cmd, env, cwd, faults=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    start = time.perf_counter()
    out = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ms = (time.perf_counter() - start) * 1000
    if faults is not None:
        faults.append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before)
    if out.returncode != 0:
        sys.exit("%s failed (%d): %s %s" % (cmd[0], out.returncode, out.stdout.decode(), out.stderr.decode()))
    return ms, out.stdout


def empty_with_same_libraries(work):
    """An empty program that needs the server's shared libraries, or None."""
    cc = shutil.which("cc")
    readelf = shutil.which("readelf")
    if not cc or not readelf:
        return None
    needed = subprocess.run([readelf, "-d", BIN], stdout=subprocess.PIPE, text=True).stdout
    libs = ["-l:" + line.split("[", 1)[1].rstrip("]") for line in needed.splitlines() if "(NEEDED)" in line]
    src, exe = os.path.join(work, "empty.c"), os.path.join(work, "empty-same-libs")
    with open(src, "w") as f:
        f.write("int main(void) { return 0; }\n")
    if subprocess.run([cc, src, "-o", exe, "-Wl,--no-as-needed"] + libs).returncode != 0:
        return None
    return exe


def summary(name, times, faults):
    times = sorted(times)
    p90 = times[int(0.9 * (len(times) - 1))]
    return "%-28s median %6.1f ms  p90 %6.1f ms  min %6.1f ms  %5d minor faults" % (
        name, statistics.median(times), p90, times[0], statistics.median(faults))


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no server binary at %s (build first)" % BIN)
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is needed for the comparison (apt-get install curl)")
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        project = os.path.join(work, "project")
        os.makedirs(os.path.join(work, "bin"))
        os.makedirs(project)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + ":/usr/bin:/bin", HOME=work)
        env.pop("FERNLATHE_SCHEDULED", None)
        port = free_port()
        proc = subprocess.Popen([BIN, "--port", str(port), "--data-dir", data], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_file(os.path.join(data, "server-address.json"), proc)
            client = [BIN, "task", "list", "--project", project, "--data-dir", data]
            with open(os.path.join(data, "cookie-token")) as f:
                token = f.read().strip()
            cookies = "fl%d_fernlathe_session=%s; fl%d_fernlathe_project=%s" % (
                port, token, port, urllib.parse.quote_plus(project))
            curl_cmd = [curl, "-s", "-f", "-b", cookies, "-H", "Content-Type: application/json",
                        "http://localhost:%d/api/tasks" % port]
            # Warm the page cache and the server's first-request paths.
            _, line = timed(client, env, work)
            _, curl_body = timed(curl_cmd, env, work)
            print("client output: " + line.decode().strip())
            print("curl output:   " + curl_body.decode().strip())
            empty = empty_with_same_libraries(work)
            cmds = {"fernlathe task list": client, "curl (same request)": curl_cmd, "exec /bin/true": ["/bin/true"]}
            if empty:
                cmds["empty, same libraries"] = [empty]
            times = {name: [] for name in cmds}
            faults = {name: [] for name in cmds}
            for _ in range(RUNS):
                for name, cmd in cmds.items():
                    times[name].append(timed(cmd, env, work, faults[name])[0])
            print("load average: %.2f %.2f %.2f" % os.getloadavg())
            for name, t in times.items():
                print(summary(name, t, faults[name]))
            med = statistics.median(times["fernlathe task list"])
            ratio = med / statistics.median(times["curl (same request)"])
            verdict = "meets" if med <= GOAL_MS else "misses"
            print("fernlathe task list: median %.1f ms over %d runs, %.2fx curl (goal <= %d ms: %s)" %
                  (med, RUNS, ratio, GOAL_MS, verdict))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate()


if __name__ == "__main__":
    main()
