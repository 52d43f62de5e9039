"""vek serve against simulated terminals on real TCP ports and a real
SQLite file: the processes started and ended by each test class."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Dict, List, Optional, Tuple

VEK = os.environ["VEK_CLI"]
VEK_SIM = os.environ["VEK_SIM"]
SAMPLES = os.environ["VEK_SAMPLES_DIR"]

# Data file 0 of each terminal: three fields a record, in the simulator's
# state file form (\xHH for a byte, \, for a comma in a field).
STATE_RECORDS = 'caf\\xE9,say "hi",a\\,b\nR2,\\x01\\x7F,end\n'


def start_sim(folder: str, count: int, records: Optional[str] = STATE_RECORDS, extra: Tuple[str, ...] = (),
              line_time: bool = False) -> Tuple[subprocess.Popen, List[str]]:
    """count terminals, each holding `records` in data file 0."""
    state = os.path.join(folder, "state")
    for i in range(count):
        os.makedirs(os.path.join(state, str(i)), exist_ok=True)
        with open(os.path.join(state, str(i), "settings.txt"), "w", encoding="ascii") as f:
            f.write("name.0=DATA0\nfields.0=3\n")
        if records is not None:
            with open(os.path.join(state, str(i), "file0.txt"), "w", encoding="ascii") as f:
                f.write(records)
    args = [VEK_SIM, "--tcp", "0", "--count", str(count), "--state", state]
    if not line_time:
        args.append("--no-line-time")
    proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout is not None
    ports = [proc.stdout.readline().strip() for _ in range(count)]
    assert all(p.startswith("socket://") for p in ports), ports
    return proc, ports


class Serve:
    """One vek serve process."""

    def __init__(self, folder: str, ports: List[str], listen: str = "127.0.0.1:0",
                 token_file: Optional[str] = None, extra: Tuple[str, ...] = ()):
        self.db = os.path.join(folder, "records.db")
        self.log = open(os.path.join(folder, "serve.log"), "w+", encoding="utf-8")
        args = [VEK, "--wait", "500", "serve", "--ports", ",".join(ports), "--into", "sqlite:" + self.db,
                "--listen", listen]
        if token_file:
            args += ["--token-file", token_file]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=self.log, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        m = re.match(r"listening on http://(.*):(\d+)/", line)
        if not m:
            self.proc.kill()
            self.log.seek(0)
            raise AssertionError("vek serve did not start: " + line + self.log.read())
        self.host = m.group(1).strip("[]")
        self.port = int(m.group(2))
        self.token: Optional[str] = None

    def url(self) -> str:
        return "http://127.0.0.1:%d/" % self.port

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[Dict[str, str]] = None) -> Tuple[int, Dict[str, str], bytes]:
        h = dict(headers or {})
        if self.token and "Authorization" not in h:
            h["Authorization"] = "Bearer " + self.token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=h)
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def json(self, method: str, path: str, body: Optional[object] = None,
             raw: Optional[bytes] = None) -> Tuple[int, dict]:
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        status, _, out = self.request(method, path, data, {"Content-Type": "application/json"} if data else None)
        return status, json.loads(out)

    def terminals(self) -> List[dict]:
        status, body = self.json("GET", "/api/terminals")
        assert status == 200, body
        return body["terminals"]

    def wait_checked(self, timeout: float = 20) -> List[dict]:
        """The terminals once every one has been looked at."""
        end = time.monotonic() + timeout
        while True:
            ts = self.terminals()
            if all(t["reachable"] is not None for t in ts) or time.monotonic() > end:
                return ts
            time.sleep(0.05)

    def events(self, job: int) -> List[Tuple[str, dict]]:
        """The job's server-sent events, to its end."""
        h = {"Authorization": "Bearer " + self.token} if self.token else {}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/api/jobs/%d/events" % job, headers=h)
        res = conn.getresponse()
        assert res.status == 200
        assert res.getheader("Content-Type", "").startswith("text/event-stream")
        text = res.read().decode()
        conn.close()
        out = []
        for chunk in text.split("\n\n"):
            lines = chunk.split("\n")
            name = [ln[7:] for ln in lines if ln.startswith("event: ")]
            data = [ln[6:] for ln in lines if ln.startswith("data: ")]
            if name and data:
                out.append((name[0], json.loads("\n".join(data))))
        return out

    def collect(self, which: object) -> dict:
        status, body = self.json("POST", "/api/collect", {"terminals": which})
        assert status == 202, body
        events = self.events(body["job"])
        assert events and events[-1][0] == "done", events
        return events[-1][1]

    def log_text(self) -> str:
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


def stop_sim(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout:
        proc.stdout.close()


class Folder:
    def __init__(self) -> None:
        self.path = tempfile.mkdtemp(prefix="vek-serve-test-")

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)
