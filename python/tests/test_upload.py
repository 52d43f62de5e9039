"""Uploads through the binding against the simulated terminal: the one-call
upload into a file in each UPLOAD.SET format and in the format choices, the
upload into the program record by record, progress calls, and the
field-by-field calls with pause, resend and break-off; faults on the way."""

import os
import stat
import threading
import unittest
import unittest.mock

import vek
from simulator import FIELDS, RECORDS, SAMPLE_NAME, SimTestCase, sample_csv


def sample_fields():
    """Every field of the sample file in upload order."""
    return [b"R%dF%d" % (r, f) for r in range(1, RECORDS + 1) for f in range(1, FIELDS + 1)]


class UploadFileTest(SimTestCase):
    def test_formats_of_upload_set(self):
        # (UPLOAD.SET contents or None for none, expected output)
        cases = [
            (None, sample_csv(b",", b"\r", header=True)),
            (b"','\nCR\nYes\n", sample_csv(b",", b"\r", header=True)),
            (b"';'\nCRLF\nYes\n", sample_csv(b";", b"\r\n", header=True)),
            (b"Space\nLF\nNo\n", sample_csv(b" ", b"\n", header=False)),
            (b"None\nNone\nNo\n", sample_csv(b"", b"", header=False)),
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                if settings is None:
                    if os.path.exists("UPLOAD.SET"):
                        os.remove("UPLOAD.SET")
                else:
                    self.write("UPLOAD.SET", settings)
                self.link.upload_file("0", "out.csv")
                self.assertEqual(self.read("out.csv"), expected)
                # the upload ends offline
                self.assertVekError(vek.ERR_NOT_ONLINE, self.link.get, "RD")

    def test_format_choices_are_used_and_leave_upload_set_alone(self):
        own = b"Space\nLF\nNo\n"
        self.write("UPLOAD.SET", own)
        # (keyword arguments, expected output)
        cases = [
            (dict(format="csv"), sample_csv(b",", b"\r", header=True)),
            (dict(sep=";", eol="crlf"), sample_csv(b";", b"\r\n", header=True)),
            (dict(sep="space", eol="LF", header=False), sample_csv(b" ", b"\n", header=False)),
            (dict(sep="", eol="none", header=True), sample_csv(b"", b"", header=True)),
            (dict(header=False), sample_csv(b",", b"\r", header=False)),
            (dict(format="settings"), sample_csv(b" ", b"\n", header=False)),
        ]
        folder = os.getcwd()
        for kwargs, expected in cases:
            with self.subTest(**kwargs):
                self.link.upload_file("0", "out.csv", **kwargs)  # relative to the caller's folder
                self.assertEqual(self.read("out.csv"), expected)
                self.assertEqual(os.getcwd(), folder)
                self.assertEqual(self.read("UPLOAD.SET"), own)
        self.assertEqual(sorted(os.listdir(".")), ["UPLOAD.SET", "out.csv"])

    def test_format_choices_the_settings_file_cannot_express_are_refused_before_sending(self):
        traced = []
        self.link.trace(lambda direction, data, t: traced.append(data))
        for kwargs in (dict(sep="\t"), dict(sep=",,"), dict(eol="crcr"), dict(format="tsv"),
                       dict(format="settings", sep=",")):
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError):
                    self.link.upload_file("0", "out.csv", **kwargs)
        self.assertEqual(traced, [])
        self.assertFalse(os.path.exists("out.csv"))

    def test_a_failed_upload_with_format_choices_returns_to_the_callers_folder(self):
        folder = os.getcwd()
        with self.assertRaises(vek.VekError) as caught:
            self.link.upload_file("0", os.path.join("no such folder", "out.csv"), sep=";")
        self.assertEqual(caught.exception.code, vek.ERR_OPEN_FILE)
        self.assertEqual(os.getcwd(), folder)

    def test_progress_once_per_record_in_order(self):
        self.write("UPLOAD.SET", b"','\nCRLF\nYes\n")
        calls = []
        self.link.upload_file(0, "out.csv", progress=lambda done, total: calls.append((done, total)))
        self.assertEqual(calls, [(n, RECORDS) for n in range(1, RECORDS + 1)])
        self.assertEqual(self.read("out.csv"), sample_csv(b",", b"\r\n"))

        # the handler goes with the call: a later upload without one calls nothing
        self.link.upload_file("0", "again.csv")
        self.assertEqual(len(calls), RECORDS)

    def test_the_silence_code_of_a_finished_upload_is_not_the_next_calls(self):
        self.link.upload_file("0", "out.csv")  # succeeds with the -4 of the final silence
        self.link.online()
        # refused by the library with no code of its own: no task file is open
        err = self.assertVekError(vek.ERR_NONE, self.link.download_barcode)
        self.assertIn("refused", err.message)

    def test_an_exception_in_the_progress_callback_reaches_the_caller(self):
        def stop(done, total):
            raise InterruptedError("from progress")

        with self.assertRaises(InterruptedError):
            self.link.upload_file("0", "out.csv", progress=stop)
        # the library itself is left in order
        self.link.online()
        self.assertEqual(self.link.get("RX")[:5], SAMPLE_NAME)

    def test_output_path_is_used_as_given(self):
        os.mkdir("sub dir")
        path = os.path.join("sub dir", "d\u00e4ta #1.csv")
        self.link.upload_file("0", path)
        self.assertEqual(self.read(path), sample_csv())
        self.link.upload_file("0", os.path.join(self.folder, "absolute.csv"))
        self.assertEqual(self.read("absolute.csv"), sample_csv())

    def test_output_that_cannot_be_written_raises_open_file(self):
        self.assertVekError(vek.ERR_OPEN_FILE, self.link.upload_file, "0",
                            os.path.join("no such folder", "out.csv"), message="Error Open File.")

    def test_a_designator_outside_0_to_8_is_refused(self):
        for file in ("9", "A"):
            with self.subTest(file=file):
                with self.assertRaises(vek.VekError):
                    self.link.upload_file(file, "out.csv")
                self.assertFalse(os.path.exists("out.csv"))

    def test_deleted_file_uploads_only_its_name(self):
        self.link.online()
        self.link.delete_data("0")
        self.assertEqual(self.link.get("RX")[8:13], b"00000")
        self.link.upload_file("0", "out.csv")
        self.assertEqual(self.read("out.csv"), SAMPLE_NAME + b"\r")


