"""vek serve's HTTP API against simulated terminals and a real database: a
SQLite file, or a PostgreSQL server the test starts (VEK_SERVE_STORE=postgresql;
CTest runs every class both ways)."""
import json
import os
import signal
import threading
import time
import unittest

from serve_fixture import SAMPLES, Folder, Serve, start_sim, stop_sim

RECORD_1 = ["caf\u00e9", 'say "hi"', "a,b"]
RECORD_2 = ["R2", "\u0001\u007f", "end"]
CSV_BYTES = b'"caf\xe9","say ""hi""","a,b"\r\n"R2","\x01\x7f","end"\r\n'


def small_task() -> bytes:
    with open(os.path.join(SAMPLES, "small.tsk"), "rb") as f:
        return f.read()


def full_task() -> bytes:
    with open(os.path.join(SAMPLES, "full.tsk"), "rb") as f:
        return f.read()


class ServeApiTest(unittest.TestCase):
    """Four terminals: listing, collecting, the records and collections, downloads, health and metrics."""

    def setUp(self) -> None:
        self.folder = Folder()
        self.sim, self.ports = start_sim(self.folder.path, 4)
        self.serve = Serve(self.folder.path, self.ports)

    def tearDown(self) -> None:
        self.assertEqual(self.serve.stop(), 0)
        stop_sim(self.sim)
        self.folder.remove()

    def test_terminals_then_collect_all_stores_every_byte(self) -> None:
        ts = self.serve.wait_checked()
        self.assertEqual([t["port"] for t in ts], self.ports)
        self.assertEqual([t["index"] for t in ts], [0, 1, 2, 3])
        for t in ts:
            self.assertTrue(t["reachable"])
            self.assertEqual(t["records"], [2, 0, 0, 0, 0, 0, 0, 0, 0])
            self.assertIsNone(t["last_collection"])
            self.assertIsNone(t["last_error"])
            self.assertEqual(t["activity"], "idle")

        status, body = self.serve.json("POST", "/api/collect", {"terminals": "all"})
        self.assertEqual((status, body["terminals"]), (202, 4))
        job = body["job"]
        events = self.serve.events(job)
        self.assertEqual(events[-1][0], "done")
        self.assertTrue(all(name == "progress" for name, _ in events[:-1]))
        final = events[-1][1]
        self.assertEqual(final["state"], "done")
        self.assertEqual([(i["index"], i["state"], i["records"], i["result"]) for i in final["terminals"]],
                         [(0, "ok", 2, "ok"), (1, "ok", 2, "ok"), (2, "ok", 2, "ok"), (3, "ok", 2, "ok")])
        # Two records and the file's name: three steps a terminal.
        self.assertEqual([(i["done"], i["total"]) for i in final["terminals"]], [(3, 3)] * 4)

        status, again = self.serve.json("GET", "/api/jobs/%d" % job)
        self.assertEqual((status, again), (200, final))

        for t in self.serve.terminals():
            self.assertEqual(t["records"], [0] * 9)  # emptied after the commit
            self.assertEqual((t["last_collection"]["records"], t["last_collection"]["result"]), (2, "ok"))

        rows = self.serve.target.collected()
        self.assertEqual(len(rows), 8)
        for port in self.ports:
            mine = [r for r in rows if r[0] == port]
            self.assertEqual([r[1:] for r in mine], [(0, "DATA0", 1, RECORD_1), (0, "DATA0", 2, RECORD_2)])

        status, body = self.serve.json("GET", "/api/collections")
        self.assertEqual(status, 200)
        cs = body["collections"]
        self.assertEqual(len(cs), 4)
        self.assertEqual(sorted(c["port"] for c in cs), sorted(self.ports))
        self.assertEqual({(c["data_file"], c["file_name"], c["records"]) for c in cs}, {(0, "DATA0", 2)})
        self.assertEqual([c["id"] for c in cs], sorted((c["id"] for c in cs), reverse=True))

        # Paged: newest first.
        status, page = self.serve.json("GET", "/api/collections?offset=1&limit=2")
        self.assertEqual((page["offset"], page["limit"]), (1, 2))
        self.assertEqual([c["id"] for c in page["collections"]], [c["id"] for c in cs[1:3]])

        cid = cs[0]["id"]
        status, recs = self.serve.json("GET", "/api/collections/%d/records" % cid)
        self.assertEqual(status, 200)
        self.assertEqual(recs["total"], 2)
        self.assertEqual(recs["records"], [{"record": 1, "fields": RECORD_1}, {"record": 2, "fields": RECORD_2}])
        status, recs = self.serve.json("GET", "/api/collections/%d/records?offset=1&limit=1" % cid)
        self.assertEqual(recs["records"], [{"record": 2, "fields": RECORD_2}])

        status, headers, csv = self.serve.request("GET", "/api/collections/%d/records?format=csv" % cid)
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/csv"))
        self.assertEqual(headers["x-total-records"], "2")
        self.assertEqual(csv, CSV_BYTES)

        status, _, metrics = self.serve.request("GET", "/metrics")
        text = metrics.decode()
        self.assertEqual(status, 200)
        for line in ["vek_terminals 4", "vek_terminals_up 4", "vek_records_collected_total 8",
                     "vek_collect_failures_total 0", "vek_transfer_seconds_count 4"]:
            self.assertIn("\n" + line + "\n", "\n" + text)
        self.assertIn("# TYPE vek_records_collected_total counter", text)

        log = self.serve.log_text()
        self.assertIn("local: collect job %d: 4 terminals asked" % job, log)
        self.assertIn("local: collect job %d: 4 of 4 terminals collected" % job, log)

    def test_collect_a_list(self) -> None:
        self.serve.wait_checked()
        final = self.serve.collect([2, 0])
        self.assertEqual(final["kind"], "collect")
        self.assertEqual([(i["index"], i["state"], i["records"]) for i in final["terminals"]],
                         [(2, "ok", 2), (0, "ok", 2)])
        self.assertEqual([t["records"][0] for t in self.serve.terminals()], [0, 2, 0, 2])

    def test_collect_keeping_the_records_on_the_terminals(self) -> None:
        self.serve.wait_checked()
        rows = [([1], {"delete_after": False}, [2, 2, 2, 2]),
                ([3], {"delete_after": True}, [2, 2, 2, 0]),
                ([2], {}, [2, 2, 0, 0])]
        for which, choice, left in rows:
            with self.subTest(which=which, choice=choice):
                status, body = self.serve.json("POST", "/api/collect", dict(choice, terminals=which))
                self.assertEqual(status, 202, body)
                final = self.serve.events(body["job"])[-1][1]
                self.assertEqual([(i["state"], i["records"]) for i in final["terminals"]], [("ok", 2)])
                self.assertEqual([t["records"][0] for t in self.serve.terminals()], left)
                self.assertEqual([r[3:] for r in self.serve.target.collected(self.ports[which[0]])],
                                 [(1, RECORD_1), (2, RECORD_2)])
        # Looked at again: the terminal still holds them.
        status, body = self.serve.json("POST", "/api/terminals/1/download?name=small.tsk", raw=small_task())
        self.assertEqual(status, 409, body)
        self.assertIn("the terminal holds 2 records", body["error"])
        self.assertIn("local: collect job 1: 1 terminals asked, their records kept on them\n", self.serve.log_text())
        self.assertIn("local: collect job 2: 1 terminals asked\n", self.serve.log_text())

    def test_bad_requests(self) -> None:
        rows = [
            ("POST", "/api/collect", b'{"terminals": [4]}', 400),
            ("POST", "/api/collect", b'{"terminals": [-1]}', 400),
            ("POST", "/api/collect", b'{"terminals": [1, 1]}', 400),
            ("POST", "/api/collect", b'{"terminals": []}', 400),
            ("POST", "/api/collect", b'{"terminals": "socket://127.0.0.1:1"}', 400),
            ("POST", "/api/collect", b'{"terminals": ["0"]}', 400),
            ("POST", "/api/collect", b"not json", 400),
            ("POST", "/api/collect", b'{"terminals": "all", "delete_after": "no"}', 400),
            ("POST", "/api/collect", b'{"terminals": "all", "delete_after": 0}', 400),
            ("POST", "/api/collect", b'{"terminals": "all", "delete_after": null}', 400),
            ("GET", "/api/jobs/99", None, 404),
            ("GET", "/api/jobs/x", None, 400),
            ("GET", "/api/jobs/99/events", None, 404),
            ("GET", "/api/collections?limit=0", None, 400),
            ("GET", "/api/collections?limit=10001", None, 400),
            ("GET", "/api/collections?offset=-1", None, 400),
            ("GET", "/api/collections/1/records", None, 404),
            ("GET", "/api/collections/abc/records", None, 404),
            ("GET", "/api/collections/1/records?format=xml", None, 400),
            ("POST", "/api/terminals/4/download", b"x", 404),
            ("POST", "/api/terminals/abc/download", b"x", 404),
            ("POST", "/api/terminals/0/download", b"", 400),
            ("POST", "/api/terminals/0/download?force=1&backup=1", small_task(), 400),
            ("GET", "/api/nothing", None, 404),
        ]
        for method, path, body, want in rows:
            with self.subTest(path=path, body=body):
                status, headers, out = self.serve.request(method, path, body)
                self.assertEqual(status, want, out)
                self.assertTrue(headers["content-type"].startswith("application/json"))
                self.assertIn("error", json.loads(out))

    def test_download_record_guard_force_and_backup(self) -> None:
        self.serve.wait_checked()
        task = small_task()
        status, body = self.serve.json("POST", "/api/terminals/0/download?name=small.tsk", raw=task)
        self.assertEqual((status, body), (409, {"error": "the terminal holds 2 records; a download clears them: "
                                                         "ask with backup=1 to store them first, or force=1",
                                                "job": 1}))
        self.assertEqual(self.serve.terminals()[0]["records"][0], 2)

        status, body = self.serve.json("POST", "/api/terminals/0/download?name=small.tsk&force=1", raw=task)
        self.assertEqual((status, body), (200, {"result": "ok", "task": "small.tsk", "backed_up": 0, "job": 2}))
        self.assertEqual(self.serve.terminals()[0]["records"], [0] * 9)
        with open(os.path.join(self.folder.path, "state", "0", "task.txt"), "rb") as f:
            self.assertTrue(f.read())

        status, body = self.serve.json("POST", "/api/terminals/1/download?name=small.tsk&backup=1", raw=task)
        self.assertEqual((status, body), (200, {"result": "ok", "task": "small.tsk", "backed_up": 2, "job": 3}))
        self.assertEqual(self.serve.terminals()[1]["records"], [0] * 9)
        rows = self.serve.target.collected(self.ports[1])
        self.assertEqual([(r[3], r[4]) for r in rows], [(1, RECORD_1), (2, RECORD_2)])
        # Each download is a job of one terminal: the refused one too.
        status, job = self.serve.json("GET", "/api/jobs/1")
        self.assertEqual((job["kind"], job["state"]), ("download", "done"))
        self.assertEqual([(i["index"], i["state"], i["result"]) for i in job["terminals"]],
                         [(0, "failed", "the terminal holds 2 records; a download clears them: "
                                        "ask with backup=1 to store them first, or force=1")])
        status, job = self.serve.json("GET", "/api/jobs/3")
        self.assertEqual([(i["index"], i["state"], i["records"], i["result"]) for i in job["terminals"]],
                         [(1, "ok", 2, "ok")])
        log = self.serve.log_text()
        self.assertIn("local: download of small.tsk to %s: ok" % self.ports[0], log)

    def test_download_refuses_a_task_file_with_problems(self) -> None:
        self.serve.wait_checked()
        status, body = self.serve.json("POST", "/api/terminals/2/download?name=bad.tsk&force=1",
                                       raw=b"not a task file\n")
        self.assertEqual(status, 422)
        self.assertEqual(body["error"], "the task file has problems; nothing sent")
        self.assertEqual(body["problems"][0]["line"], 1)
        self.assertEqual(body["problems"][0]["section"], "first line")
        self.assertEqual(self.serve.terminals()[2]["records"][0], 2)  # nothing sent
        self.assertIn("local: download to %s: refused: the task file has problems" % self.ports[2],
                      self.serve.log_text())

    def test_page_and_health(self) -> None:
        status, headers, body = self.serve.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        status, headers, body = self.serve.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertIn("default-src 'self'", headers["content-security-policy"])
        self.assertIn(b"<table id=\"terminals\">", body)
        self.assertNotIn(b"http://", body.replace(b"http://www.w3.org", b""))
        self.assertNotIn(b"<script src", body)


