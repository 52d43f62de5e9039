#!/usr/bin/env python3
"""A terminal behind a network far away: `vek upload` of R x F records and
`vek download` of a task file through socket:// to a `vek-sim --tcp 0
--delay RTT/2` (half the round trip each way), at several round trips.
Each run is the tool's whole command as a site runs it, from fork to exit;
its CPU and peak RSS come from wait4. Prints a Markdown table: medians of
the runs (smallest-largest).

    bench/round_trip.py [--build build] [--runs 3] [--records 1000] [--fields 8]
                        [--rtt 0,5,20,50,100] [--line off|9600] [--task samples/full.tsk]
                        [--jobs 1] [--cases upload,download]
    bench/round_trip.py --fleet N [--collect-jobs J] [--records 60 --fields 5] [--rtt ...] [--runs 1]

--line 9600 lets the simulator keep its line time at 9600 baud (a device
server's serial side); off (the default) leaves only the network. --jobs N
runs N of the (case, round trip, run) jobs at once: each is bound by its
waits, not by the CPU, so a long series fits in the time of its slowest
job (the table says how it was run).

--fleet N: one `vek-sim --tcp 0 --count N --delay RTT/2` collected by one
`vek collect --jobs J --out DIR` (every port on a thread of its own),
against one terminal collected alone, at each round trip: the collector's
wall, CPU and peak RSS (wait4) and the simulator's CPU (/proc)."""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--records", type=int, default=1000)
ap.add_argument("--fields", type=int, default=8)
ap.add_argument("--rtt", default="0,5,20,50,100")
ap.add_argument("--line", default="off", choices=["off", "9600"])
ap.add_argument("--task", default=os.path.join(here, "..", "samples", "full.tsk"))
ap.add_argument("--jobs", type=int, default=1)
ap.add_argument("--cases", default="upload,download")
ap.add_argument("--wait", type=int, default=1000, help="the tool's --wait in ms (the upload's final silence)")
ap.add_argument("--fleet", type=int, default=0)
ap.add_argument("--collect-jobs", type=int, default=0)
args = ap.parse_args()

vek = os.path.join(args.build, "tools/vek/vek")
sim_exe = os.path.join(args.build, "sim/vek-sim")
rtts = [float(x) for x in args.rtt.split(",")]
cases = args.cases.split(",")
work = tempfile.mkdtemp(prefix="vek-round-trip-")
lock = threading.Lock()


