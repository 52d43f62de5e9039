"""The simulated terminal (vek-sim) as a subprocess, and a test case base
that gives each test a fresh terminal and an open Link on it."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import unittest

import vek

# Every test terminal: data file 0 holds RECORDS records of FIELDS fields,
# "R<r>F<f>", and is named "DATA0" (the leading field of its upload).
RECORDS = 20
FIELDS = 3
SAMPLE_NAME = b"DATA0"

START_LIMIT_S = 30  # a guard against a simulator that never starts, not a timing


# Taken while the current folder is still the caller's: each test then
# works in a temporary folder of its own.
_SIM = os.path.abspath(os.environ["VEK_SIM"]) if os.environ.get("VEK_SIM") else None


def sim_program():
    if not _SIM:
        raise unittest.SkipTest("VEK_SIM is not set (path of the vek-sim program)")
    return _SIM


def sample_csv(separator=b",", line_end=b"\r", header=True, records=RECORDS, fields=FIELDS):
    """The upload of the sample file, built from the sample pattern."""
    out = SAMPLE_NAME + line_end if header else b""
    for r in range(1, records + 1):
        out += separator.join(b"R%dF%d" % (r, f) for f in range(1, fields + 1)) + line_end
    return out


class Simulator:
    """vek-sim on a pseudo-terminal; `path` is the terminal's port."""

    def __init__(self, *extra, state=None):
        args = [sim_program(), "--no-line-time", "--sample", "%d,%d" % (RECORDS, FIELDS)]
        if state is not None:
            args += ["--state", state]
        args += list(extra)
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_LIMIT_S)
        line = self.proc.stdout.readline() if ready else b""
        if not line.strip():
            self.stop()
            raise RuntimeError("vek-sim did not start: %s" % self.stderr())
        self.path = line.decode().strip()

    def stderr(self):
        if self._stderr.closed:
            return self._stderr_text
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self):
        """SIGTERM and wait; a --state folder is saved by then. Returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=START_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        if not self._stderr.closed:
            self._stderr_text = self.stderr()
            self._stderr.close()
        return self.proc.returncode


class SimTestCase(unittest.TestCase):
    """A fresh terminal per test (faults from `sim_faults`), an open Link on
    it in self.link, and a temporary current folder (UPLOAD.SET lives there)."""

    sim_faults = ()
    # Lines of the terminal's settings.txt; not None: the terminal keeps its
    # state in a folder (self.state), saved when it stops (saved_settings()).
    sim_settings = None
    wait_ms = 300

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vek-py-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        cwd = os.getcwd()
        os.chdir(self.folder)
        self.addCleanup(os.chdir, cwd)
        self.state = None
        if self.sim_settings is not None:
            self.state = os.path.join(self.folder, "terminal")
            os.mkdir(self.state)
            with open(os.path.join(self.state, "settings.txt"), "w") as f:
                f.writelines(line + "\n" for line in self.sim_settings)
        self.sim = self.start_sim(*self.fault_args(self.sim_faults), state=self.state)
        self.link = self.open_link(self.sim)

    def saved_settings(self):
        """Closes the link, stops the terminal and returns its saved
        settings.txt as a dict."""
        self.link.close()
        self.assertEqual(self.sim.stop(), 0, self.sim.stderr())
        settings = {}
        with open(os.path.join(self.state, "settings.txt")) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings[key] = value
        return settings

    @staticmethod
    def fault_args(rules):
        args = []
        for rule in rules:
            args += ["--fault", rule]
        return args

    def start_sim(self, *extra, state=None):
        sim = Simulator(*extra, state=state)
        self.addCleanup(sim.stop)
        return sim

    def open_link(self, sim):
        link = vek.Link(sim.path, timeout=self.wait_ms / 1000)
        link.open()
        self.addCleanup(link.close)  # cleanups run last first: closed before the terminal stops
        return link

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def assertVekError(self, code, call, *args, message=None):
        with self.assertRaises(vek.VekError) as caught:
            call(*args)
        self.assertEqual(caught.exception.code, code, str(caught.exception))
        if message is not None:
            self.assertIn(message, caught.exception.message)
        return caught.exception