class ServeSecurityTest(unittest.TestCase):
    """Tokens, the loopback default, the body cap and path-like values."""

    def setUp(self) -> None:
        self.folder = Folder()
        self.sim, self.ports = start_sim(self.folder.path, 1)

    def tearDown(self) -> None:
        stop_sim(self.sim)
        self.folder.remove()

    def run_serve(self, *args: str) -> "tuple[int, str]":
        import subprocess
        from serve_fixture import VEK
        done = subprocess.run([VEK, "serve", "--ports", self.ports[0], "--into",
                               "sqlite:" + os.path.join(self.folder.path, "x.db")] + list(args),
                              capture_output=True, text=True, timeout=30)
        return done.returncode, done.stderr

    def test_other_address_without_token_refused(self) -> None:
        for listen in ["0.0.0.0:0", "[::]:0", "192.0.2.1:0"]:
            with self.subTest(listen=listen):
                status, err = self.run_serve("--listen", listen)
                self.assertEqual(status, 2)
                self.assertIn("not a loopback address, needs --token-file", err)

    def test_bad_options_refused(self) -> None:
        short = os.path.join(self.folder.path, "short")
        with open(short, "w") as f:
            f.write("ops:tooshort\n")
        rows = [(("--listen", "127.0.0.1"), 2, "--listen takes ADDR:PORT"),
                (("--listen", "127.0.0.1:70000"), 2, "--listen takes ADDR:PORT"),
                (("--token-file", os.path.join(self.folder.path, "missing")), 1, "cannot read"),
                (("--token-file", short), 1, "a token of fewer than 16 characters")]
        for args, want, text in rows:
            with self.subTest(args=args):
                status, err = self.run_serve(*args)
                self.assertEqual(status, want, err)
                self.assertIn(text, err)

    def test_token_needed_and_checked(self) -> None:
        tokens = os.path.join(self.folder.path, "tokens")
        with open(tokens, "w") as f:
            f.write("# who may ask\nerp:0123456789abcdef0123\nshift-lead:fedcba9876543210fedc\n")
        serve = Serve(self.folder.path, self.ports, listen="0.0.0.0:0", token_file=tokens)
        try:
            rows = [({}, 401), ({"Authorization": "Bearer wrong"}, 401),
                    ({"Authorization": "Bearer 0123456789abcdef012"}, 401),
                    ({"Authorization": "Bearer 0123456789abcdef01234"}, 401),
                    ({"Authorization": "Basic 0123456789abcdef0123"}, 401),
                    ({"Authorization": "0123456789abcdef0123"}, 401),
                    ({"Cookie": "token=0123456789abcdef0123"}, 401),
                    ({"Authorization": "Bearer 0123456789abcdef0123"}, 200),
                    ({"Authorization": "Bearer fedcba9876543210fedc"}, 200)]
            for path in ["/api/terminals", "/api/collections", "/metrics", "/api/jobs/1"]:
                for headers, want in rows:
                    with self.subTest(path=path, headers=headers):
                        status, got, _ = serve.request("GET", path, headers=headers)
                        if want == 200 and path == "/api/jobs/1":
                            want = 404
                        self.assertEqual(status, want)
                        if want == 401:
                            self.assertEqual(got.get("www-authenticate"), "Bearer")
            status, _, _ = serve.request("POST", "/api/collect", b'{"terminals":"all"}')
            self.assertEqual(status, 401)
            status, _, _ = serve.request("POST", "/api/terminals/0/download?force=1", small_task())
            self.assertEqual(status, 401)
            # The page and the health check hold nothing of the terminals.
            self.assertEqual(serve.request("GET", "/healthz")[0], 200)
            self.assertEqual(serve.request("GET", "/")[0], 200)
            serve.token = "fedcba9876543210fedc"
            serve.wait_checked()
            final = serve.collect("all")
            self.assertEqual(final["terminals"][0]["state"], "ok")
            self.assertIn("shift-lead: collect job 1: 1 of 1 terminals collected", serve.log_text())
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_oversize_body_and_path_like_names(self) -> None:
        serve = Serve(self.folder.path, self.ports)
        try:
            serve.wait_checked()
            status, _, out = serve.request("POST", "/api/terminals/0/download?force=1", b"x" * (256 * 1024 + 1))
            self.assertEqual(status, 413)
            self.assertIn(b"larger than 262144 bytes", out)
            status, _, out = serve.request("POST", "/api/collect", b" " * (300 * 1024))
            self.assertEqual(status, 413)
            for name in ["../x.tsk", "a/b", "/etc/passwd", ".hidden", "abcdefghijklm", "a%00b", "a%20b", "..", "", "x%2F..%2Fy"]:
                with self.subTest(name=name):
                    status, body = serve.json("POST", "/api/terminals/0/download?force=1&name=" + name,
                                              raw=small_task())
                    self.assertEqual(status, 400)
                    self.assertIn("name: 1 to 12 letters", body["error"])
            # Terminals are addressed by their index only, never by a port name.
            for path in ["/api/terminals/%2Fdev%2Fnull/download", "/api/terminals/..%2F0/download",
                         "/api/terminals/socket:%2F%2F127.0.0.1:1/download"]:
                with self.subTest(path=path):
                    status, _, _ = serve.request("POST", path + "?force=1", small_task())
                    self.assertEqual(status, 404)
            self.assertEqual(serve.terminals()[0]["records"][0], 2)
        finally:
            self.assertEqual(serve.stop(), 0)