def start_sim(rtt, case):
    cmd = [sim_exe, "--tcp", "0"]
    if rtt > 0:
        cmd += ["--delay", "%g" % (rtt / 2)]
    if args.line == "off":
        cmd += ["--no-line-time"]
    else:
        cmd += ["--baud", args.line]
    if case == "upload":
        cmd += ["--sample", "%d,%d" % (args.records, args.fields)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = p.stdout.readline().strip()
    if not port.startswith("socket://"):
        raise RuntimeError("vek-sim gave no port: %r" % port)
    return p, port


def stop(p):
    # By its pid, with a bounded wait, then for good.
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(timeout=5)


def timed(cmd):
    """The command's wall seconds, CPU seconds and peak RSS (KiB), its own (wait4)."""
    start = time.monotonic()
    pid = os.posix_spawn(cmd[0], cmd, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise RuntimeError("%s failed: status %d" % (" ".join(cmd), status))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def fleet_job(n, rtt, run):
    cmd = [sim_exe, "--tcp", "0", "--count", str(n), "--sample", "%d,%d" % (args.records, args.fields)]
    if rtt > 0:
        cmd += ["--delay", "%g" % (rtt / 2)]
    cmd += ["--no-line-time"] if args.line == "off" else ["--baud", args.line]
    sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ports = [sim.stdout.readline().strip() for _ in range(n)]
        listed = os.path.join(work, "ports-%d-%g-%d" % (n, rtt, run))
        with open(listed, "w") as f:
            f.write("\n".join(ports) + "\n")
        out = os.path.join(work, "out-%d-%g-%d" % (n, rtt, run))
        jobs = min(args.collect_jobs or n, n)
        sim_cpu = cpu_of(sim.pid)
        wall, cpu, rss = timed([vek, "--wait", str(args.wait), "collect", "--ports", listed, "--out", out, "--jobs",
                                str(jobs)])
        sim_cpu = cpu_of(sim.pid) - sim_cpu
        files = 0
        for d in os.listdir(out):
            with open(os.path.join(out, d, "0.csv")) as f:
                if sum(1 for _ in f) == args.records:
                    files += 1
        if files != n:
            raise RuntimeError("%d of %d terminals collected whole" % (files, n))
    finally:
        stop(sim)
    with lock:
        print("  fleet %d rtt %g ms run %d: %.3f s wall, %.3f s CPU, %d KiB" % (n, rtt, run, wall, cpu, rss),
              file=sys.stderr)
    return n, rtt, wall, cpu, rss, sim_cpu, jobs


if args.fleet:
    plan = [(n, rtt, run) for run in range(args.runs) for rtt in rtts for n in (1, args.fleet)]
    results = [fleet_job(*j) for j in plan]
    print("%d run(s); line time %s; the tool's wait %d ms; %d x %d records a terminal; %s" %
          (args.runs, "none" if args.line == "off" else "at " + args.line + " baud", args.wait, args.records,
           args.fields, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
    print()
    print("| round trip | terminals (--jobs) | wall s | / one alone | collector CPU s | CPU per record | peak RSS | "
          "simulator CPU s |")
    print("|---|---|---|---|---|---|---|---|")
    for rtt in rtts:
        alone = statistics.median([r[2] for r in results if r[0] == 1 and r[1] == rtt])
        for n in (1, args.fleet):
            rows = [r for r in results if r[0] == n and r[1] == rtt]
            wall = statistics.median([r[2] for r in rows])
            cpu = statistics.median([r[3] for r in rows])
            print("| %g ms | %d (%d) | %.2f | %.3f | %.2f | %.0f us | %.1f MiB | %.2f |" %
                  (rtt, n, rows[0][6], wall, wall / alone, cpu, 1e6 * cpu / (n * args.records),
                   max(r[4] for r in rows) / 1024.0, statistics.median([r[5] for r in rows])))
    sys.exit(0)


def job(case, rtt, run):
    sim, port = start_sim(rtt, case)
    try:
        if case == "upload":
            out = os.path.join(work, "up-%g-%d.csv" % (rtt, run))
            wall, cpu, rss = timed([vek, "--port", port, "--wait", str(args.wait), "upload", "0", out])
            with open(out) as f:
                lines = sum(1 for _ in f)
            if lines != args.records:
                raise RuntimeError("%s: %d records, not %d" % (out, lines, args.records))
        else:
            wall, cpu, rss = timed([vek, "--port", port, "--wait", str(args.wait), "download", args.task])
    finally:
        stop(sim)
    with lock:
        print("  %s rtt %g ms run %d: %.3f s wall, %.3f s CPU" % (case, rtt, run, wall, cpu), file=sys.stderr)
    return case, rtt, wall, cpu, rss


# Rotated: every run goes through the round trips in another order.
plan = []
for run in range(args.runs):
    order = rtts[run % len(rtts):] + rtts[:run % len(rtts)]
    for rtt in order:
        for case in cases:
            plan.append((case, rtt, run))
# The slowest first, so that jobs at once end together.
if args.jobs > 1:
    plan.sort(key=lambda j: -j[1])
with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
    results = list(pool.map(lambda j: job(*j), plan))


def spread(values, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


print("%d runs a case, %d at once; line time %s; the tool's wait %d ms; %s" %
      (args.runs, max(1, args.jobs), "none" if args.line == "off" else "at " + args.line + " baud", args.wait,
       time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
print()
base = {}
for case in cases:
    if case == "upload":
        print("upload %d x %d (`vek upload 0`); per record: (wall - the wait time) / records" % (args.records, args.fields))
        print()
        print("| round trip | wall s | ms per record | records/s | round trips waited for | tool CPU s | peak RSS |")
        print("|---|---|---|---|---|---|---|")
    else:
        print("download %s (`vek download`)" % os.path.basename(args.task))
        print()
        print("| round trip | wall s | | | round trips waited for | tool CPU s | peak RSS |")
        print("|---|---|---|---|---|---|---|")
    for rtt in rtts:
        rows = [r for r in results if r[0] == case and r[1] == rtt]
        walls = [r[2] for r in rows]
        cpus = [r[3] for r in rows]
        rss = max(r[4] for r in rows)
        wall = statistics.median(walls)
        if rtt == rtts[0]:
            base[case] = wall
        trips = "-" if rtt == rtts[0] else "%.0f" % ((wall - base[case]) / (rtt / 1000.0))
        if case == "upload":
            moving = [w - args.wait / 1000.0 for w in walls]
            per_record = [1000.0 * m / args.records for m in moving]
            rate = [args.records / m for m in moving]
            print("| %g ms | %s | %s | %s | %s | %s | %.1f MB |" %
                  (rtt, spread(walls, "%.2f"), spread(per_record, "%.2f"), spread(rate, "%.1f"), trips,
                   spread(cpus, "%.3f"), rss / 1024.0))
        else:
            print("| %g ms | %s | | | %s | %s | %.1f MB |" %
                  (rtt, spread(walls, "%.2f"), trips, spread(cpus, "%.3f"), rss / 1024.0))
    print()
print("round trips waited for: (median wall - the first round trip's median wall) / round trip")