class UploadFileFaultTest(SimTestCase):
    def upload_with(self, *rules):
        self.link.close()
        sim = self.start_sim(*self.fault_args(rules))
        self.link = self.open_link(sim)
        self.link.upload_file("0", "out.csv")

    def test_a_bad_checksum_once_is_asked_again(self):
        self.upload_with("badsum@field:3")
        self.assertEqual(self.read("out.csv"), sample_csv())

    def test_uploads_that_stop_keep_the_fields_before_the_fault(self):
        # (fault, code, output: the leading field and fields 1 to 4)
        partial = b"DATA0\rR1F1,R1F2,R1F3\rR2F1,"
        cases = [
            ("badsum@field:5#*", vek.ERR_CHECKSUM, partial),
            ("silent@field:5", vek.ERR_READ_TIMEOUT, partial),
        ]
        for rule, code, output in cases:
            with self.subTest(rule):
                with self.assertRaises(vek.VekError) as caught:
                    self.upload_with(rule)
                self.assertEqual(caught.exception.code, code, str(caught.exception))
                self.assertEqual(self.read("out.csv"), output)


def sample_records():
    return [tuple(b"R%dF%d" % (r, f) for f in range(1, FIELDS + 1)) for r in range(1, RECORDS + 1)]


class FormatChoiceTest(SimTestCase):
    """upload_file with format choices: built on upload_records, in the
    caller's folder, replacing the target only when complete."""

    def test_the_same_bytes_as_the_settings_file_with_the_same_choices(self):
        cases = [
            (b"','\nCR\nYes\n", dict(format="csv")),
            (b"';'\nCRLF\nNo\n", dict(sep=";", eol="crlf", header=False)),
            (b"Space\nLF\nYes\n", dict(sep="space", eol="lf")),
            (b"None\nNone\nNo\n", dict(sep="", eol="none", header=False)),
            (b"None\nCR\nYes\n", dict(sep="none")),
        ]
        for words, kwargs in cases:
            for file in ("0", "3"):  # the sample, and a file with its name only
                with self.subTest(words=words, file=file):
                    self.write("UPLOAD.SET", words)
                    self.link.upload_file(file, "settings.csv")
                    os.remove("UPLOAD.SET")
                    self.link.upload_file(file, "choices.csv", **kwargs)
                    self.assertEqual(self.read("choices.csv"), self.read("settings.csv"))
        self.assertEqual(self.read("choices.csv"), b"DATA3\r")

    def test_no_folder_change_and_no_settings_file_during_the_upload(self):
        folder = os.getcwd()
        seen = []  # (current folder, its names) at each record, from the progress call and another thread
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.append((os.getcwd(), sorted(os.listdir(folder))))
                done.wait(0.001)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            self.link.upload_file("0", "out.csv", sep=";",
                                  progress=lambda d, t: seen.append((os.getcwd(), sorted(os.listdir(folder)))))
        finally:
            done.set()
            watcher.join()
        self.assertEqual(self.read("out.csv"), sample_csv(b";", b"\r"))
        self.assertGreaterEqual(len(seen), RECORDS)
        for cwd, names in seen:
            self.assertEqual(cwd, folder)
            self.assertNotIn("UPLOAD.SET", names)
        # While it ran, the records went to a file of its own beside the target.
        during = seen[RECORDS // 2][1]
        self.assertEqual(len(during), 1, during)
        self.assertTrue(during[0].startswith(".out.csv.") and during[0].endswith(".part"), during)
        self.assertEqual(os.listdir(folder), ["out.csv"])

    def test_a_failed_upload_leaves_the_target_as_it_was(self):
        self.write("out.csv", b"KEEP")
        self.link.close()
        self.link = self.open_link(self.start_sim("--fault", "silent@field:5"))
        with self.assertRaises(vek.VekError) as caught:
            self.link.upload_file("0", "out.csv", eol="lf")
        self.assertEqual(caught.exception.code, vek.ERR_READ_TIMEOUT)
        self.assertEqual(self.read("out.csv"), b"KEEP")
        self.assertEqual(os.listdir("."), ["out.csv"])

    def test_a_write_that_fails_stops_the_upload_with_open_file(self):
        self.write("out.csv", b"KEEP")
        original = vek._ReplacedFile.__init__

        class FullDisk:
            def __init__(self, file):
                self._file, self.written = file, 0

            def write(self, data):
                self.written += 1
                if self.written > 3:
                    raise OSError(28, "No space left on device")
                return self._file.write(data)

            def close(self):
                self._file.close()

        def init(replaced, path):
            original(replaced, path)
            replaced.file = FullDisk(replaced.file)

        with unittest.mock.patch.object(vek._ReplacedFile, "__init__", init):
            err = self.assertVekError(vek.ERR_OPEN_FILE, lambda: self.link.upload_file("0", "out.csv", header=False))
        self.assertIn("No space left on device", err.message)
        self.assertEqual(self.read("out.csv"), b"KEEP")
        self.assertEqual(os.listdir("."), ["out.csv"])
        self.link.online()  # the upload was broken off cleanly
        self.assertEqual(self.link.get("RX")[:5], SAMPLE_NAME)

    @unittest.skipIf(os.name == "nt", "POSIX links and devices")
    def test_a_link_is_followed_and_a_device_written_not_replaced(self):
        self.write("real.csv", b"OLD")
        os.symlink("real.csv", "link.csv")
        self.link.upload_file("0", "link.csv", sep=";")
        self.assertTrue(os.path.islink("link.csv"))
        self.assertEqual(self.read("real.csv"), sample_csv(b";", b"\r"))
        self.link.upload_file("0", os.devnull, sep=";")
        self.assertTrue(stat.S_ISCHR(os.stat(os.devnull).st_mode))
        self.assertEqual(sorted(os.listdir(".")), ["link.csv", "real.csv"])

    def test_an_existing_target_is_replaced_whole_and_keeps_its_permissions(self):
        self.write("out.csv", b"X" * 5000)
        os.chmod("out.csv", 0o640)
        self.link.upload_file("0", "out.csv", eol="crlf")
        self.assertEqual(self.read("out.csv"), sample_csv(b",", b"\r\n"))
        self.assertEqual(os.stat("out.csv").st_mode & 0o777, 0o640)


class UploadRecordsTest(SimTestCase):
    def test_without_a_handler_the_records_come_back(self):
        got = self.link.upload_records(0)
        self.assertEqual(got.header, SAMPLE_NAME)
        self.assertEqual(got.records, sample_records())
        self.assertEqual(self.link.upload_records("3"), vek.Records(b"DATA3", []))
        self.assertFalse(os.path.exists("UPLOAD.SET"))

    def test_the_handler_gets_each_record_and_none_goes_on(self):
        calls = []
        progress = []
        self.assertIs(self.link.upload_records("0", lambda r, t, f: calls.append((r, t, f)),
                                               progress=lambda d, t: progress.append(d)), True)
        self.assertEqual(calls, [(0, RECORDS, [SAMPLE_NAME])] +
                         [(r, RECORDS, list(fields)) for r, fields in enumerate(sample_records(), 1)])
        self.assertEqual(progress, list(range(1, RECORDS + 1)))

    def test_a_false_return_stops_and_leaves_the_terminal_idle(self):
        for stop_at in (0, 7, RECORDS):
            with self.subTest(stop_at=stop_at):
                calls = []

                def handler(record, total, fields):
                    calls.append(record)
                    return record != stop_at

                self.assertIs(self.link.upload_records("0", handler), False)
                self.assertEqual(calls, list(range(stop_at + 1)))
                self.link.online()  # at once: the answer to the ESC is off the line
                self.assertEqual(self.link.get("RX")[8:13], b"%05d" % RECORDS)
                self.link.offline()

    def test_an_exception_in_the_handler_stops_and_is_raised(self):
        def handler(record, total, fields):
            if record == 2:
                raise KeyError("from the handler")
            return True

        with self.assertRaises(KeyError):
            self.link.upload_records("0", handler)
        self.link.online()
        self.assertEqual(self.link.get("RX")[:5], SAMPLE_NAME)

    def test_faults_raise_with_the_records_before_them_handed(self):
        self.link.close()
        self.link = self.open_link(self.start_sim("--fault", "badsum@field:5#*"))
        calls = []
        err = self.assertVekError(vek.ERR_CHECKSUM, self.link.upload_records, "0",
                                  lambda r, t, f: calls.append(r))
        self.assertEqual(err.function, "VEK_Upload_Records")
        self.assertEqual(calls, [0, 1])
        for file in ("9", "A"):
            with self.subTest(file=file):
                self.assertVekError(vek.ERR_NONE, self.link.upload_records, file)


class RecordIteratorTest(SimTestCase):
    def test_the_loop_gets_every_record(self):
        records = self.link.records(0)
        self.assertEqual(list(records), sample_records())
        self.assertEqual((records.header, records.total), (SAMPLE_NAME, RECORDS))
        self.assertEqual(list(self.link.records("3")), [])
        progress = []
        self.assertEqual(list(self.link.records(0, progress=lambda d, t: progress.append(d))), sample_records())
        self.assertEqual(progress, list(range(1, RECORDS + 1)))

    def test_leaving_the_loop_stops_the_upload_and_leaves_the_terminal_idle(self):
        sent = []
        self.link.trace(lambda direction, data, t: sent.append(data) if direction == vek.TRACE_OUT else None)

        def leave_by_break():
            for fields in self.link.records(0):
                if fields[0] == b"R3F1":
                    break

        def leave_by_exception():
            with self.assertRaises(KeyError):
                for fields in self.link.records(0):
                    raise KeyError(fields)

        def leave_by_close():
            records = self.link.records(0)
            self.assertEqual(next(records), sample_records()[0])
            records.close()
            self.assertEqual(list(records), [])

        for leave in (leave_by_break, leave_by_exception, leave_by_close):
            with self.subTest(leave.__name__):
                del sent[:]
                leave()
                self.assertEqual(sent[-1], b"\x1b")          # ESC ended it
                self.link.online()                          # at once: the terminal is idle
                self.assertEqual(self.link.get("RX")[8:13], b"%05d" % RECORDS)  # nothing lost
                self.link.offline()

    def test_a_fault_raises_from_the_loop_after_the_records_before_it(self):
        self.link.close()
        self.link = self.open_link(self.start_sim("--fault", "badsum@field:5#*"))
        got = []
        with self.assertRaises(vek.ChecksumError):
            for fields in self.link.records(0):
                got.append(fields)
        self.assertEqual(got, sample_records()[:1])
        self.link.online()    # usable afterwards

    def test_the_link_takes_no_other_call_while_the_loop_runs(self):
        with self.link.records(0) as records:
            next(records)
            for call in (lambda: self.link.get("RX"), self.link.close, lambda: list(self.link.records(1))):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertIn("records()", str(caught.exception))
        self.link.online()    # free again once the loop is over
        self.assertEqual(self.link.get("RX")[:5], SAMPLE_NAME)


class FieldUploadTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.link.online()

    def test_every_field_then_finish(self):
        self.link.upload("0")
        self.assertEqual(self.link.get_field(), SAMPLE_NAME)  # the leading field
        got = [self.link.get_field() for _ in sample_fields()]
        self.assertEqual(got, sample_fields())
        self.link.finish()  # the terminal falls silent after the last field

    def test_pause_and_continue_keep_the_order(self):
        self.link.upload("0")
        self.assertEqual(self.link.get_field(), SAMPLE_NAME)
        self.assertEqual(self.link.get_field(), b"R1F1")
        self.link.pause()
        self.assertEqual(self.link.get_field(), b"R1F2")
        self.link.continue_()
        self.assertEqual(self.link.get_field(), b"R1F3")
        self.assertEqual(self.link.get_field(), b"R2F1")

    def test_resend_repeats_the_last_field(self):
        self.link.upload("0")
        self.link.get_field()
        self.assertEqual(self.link.get_field(), b"R1F1")
        self.assertEqual(self.link.resend(), b"R1F1")
        self.assertEqual(self.link.get_field(), b"R1F2")

    def test_terminate_leaves_the_terminal_online(self):
        self.link.upload("0")
        self.link.get_field()
        self.link.get_field()
        self.link.terminate()
        self.assertEqual(self.link.get("RX")[8:13], b"00020")  # nothing deleted

    def test_other_files_upload_their_name_only(self):
        self.link.upload("3")
        self.assertEqual(self.link.get_field(), b"DATA3")
        self.link.finish()


class FieldFaultTest(SimTestCase):
    sim_faults = ("badsum@field:2",)

    def test_checksum_error_then_resend(self):
        self.link.online()
        self.link.upload("0")
        self.assertEqual(self.link.get_field(), SAMPLE_NAME)
        self.assertEqual(self.link.get_field(), b"R1F1")
        err = self.assertVekError(vek.ERR_CHECKSUM, self.link.get_field)
        self.assertEqual(err.message, "Checksum Error")  # no message from the library: the static text
        self.assertEqual(self.link.resend(), b"R1F2")
        self.assertEqual(self.link.get_field(), b"R1F3")


if __name__ == "__main__":
    unittest.main()