class ServeBusyTest(unittest.TestCase):
    """A terminal worked by one request is never talked to by another at once,
    and a terminal that goes away mid-collection fails alone."""

    def setUp(self) -> None:
        self.folder = Folder()
        many = "".join("R%d,x,y\n" % i for i in range(1, 201))
        os.makedirs(os.path.join(self.folder.path, "slow"))
        os.makedirs(os.path.join(self.folder.path, "gone"))
        # With the line's time: 200 records take a few seconds at 9600 baud.
        self.slow, slow_ports = start_sim(os.path.join(self.folder.path, "slow"), 1, records=many, line_time=True)
        self.gone, gone_ports = start_sim(os.path.join(self.folder.path, "gone"), 1, records=many,
                                          extra=("--fault", "hangup@field#40"))
        self.fast, fast_ports = start_sim(self.folder.path, 1)
        self.ports = slow_ports + gone_ports + fast_ports
        self.serve = Serve(self.folder.path, self.ports)

    def tearDown(self) -> None:
        self.assertEqual(self.serve.stop(), 0)
        for p in (self.slow, self.gone, self.fast):
            stop_sim(p)
        self.folder.remove()

    def test_busy_and_a_terminal_gone(self) -> None:
        self.serve.wait_checked()
        status, first = self.serve.json("POST", "/api/collect", {"terminals": [0]})
        self.assertEqual(status, 202)
        # Wait until the first job holds the terminal.
        end = time.monotonic() + 20
        while self.serve.terminals()[0]["activity"] != "collecting" and time.monotonic() < end:
            time.sleep(0.02)
        status, body = self.serve.json("POST", "/api/terminals/0/download?name=small.tsk&force=1", raw=small_task())
        self.assertEqual((status, body), (409, {"error": "busy"}))
        second = self.serve.collect([0, 2])
        self.assertEqual([(i["index"], i["state"], i["result"]) for i in second["terminals"]],
                         [(0, "busy", "busy"), (2, "ok", "ok")])

        events = self.serve.events(first["job"])
        progress = [e[1]["terminals"][0]["done"] for e in events if e[1]["terminals"][0]["state"] == "running"]
        self.assertGreater(len(set(progress)), 2)  # seen moving
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(events[-1][1]["terminals"][0]["records"], 200)
        self.assertEqual(events[-1][1]["terminals"][0]["total"], 201)

        gone = self.serve.collect("all")
        items = gone["terminals"]
        self.assertEqual(items[1]["state"], "failed")
        self.assertIn("hung up", items[1]["result"])
        self.assertEqual(items[1]["records"], 0)
        self.assertEqual([items[0]["state"], items[2]["state"]], ["ok", "ok"])  # nothing left there, but answered
        t = self.serve.terminals()[1]
        self.assertEqual(t["last_collection"]["result"], items[1]["result"])
        self.assertEqual(t["last_error"]["reason"], items[1]["result"])
        status, _, metrics = self.serve.request("GET", "/metrics")
        self.assertIn("\nvek_collect_failures_total 1\n", metrics.decode())
        self.assertIn("busy", self.serve.log_text())


