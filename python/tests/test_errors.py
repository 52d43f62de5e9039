"""What a failure says: each cause raises its own class of VekError, whose
text names the port (or the file, or the terminal) and the reason, and
arguments the terminal cannot take are refused before anything is sent,
naming the limit."""

import fcntl
import os
import socket
import subprocess
import sys
import unittest

import vek
from simulator import SimTestCase, Simulator


def free_tcp_port():
    """A loopback port nobody listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HeldPort:
    """Another process holding the port's lock, as another program would."""

    def __init__(self, path):
        code = ("import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        self.proc.stdout.close()


def open_as_nobody(port):
    """(class name, text, port) of the error a Link opening `port` raises in
    a child process dropped to the user nobody."""
    code = ("import os, sys\n"
            "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
            "import vek\n"
            "try:\n"
            "    vek.Link(sys.argv[1]).open()\n"
            "except vek.VekError as e:\n"
            "    print(type(e).__name__); print(e); print(e.port)\n")
    out = subprocess.run([sys.executable, "-c", code, port], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return out.stdout.splitlines()


class ErrorTableTest(SimTestCase):
    """One row per cause: (what, the call, class, texts the message holds)."""

    wait_ms = 200

    def raised(self, call):
        with self.assertRaises(vek.VekError) as caught:
            call()
        return caught.exception

    def check(self, error, cls, port, *texts):
        self.assertIs(type(error), cls, str(error))
        self.assertEqual(error.port, port)
        for text in texts:
            self.assertIn(text, str(error))

    def test_port_faults(self):
        missing = "/dev/vek-no-such-port"
        network = "socket://127.0.0.1:%d" % free_tcp_port()
        cases = [
            ("missing device", missing, "cannot open %s: No such file or directory" % missing),
            ("relative name", "ttyUSB0", "cannot open ttyUSB0: Invalid argument (a port is COMn"),
            ("refused network port", network, "cannot open %s: Connection refused" % network),
        ]
        for what, port, text in cases:
            with self.subTest(what):
                error = self.raised(vek.Link(port).open)
                self.check(error, vek.PortError, port, text)
                self.assertEqual(error.code, vek.ERR_COMM)
                self.assertEqual(error.message, "Error opening COM port")
                self.assertTrue(error.reason)
                self.assertIn(error.reason, str(error))

    def test_a_port_another_program_holds(self):
        self.link.close()
        holder = HeldPort(self.sim.path)
        try:
            error = self.raised(vek.Link(self.sim.path).open)
        finally:
            holder.release()
        self.check(error, vek.PortError, self.sim.path, "cannot open %s: Device or resource busy" % self.sim.path,
                   "(held by another program)")
        with vek.Link(self.sim.path, timeout=0.3) as link:   # free again
            link.online()

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to drop to another user")
    def test_a_port_this_user_may_not_open(self):
        os.chmod(self.sim.path, 0o600)
        name, text, port = open_as_nobody(self.sim.path)
        self.assertEqual(name, "PortError")
        self.assertEqual(port, self.sim.path)
        self.assertEqual(text, "cannot open %s: Permission denied (is your user in the dialout group?)"
                         % self.sim.path)

    def test_terminal_faults(self):
        self.link.close()
        cases = [
            ("silent terminal", ("silent@online:enq#*",), lambda link: link.online(), vek.NoAnswerError,
             "terminal on %s did not answer within 200 ms"),
            ("refused code", ("nak@command:RD",), lambda link: (link.online(), link.get("RD")), vek.RefusedError,
             "terminal on %s refused request 'RD'"),
            ("checksum", ("badsum@field:2#*",), lambda link: (link.online(), link.upload(0), link.get_field(),
                                                               link.get_field(), link.get_field()),
             vek.ChecksumError, "an upload field from the terminal on %s failed its checksum"),
            ("not online", (), lambda link: link.get("RD"), vek.NotOnlineError,
             "terminal on %s is not online: call online() first"),
            # A refusal records no code: the time-out's code of the call
            # before is not taken for it.
            ("refused after a time-out", ("silent@command:RT", "nak@command:RD"),
             lambda link: (link.online(), self.raised(lambda: link.get("RT")), link.get("RD")), vek.RefusedError,
             "terminal on %s refused request 'RD'"),
        ]
        for what, faults, call, cls, text in cases:
            with self.subTest(what):
                sim = self.start_sim(*self.fault_args(faults))
                with vek.Link(sim.path, timeout=0.2) as link:
                    error = self.raised(lambda: call(link))
                self.check(error, cls, sim.path, text % sim.path)
                sim.stop()

    def test_file_faults(self):
        out = os.path.join("no such folder", "out.csv")
        task = os.path.join(self.folder, "missing.tsk")
        cases = [
            ("output by the library", lambda: self.link.upload_file(0, out),
             "cannot write %s: No such file or directory" % out),
            ("output by the binding", lambda: self.link.upload_file(0, out, sep=";"),
             "cannot write %s: No such file or directory" % out),
            ("missing task file", lambda: self.link.download(task),
             "cannot open task file %s: No such file or directory" % task),
        ]
        for what, call, text in cases:
            with self.subTest(what):
                error = self.raised(call)
                self.check(error, vek.FileError, self.sim.path, text)
                self.assertEqual(error.reason, "No such file or directory")

    def test_an_identifier_nobody_answers_to(self):
        self.link.close()
        sim = self.start_sim("--drop", "07,08")
        with vek.Link(sim.path, timeout=0.2) as link:
            error = self.raised(lambda: link.select("09"))
        self.check(error, vek.NoAnswerError, sim.path,
                   "terminal '09' on %s did not answer the selection within 1500 ms" % sim.path)
        self.assertEqual(error.code, vek.ERR_READ_TIMEOUT)

    def test_the_classes_can_be_caught_by_cause(self):
        self.assertTrue(issubclass(vek.ArgumentError, ValueError))
        for cls in (vek.PortError, vek.NoAnswerError, vek.RefusedError, vek.ChecksumError, vek.FileError,
                    vek.LineError, vek.NotOnlineError, vek.ArgumentError):
            self.assertTrue(issubclass(cls, vek.VekError), cls)


class ArgumentTableTest(SimTestCase):
    """Arguments the terminal cannot take: refused before anything is sent,
    the limit named."""

    def test_refused_before_sending(self):
        sent = []
        self.link.trace(lambda direction, data, t: sent.append(data) if direction == vek.TRACE_OUT else None)
        self.link.online()
        del sent[:]
        cases = [
            ("text too long", lambda: self.link.put("TD", "x" * 20), vek.ArgumentError,
             "TD takes at most 13 characters, not 20"),
            ("text of 14", lambda: self.link.put("TT", "14 characters!"), vek.ArgumentError,
             "TT takes at most 13 characters, not 14"),
            ("unknown get code", lambda: self.link.get("XX"), vek.ArgumentError,
             "get takes RD, RT, RX or RC, not 'XX'"),
            ("lower case code", lambda: self.link.get("rd"), vek.ArgumentError, "not 'rd'"),
            ("unknown put code", lambda: self.link.put("TX", "1"), vek.ArgumentError,
             "put takes TD, TI, TT or TC, not 'TX'"),
            ("unknown flag", lambda: self.link.flag("CZ"), vek.ArgumentError, "flag takes CA, CB"),
            ("settings block of 16", lambda: self.link.put("TC", bytes(16)), vek.ArgumentError,
             "TC takes a settings block of 17 bytes, not 16"),
            ("first amble of 11", lambda: self.link.put_amble("A" * 11, ""), vek.ArgumentError,
             "the first amble takes at most 10 characters, not 11"),
            ("second amble of 12", lambda: self.link.put_amble("", "B" * 12), vek.ArgumentError,
             "the second amble takes at most 11 characters, not 12"),
            ("data file 9", lambda: self.link.upload_file(9, "out.csv"), vek.ArgumentError,
             "file takes a data file 0 to 8, not 9"),
            ("data file 'A'", lambda: self.link.upload_records("A"), vek.ArgumentError, "not 'A'"),
            ("identifier of 9", lambda: self.link.select("123456789"), vek.ArgumentError,
             "an identifier has 1 to 8 characters, not 9"),
            ("empty identifier", lambda: self.link.select(""), vek.ArgumentError, "1 to 8 characters, not 0"),
            ("task name of 13", lambda: self.link.download("abcdefgh1.tsk0"), vek.ArgumentError,
             "a task file's name takes at most 12 characters (an 8.3 name), not 14"),
            ("zero inside a text", lambda: self.link.put("TD", b"12\x0034"), ValueError, "zero byte"),
            ("not a Latin-1 text", lambda: self.link.put("TD", "\u20ac"), ValueError, ""),
            ("a number for a text", lambda: self.link.put("TD", 12), TypeError, "data must be str or bytes"),
            ("a float for a file", lambda: self.link.upload_records(1.0), TypeError, ""),
            ("bool for a file", lambda: self.link.upload_records(True), TypeError, ""),
        ]
        for what, call, cls, text in cases:
            with self.subTest(what):
                with self.assertRaises(cls) as caught:
                    call()
                self.assertIn(text, str(caught.exception))
        self.assertEqual(sent, [])
        self.assertEqual(self.link.get("RD"), b"01-01-00")   # nothing reached the terminal
        self.assertEqual(self.link.get_amble(), (b"", b""))


if __name__ == "__main__":
    unittest.main()
