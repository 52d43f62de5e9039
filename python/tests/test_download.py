"""Downloads through the binding against the simulated terminal: the sample
task files and the free task arrive byte for byte (the terminal keeps what it
received in its state folder), with progress in blocks; the step-by-step
calls; files the library refuses; faults on the way."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import vek
from simulator import RECORDS, SimTestCase

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "samples")
TASK_SAMPLES = ("small.tsk", "full.tsk")
FREE_SAMPLE = "free.txt"


def sample(name):
    return os.path.join(SAMPLES, name)


def needs_download(test):
    """Skips when the loaded library has no download functions yet."""
    return unittest.skipUnless(vek.exported("VEK_Download_File"), "library without the download functions")(test)


class DownloadHelpers:
    sim_settings = []  # a state folder: the terminal stores the task there

    def stored(self, name):
        """The file the terminal saved in its state folder (the link is
        closed and the terminal stopped)."""
        self.link.close()
        self.assertEqual(self.sim.stop(), 0, self.sim.stderr())
        with open(os.path.join(self.state, name), "rb") as f:
            return f.read()

    def record_count(self, file):
        status = self.link.get("RX")
        return int(status[17 * file + 8:17 * file + 13].strip() or b"0")


@needs_download
class DownloadFileTest(DownloadHelpers, SimTestCase):
    def test_each_sample_arrives_byte_for_byte_with_progress(self):
        for name in TASK_SAMPLES:
            with self.subTest(name):
                if self.sim.proc.poll() is not None:  # the previous case stopped it
                    self.sim = self.start_sim(state=self.state)
                    self.link = self.open_link(self.sim)
                calls = []
                self.link.download(sample(name), progress=lambda done, total: calls.append((done, total)))
                self.assertTrue(calls)
                total = calls[-1][1]
                self.assertEqual(calls[-1], (total, total))
                self.assertEqual([d for d, _ in calls], sorted(d for d, _ in calls))
                self.assertTrue(all(t == total for _, t in calls))
                with open(sample(name), "rb") as f:
                    self.assertEqual(self.stored("task.txt"), f.read())

    def test_download_clears_the_data_files_and_ends_offline(self):
        self.link.online()
        self.assertEqual(self.record_count(0), RECORDS)
        self.link.offline()
        self.link.download(sample("small.tsk"))
        self.assertVekError(vek.ERR_NOT_ONLINE, self.link.get, "RD")  # offline afterwards
        self.link.online()
        self.assertEqual(self.record_count(0), 0)

    def test_a_file_that_is_not_a_task_file_is_refused(self):
        self.write("notask.tsk", b"###TASKFILE \n")
        cases = [
            (os.path.join(self.folder, "missing.tsk"), "Open file Error"),
            ("notask.tsk", None),
        ]
        for path, message in cases:
            with self.subTest(path):
                err = self.assertVekError(vek.ERR_TASK_FILE, self.link.download, path, message=message)
                self.assertEqual(err.function, "VEK_Download_File")
        # nothing was cleared
        self.link.online()
        self.assertEqual(self.record_count(0), RECORDS)

    def test_the_task_name_may_come_after_a_long_path(self):
        folder = os.path.join(self.folder, "a folder with a rather long name", "and another one")
        os.makedirs(folder)
        with open(sample("small.tsk"), "rb") as f:
            data = f.read()
        path = os.path.join(folder, "small.tsk")
        with open(path, "wb") as f:
            f.write(data)
        self.link.download(path)
        self.assertEqual(self.stored("task.txt"), data)

    def test_progress_exception_reaches_the_caller_and_the_library_goes_on(self):
        def stop(done, total):
            raise InterruptedError("from progress")

        with self.assertRaises(InterruptedError):
            self.link.download(sample("small.tsk"), progress=stop)
        self.link.online()
        self.assertEqual(self.record_count(0), 0)


@needs_download
class FreeTaskTest(DownloadHelpers, SimTestCase):
    def test_the_free_task_arrives_byte_for_byte_with_progress(self):
        calls = []
        self.link.free_task(sample(FREE_SAMPLE), progress=lambda done, total: calls.append((done, total)))
        self.assertTrue(calls)
        self.assertEqual(calls[-1][0], calls[-1][1])
        with open(sample(FREE_SAMPLE), "rb") as f:
            self.assertEqual(self.stored("freetask.txt"), f.read())

    def test_a_missing_file_is_refused(self):
        self.assertVekError(vek.ERR_TASK_FILE, self.link.free_task, os.path.join(self.folder, "none.txt"),
                            message="Open file Error")


@unittest.skipUnless(vek.exported("VEK_Link_Download_Stop"), "library without VEK_Download_Stop")
class DownloadStopTest(DownloadHelpers, SimTestCase):
    def test_stopped_from_the_progress_callback(self):
        calls = []

        def progress(done, total):
            calls.append((done, total))
            if done == 2:
                self.link.stop_download()

        self.assertIs(self.link.download(sample("full.tsk"), progress=progress), False)
        self.assertLess(calls[-1][0], calls[-1][1] - 1)  # stopped long before the end

    def test_stopped_from_another_thread_before_the_clearing(self):
        self.link.online()
        self.assertEqual(self.record_count(0), RECORDS)
        self.link.offline()
        # stopped as it starts: from the first thing the download sends
        first = threading.Event()
        self.link.trace(lambda direction, data, t: first.set())
        stopper = threading.Thread(target=lambda: (first.wait(30), self.link.stop_download()))
        stopper.start()
        self.addCleanup(stopper.join)
        result = self.link.download(sample("full.tsk"))
        stopper.join()
        self.link.trace(None)
        self.link.online()
        if result is False:
            self.assertGreater(self.record_count(0), 0)   # asked early: nothing cleared
        else:
            self.skipTest("the download finished before the stop came")


@needs_download
class DownloadStepsTest(DownloadHelpers, SimTestCase):
    def test_every_step_in_order(self):
        self.link.online()
        self.link.download_open(sample("full.tsk"))
        self.assertTrue(self.link.download_check())  # data file 0 holds records
        self.link.download_delete()
        self.assertFalse(self.link.download_check())
        for step in (self.link.download_barcode, self.link.download_dataform, self.link.download_variable,
                     self.link.download_constant, self.link.download_procedure, self.link.download_table):
            step()
        self.link.download_finish()
        self.link.download_finish()  # closes nothing the second time
        self.link.offline()
        with open(sample("full.tsk"), "rb") as f:
            self.assertEqual(self.stored("task.txt"), f.read())

    def test_open_refuses_a_file_without_the_first_line(self):
        self.write("plain.txt", b"just text\n")
        self.link.online()
        self.assertVekError(vek.ERR_TASK_FILE, self.link.download_open, "plain.txt")


@needs_download
class DownloadFaultTest(DownloadHelpers, SimTestCase):
    def restart(self, *rules):
        """A fresh terminal with these faults (each fires once unless its
        rule says otherwise) on the same state folder."""
        self.link.close()
        self.sim.stop()
        self.sim = self.start_sim(*self.fault_args(rules), state=self.state)
        self.link = self.open_link(self.sim)

    def small(self):
        with open(sample("small.tsk"), "rb") as f:
            return f.read()

    def test_naks_are_recovered(self):
        self.restart("nak@block:CF1.1#1-3", "nak@block:CGV.0")
        self.link.download(sample("small.tsk"))
        self.assertEqual(self.stored("task.txt"), self.small())

    def test_a_failed_section_raises_with_its_message_and_the_link_goes_on(self):
        # Silence on a block; ten NAKs (the terminal then drops the section
        # and sends no closing byte, whose wait records the code).
        for rule in ("silent@block:CGV.1", "nak@block:CGV.1#1-10"):
            with self.subTest(rule):
                self.restart(rule)
                err = self.assertVekError(vek.ERR_READ_TIMEOUT, self.link.download, sample("small.tsk"),
                                          message="Download Variable Error")
                self.assertEqual(err.function, "VEK_Download_File")
                # the task file was closed and the terminal taken offline:
                # the next download goes through
                self.link.download(sample("small.tsk"))
        self.assertEqual(self.stored("task.txt"), self.small())


@unittest.skipUnless(vek.exported("VEK_Check_Task"), "library without the task file check")
class TaskCheckTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vek-check-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_problems_a_download_would_meet(self):
        with open(sample("small.tsk"), "rb") as f:
            small = f.read()
        # (file, free task, problems)
        cases = [
            (sample("small.tsk"), False, []),
            (sample("full.tsk"), False, []),
            (sample(FREE_SAMPLE), True, []),
            (os.path.join(self.folder, "missing.tsk"), False, [(0, "file", "cannot be opened")]),
            (self.file("bad.tsk", b"hello\n"), False,
             [(1, "first line", 'is not exactly "###TASKFILE": the download refuses the file')]),
            (self.file("short.tsk", b"###TASKFILE\n"), False,
             [(2, "barcode settings", "missing: the file ends after its first line")]),
            (self.file("longername123.tsk", small), False,
             [(0, "file", 'the file name "longername123.tsk" is longer than 12 characters: the download refuses it')]),
        ]
        cli = os.environ.get("VEK_CLI")
        for path, free, expected in cases:
            with self.subTest(os.path.basename(path)):
                problems = vek.check_task(path, free_task=free)
                self.assertEqual([tuple(p) for p in problems], expected)
                self.assertTrue(all(isinstance(p, vek.TaskProblem) for p in problems))
                if cli and os.path.exists(path):
                    # the tool's check says the same, line by line
                    args = [cli, "check"] + (["--free"] if free else []) + [path]
                    out = subprocess.run(args, capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode != 0, bool(expected), out.stdout + out.stderr)
                    for p in problems:
                        if p.line:
                            self.assertIn("%s:%d: %s: %s" % (path, p.line, p.section, p.what),
                                          out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