class ServeLineTimeTest(unittest.TestCase):
    """Work that lasts (the line's own time at 9600 baud): a download's
    progress, and Ctrl-C in the middle of a download and a collection."""

    def setUp(self) -> None:
        self.folder = Folder()
        many = "".join("R%d,x,y\n" % i for i in range(1, 201))
        self.sim, self.ports = start_sim(self.folder.path, 2, records=many, line_time=True)
        self.serve = Serve(self.folder.path, self.ports)
        self.serve.wait_checked()

    def tearDown(self) -> None:
        self.serve.stop()
        stop_sim(self.sim)
        self.folder.remove()

    def start_download(self, index: int) -> dict:
        """The download of full.tsk (force) on a thread; its answer lands in the dict."""
        answer: dict = {}

        def send() -> None:
            answer["reply"] = self.serve.json("POST", "/api/terminals/%d/download?name=full.tsk&force=1" % index,
                                              raw=full_task())
        thread = threading.Thread(target=send)
        thread.start()
        answer["thread"] = thread
        return answer

    def wait_terminal(self, index: int, ready, timeout: float = 30) -> dict:
        end = time.monotonic() + timeout
        while True:
            t = self.serve.terminals()[index]
            if ready(t) or time.monotonic() > end:
                return t
            time.sleep(0.02)

    def test_download_progress_in_the_terminal_the_job_and_its_events(self) -> None:
        answer = self.start_download(0)
        t = self.wait_terminal(0, lambda t: t["activity"] == "downloading" and t["progress"]["done"] > 0)
        self.assertEqual(t["activity"], "downloading")
        job = t["job"]
        self.assertIsInstance(job, int)
        # full.tsk: the announcement, the barcode settings, the amble block,
        # and each section header and line.
        self.assertEqual(t["progress"]["total"], 104)
        events = self.serve.events(job)
        answer["thread"].join(60)
        self.assertEqual(answer["reply"], (200, {"result": "ok", "task": "full.tsk", "backed_up": 0, "job": job}))
        running = [e[1]["terminals"][0] for e in events[:-1]]
        self.assertTrue(all(name == "progress" for name, _ in events[:-1]))
        self.assertTrue(all(i["state"] == "running" and i["total"] == 104 for i in running), running)
        done = [i["done"] for i in running]
        self.assertEqual(done, sorted(done))
        self.assertGreater(len([d for d in done if 0 < d < 104]), 2, done)  # seen moving
        name, final = events[-1]
        self.assertEqual((name, final["kind"], final["state"]), ("done", "download", "done"))
        self.assertEqual([(i["index"], i["state"], i["done"], i["total"], i["result"]) for i in final["terminals"]],
                         [(0, "ok", 104, 104, "ok")])
        self.assertEqual(self.serve.json("GET", "/api/jobs/%d" % job), (200, final))
        t = self.serve.terminals()[0]
        self.assertEqual((t["activity"], t["job"], t["progress"]), ("idle", None, {"done": 0, "total": 0}))

    def test_ctrl_c_stops_a_download_and_a_collection_at_a_safe_point(self) -> None:
        status, body = self.serve.json("POST", "/api/collect", {"terminals": [1]})
        self.assertEqual(status, 202)
        answer = self.start_download(0)
        self.wait_terminal(0, lambda t: t["progress"]["done"] >= 3)
        self.wait_terminal(1, lambda t: t["progress"]["done"] >= 20)
        self.serve.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.serve.proc.wait(timeout=30), 0)
        answer["thread"].join(30)
        self.assertEqual(answer["reply"], (503, {
            "error": "stopped: vek serve is stopping; the terminal holds the part of the task sent so far",
            "job": 2}))
        log = self.serve.log_text()
        self.assertIn("\nvek serve: stopping: no new requests, no further terminal of a job started; each "
                      "collection in hand stops at its next record (the data file it was reading is not stored "
                      "and stays on the terminal; the data files committed before stay stored), each download at "
                      "its next block (the terminal keeps the part of the task sent so far). Ctrl-C again quits "
                      "at once.\n", log)
        self.assertNotIn("vek: stopping at the next record", log)
        self.assertIn("download of full.tsk to %s: stopped" % self.ports[0], log)
        # Nothing of the collection cut short was stored, and the terminal
        # still holds every record.
        self.assertEqual(self.serve.target.collected(), [])
        self.serve.stop()
        self.serve = Serve(self.folder.path, self.ports, target=self.serve.target)
        ts = self.serve.wait_checked()
        self.assertEqual(ts[1]["records"][0], 200)


