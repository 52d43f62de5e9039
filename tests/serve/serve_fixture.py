"""vek serve against simulated terminals on real TCP ports and a real
database: a SQLite file, or (VEK_SERVE_STORE=postgresql) a database on a
PostgreSQL server this process starts. The processes are started and ended
by each test class."""
import atexit
import csv
import glob
import http.client
import io
import json
import os
import pwd
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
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


class PostgresServer:
    """A real PostgreSQL server from Debian's postgresql package: initdb into
    a temporary folder, run as an unprivileged user (the server refuses root,
    and CI runs as root: then as "nobody"), reached only through a socket in
    that folder, stopped by its pid."""

    def __init__(self) -> None:
        found = sorted(d for d in glob.glob("/usr/lib/postgresql/*/bin")
                       if os.path.exists(d + "/initdb") and os.path.exists(d + "/postgres"))
        if not found or not shutil.which("psql"):
            raise FileNotFoundError("no PostgreSQL server here (/usr/lib/postgresql/*/bin/initdb and psql; "
                                    "Debian packages postgresql and postgresql-client)")
        self.bin = found[-1]
        self.dir = tempfile.mkdtemp(prefix="vek-serve-pg-")
        self.port = 5432  # the socket is in a folder of its own: no clash with another server
        self.count = 0
        self.proc: Optional[subprocess.Popen] = None
        if os.geteuid() == 0:
            pw = pwd.getpwnam("nobody")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
        else:
            self.uid, self.gid = os.geteuid(), os.getegid()
        os.makedirs(self.dir + "/sock")
        for p in (self.dir, self.dir + "/sock"):
            os.chown(p, self.uid, self.gid)
        self.log = open(self.dir + "/log", "ab")
        initdb = subprocess.run([self.bin + "/initdb", "-D", self.dir + "/data", "-U", "vek", "-E", "UTF8",
                                 "--locale=C", "--auth=trust", "--no-sync"], stdout=self.log, stderr=self.log,
                                stdin=subprocess.DEVNULL, preexec_fn=self._drop, env=self._env())
        if initdb.returncode != 0:
            self.stop()
            raise RuntimeError("initdb failed")
        self.proc = subprocess.Popen([self.bin + "/postgres", "-D", self.dir + "/data", "-k", self.dir + "/sock",
                                      "-p", str(self.port), "-c", "listen_addresses=", "-c", "fsync=off"],
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                     preexec_fn=self._drop, env=self._env())
        end = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("postgres ended at start")
            ready = subprocess.run(["psql", "-X", "-q", "-d", self.url("postgres"), "-c", "SELECT 1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ready.returncode == 0:
                return
            if time.monotonic() > end:
                self.stop()
                raise RuntimeError("postgres did not answer within 60 s")
            time.sleep(0.1)

    def _drop(self) -> None:
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(self.gid)
            os.setuid(self.uid)

    @staticmethod
    def _env() -> Dict[str, str]:
        env = dict(os.environ)
        env["LC_ALL"] = "C"
        return env

    def url(self, db: str) -> str:
        return "postgresql:///%s?host=%s/sock&port=%d&user=vek" % (db, self.dir, self.port)

    def rows(self, db: str, sql: str) -> List[List[str]]:
        out = subprocess.run(["psql", "-X", "-q", "-t", "--csv", "-v", "ON_ERROR_STOP=1", "-d", self.url(db),
                              "-c", sql], capture_output=True, check=True)
        return list(csv.reader(io.StringIO(out.stdout.decode("utf-8"))))

    def new_database(self) -> str:
        self.count += 1
        name = "serve%d" % self.count
        self.rows("postgres", "CREATE DATABASE " + name)
        return name

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


_postgres: Optional[PostgresServer] = None
_postgres_missing: Optional[str] = None


def postgres_server() -> PostgresServer:
    """The one server of this process, started on first use (a missing one a
    skip, or a failure under VEK_REQUIRE_POSTGRESQL=1)."""
    global _postgres, _postgres_missing
    if _postgres is None and _postgres_missing is None:
        try:
            _postgres = PostgresServer()
            atexit.register(_postgres.stop)
        except FileNotFoundError as e:
            _postgres_missing = str(e)
    if _postgres is None:
        if os.environ.get("VEK_REQUIRE_POSTGRESQL") == "1":
            raise AssertionError(_postgres_missing)
        raise unittest.SkipTest(_postgres_missing)
    return _postgres


class Target:
    """Where a vek serve puts the records: its --into and a way to read them back."""

    def __init__(self, folder: str) -> None:
        self.kind = os.environ.get("VEK_SERVE_STORE", "sqlite")
        if self.kind == "sqlite":
            self.path = os.path.join(folder, "records.db")
            self.url = "sqlite:" + self.path
        elif self.kind == "postgresql":
            self.server = postgres_server()
            self.db = self.server.new_database()
            self.url = self.server.url(self.db)
        else:
            raise AssertionError("VEK_SERVE_STORE: sqlite or postgresql, not " + self.kind)

    def collected(self, port: Optional[str] = None) -> List[Tuple[str, int, str, int, List[str]]]:
        """(port, data file, file name, record number, fields) of every stored record (of one port)."""
        where = ""
        if port is not None:
            where = " WHERE port = '%s'" % port.replace("'", "''")
        if self.kind == "sqlite":
            db = sqlite3.connect(self.path)
            try:
                rows = db.execute("SELECT port, data_file, file_name, record_no, fields FROM collected_records" +
                                  where + " ORDER BY port, record_no").fetchall()
            finally:
                db.close()
        else:
            rows = self.server.rows(self.db, "SELECT port, data_file, file_name, record_no, array_to_json(fields) "
                                             "FROM collected_records" + where + " ORDER BY port, record_no")
        return [(r[0], int(r[1]), r[2], int(r[3]), json.loads(r[4])) for r in rows]


class Serve:
    """One vek serve process."""

    def __init__(self, folder: str, ports: List[str], listen: str = "127.0.0.1:0",
                 token_file: Optional[str] = None, extra: Tuple[str, ...] = (), target: Optional[Target] = None):
        self.target = target or Target(folder)
        self.log = open(os.path.join(folder, "serve.log"), "w+", encoding="utf-8")
        args = [VEK, "--wait", "500", "serve", "--ports", ",".join(ports), "--into", self.target.url,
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
