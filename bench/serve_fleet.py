#!/usr/bin/env python3
"""vek serve's "collect all" over N simulated terminals (one vek-sim --tcp 0
--count N, line time at 9600 baud) against vek collect --into over the same
terminals, and the page's state request (GET /api/terminals) timed all
through the collection.
    bench/serve_fleet.py [BUILD] [N] [RECORDS] [JOBS]"""
import http.client
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
n = int(sys.argv[2]) if len(sys.argv) > 2 else 256
records = int(sys.argv[3]) if len(sys.argv) > 3 else 60
jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 256
vek = os.path.join(build, "tools/vek/vek")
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


try:
    sim, ports = start_sim()
    start = time.monotonic()
    subprocess.run([vek, "--baud", "9600", "--wait", "1000", "collect", "--ports", ports, "--into",
                    "sqlite:" + os.path.join(work, "collect.db"), "--delete-after", "--jobs", str(jobs)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    collect_wall = time.monotonic() - start
    stop(sim)

    sim, ports = start_sim()
    serve = subprocess.Popen([vek, "--baud", "9600", "--wait", "1000", "serve", "--ports", ports, "--into",
                              "sqlite:" + os.path.join(work, "serve.db"), "--listen", "127.0.0.1:0", "--jobs",
                              str(jobs)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/api/collect", body=b'{"terminals":"all"}', headers={"Content-Type": "application/json"})
    job = json.loads(c.getresponse().read())["job"]
    c.close()
    if not os.environ.get("NO_POLL"):
        poller.start()
    status, body = get(port, "/api/jobs/%d/events" % job)
    serve_wall = time.monotonic() - start
    done.set()
    if poller.is_alive():
        poller.join()
    final = json.loads(body.decode().strip().split("\n\n")[-1].split("data: ", 1)[1])
    slowest = max(i["seconds"] for i in final["terminals"])
    print("slowest terminal %.2f s; job %s to %s" % (slowest, final["started"], final["finished"]))
    ok = sum(1 for i in final["terminals"] if i["state"] == "ok")
    got = sum(i["records"] for i in final["terminals"])
    serve.send_signal(2)
    serve.wait()
    stop(sim)
    latencies.sort()
    latencies = latencies or [0.0]
    p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
    print("%d terminals, %d records each, --jobs %d" % (n, records, jobs))
    print("vek collect --into:       %.2f s wall" % collect_wall)
    print("vek serve collect all:    %.2f s wall (%d of %d ok, %d records), %.3fx vek collect"
          % (serve_wall, ok, n, got, serve_wall / collect_wall))
    print("GET /api/terminals during it: %d requests, median %.1f ms, p99 %.1f ms, max %.1f ms"
          % (len(latencies), 1000 * latencies[len(latencies) // 2], 1000 * p99, 1000 * latencies[-1]))
finally:
    shutil.rmtree(work, ignore_errors=True)