class ServeUnreachableTest(unittest.TestCase):
    """Terminals that cannot be reached: shown so, with the system's reason."""

    def test_unreachable_terminals(self) -> None:
        folder = Folder()
        sim, ports = start_sim(folder.path, 1)
        # Nothing listens on port 1 of the loopback; no such device.
        missing = os.path.join(folder.path, "no-such-device")
        serve = Serve(folder.path, ports + ["socket://127.0.0.1:1", missing])
        try:
            ts = serve.wait_checked()
            self.assertEqual([t["reachable"] for t in ts], [True, False, False])
            self.assertIsNone(ts[0]["last_error"])
            self.assertEqual(ts[1]["last_error"]["reason"], "cannot open socket://127.0.0.1:1: Connection refused")
            self.assertEqual(ts[2]["last_error"]["reason"], "cannot open %s: No such file or directory" % missing)
            self.assertEqual([t["records"] for t in ts[1:]], [None, None])
            final = serve.collect("all")
            self.assertEqual([(i["state"], i["result"]) for i in final["terminals"]],
                             [("ok", "ok"), ("failed", ts[1]["last_error"]["reason"]),
                              ("failed", ts[2]["last_error"]["reason"])])
            status, _, metrics = serve.request("GET", "/metrics")
            self.assertIn("\nvek_terminals_up 1\n", metrics.decode())
            self.assertIn("\nvek_collect_failures_total 2\n", metrics.decode())
        finally:
            self.assertEqual(serve.stop(), 0)
            stop_sim(sim)
            folder.remove()


if __name__ == "__main__":
    unittest.main()
