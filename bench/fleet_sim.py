#!/usr/bin/env python3
"""One vek-sim serving a fleet: starts `vek-sim --tcp 0 --count N
--no-line-time`, connects to every terminal at once, takes each through
the handshake (ENQ 'U' 'T' -> ACK BEL ACK) and an "RD" command, and reports
the process's resident memory, threads and descriptors, idle and with every
host connected.

    python3 bench/fleet_sim.py [BUILD] [N]
"""
import os
import resource
import socket
import subprocess
import sys
import time


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {
        "rss_kb": int(fields["VmRSS"].split()[0]),
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def read_exactly(sock, n, timeout=10.0):
    out = b""
    sock.settimeout(timeout)
    try:
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        pass
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    # This side holds a socket per terminal too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 64) if hard != resource.RLIM_INFINITY else n + 64, hard))
    sim = subprocess.Popen([os.path.join(build, "sim", "vek-sim"), "--tcp", "0", "--count", str(n), "--no-line-time"],
                           stdout=subprocess.PIPE, text=True)
    try:
        started = time.monotonic()
        ports = [int(sim.stdout.readline().strip().rsplit(":", 1)[1]) for _ in range(n)]
        ready = time.monotonic() - started
        idle = status(sim.pid)
        hosts = [socket.create_connection(("127.0.0.1", p)) for p in ports]
        begun = time.monotonic()
        for h in hosts:
            h.sendall(b"\x05UT\x05\x02RD\x03")
        want = b"\x06\x07\x06\x06\x06\x0201-01-00\x03"
        wrong = sum(1 for h in hosts if read_exactly(h, len(want)) != want)
        answered = time.monotonic() - begun
        busy = status(sim.pid)
        for h in hosts:
            h.close()
        print(f"terminals: {n}; all listening after {ready * 1000:.0f} ms; "
              f"every handshake and RD answered in {answered * 1000:.0f} ms; wrong answers: {wrong}")
        print(f"idle:      RSS {idle['rss_kb'] / 1024:.1f} MB, threads {idle['threads']}, descriptors {idle['fds']}")
        print(f"connected: RSS {busy['rss_kb'] / 1024:.1f} MB, threads {busy['threads']}, descriptors {busy['fds']}")
        print(f"per terminal: {busy['rss_kb'] / n:.1f} kB resident")
        return 1 if wrong else 0
    finally:
        sim.terminate()
        sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
