#!/usr/bin/env python3
"""vek serve's "collect all" over N simulated terminals (one vek-sim --tcp 0
--count N, line time at 9600 baud) against vek collect --into over the same
terminals, and the page's state request (GET /api/terminals) timed all
through the collection. ROUNDS rounds, each of one vek collect and one vek
serve run, the order turned round every round (the machine is shared: a
load that comes and goes falls on both); medians and spreads at the end.
    bench/serve_fleet.py [BUILD] [N] [RECORDS] [JOBS] [ROUNDS]
VEK=path runs another vek binary (an older build, to compare)."""
import http.client
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
n = int(sys.argv[2]) if len(sys.argv) > 2 else 256
records = int(sys.argv[3]) if len(sys.argv) > 3 else 60
jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 256
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
vek = os.environ.get("VEK") or os.path.join(build, "tools/vek/vek")
sim_exe = os.path.join(build, "sim/vek-sim")
work = tempfile.mkdtemp(prefix="vek-serve-bench-")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * n + 256)), hard))


def start_sim():
    p = subprocess.Popen([sim_exe, "--tcp", "0", "--count", str(n), "--sample", "%d,5" % records, "--baud", "9600"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ports = [p.stdout.readline().strip() for _ in range(n)]
    path = os.path.join(work, "ports.txt")
    with open(path, "w") as f:
        f.write("\n".join(ports) + "\n")
    return p, path


def stop(p):
    p.terminate()
    p.wait()


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def run_collect(k):
    sim, ports = start_sim()
    try:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        subprocess.run([vek, "--baud", "9600", "--wait", "1000", "collect", "--ports", ports, "--into",
                        "sqlite:" + os.path.join(work, "collect%d.db" % k), "--delete-after", "--jobs", str(jobs)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    finally:
        stop(sim)


def cpu_of(pid):
    """User and system CPU seconds of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_serve(k):
    """The wall of POST collect all to the stream's end, the state request times, the outcome."""
    sim, ports = start_sim()
    serve = subprocess.Popen([vek, "--baud", "9600", "--wait", "1000", "serve", "--ports", ports, "--into",
                              "sqlite:" + os.path.join(work, "serve%d.db" % k), "--listen", "127.0.0.1:0", "--jobs",
                              str(jobs)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r":(\d+)/", serve.stdout.readline()).group(1))
        while True:  # every terminal looked at once
            ts = json.loads(get(port, "/api/terminals")[1])["terminals"]
            if all(t["reachable"] is not None for t in ts):
                break
            time.sleep(0.1)
        latencies = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                t0 = time.monotonic()
                get(port, "/api/terminals")
                latencies.append(time.monotonic() - t0)
                time.sleep(0.05)

        poller = threading.Thread(target=poll)
        cpu0 = cpu_of(serve.pid)
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/api/collect", body=b'{"terminals":"all"}', headers={"Content-Type": "application/json"})
        job = json.loads(c.getresponse().read())["job"]
        c.close()
        if not os.environ.get("NO_POLL"):
            poller.start()
        status, body = get(port, "/api/jobs/%d/events" % job)
        wall = time.monotonic() - start
        cpu = cpu_of(serve.pid) - cpu0
        done.set()
        if poller.is_alive():
            poller.join()
        final = json.loads(body.decode().strip().split("\n\n")[-1].split("data: ", 1)[1])
        ok = sum(1 for i in final["terminals"] if i["state"] == "ok")
        got = sum(i["records"] for i in final["terminals"])
        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))] if latencies else 0.0
        median = latencies[len(latencies) // 2] if latencies else 0.0
        over = sum(1 for x in latencies if x > 0.050)
        return wall, (p99, median, over), len(latencies), ok, got, cpu
    finally:
        serve.send_signal(2)
        serve.wait()
        stop(sim)


def spread(xs):
    return statistics.median(xs), min(xs), max(xs)


try:
    print("%d terminals, %d records each, --jobs %d, %d rounds, %s" % (n, records, jobs, rounds, vek))
    walls_c, walls_s, ratios, p99s = [], [], [], []
    for k in range(rounds):
        if k % 2 == 0:
            c, ccpu = run_collect(k)
            s, p99, polls, ok, got, scpu = run_serve(k)
        else:
            s, p99, polls, ok, got, scpu = run_serve(k)
            c, ccpu = run_collect(k)
        p99, median, over = p99
        walls_c.append(c)
        walls_s.append(s)
        ratios.append(s / c)
        p99s.append(p99)
        print("round %d (%s first): vek collect %.2f s, vek serve %.2f s (%d of %d ok, %d records), %.3fx; "
              "state request median %.1f ms, p99 %.1f ms, %d of %d over 50 ms; CPU collect %.2f s, serve %.2f s"
              % (k + 1, "collect" if k % 2 == 0 else "serve", c, s, ok, n, got, s / c, 1000 * median, 1000 * p99, over,
                 polls, ccpu, scpu))
    print("median (min to max): vek collect %.2f s (%.2f to %.2f), vek serve %.2f s (%.2f to %.2f), "
          "ratio %.3fx (%.3f to %.3f), state request p99 %.1f ms (%.1f to %.1f)"
          % (spread(walls_c) + spread(walls_s) + spread(ratios) + tuple(1000 * x for x in spread(p99s))))
finally:
    shutil.rmtree(work, ignore_errors=True)
