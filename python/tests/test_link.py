"""The port and the online handshake through the binding: opening and the
one-link rule, bad ports, online/offline, the byte trace and faults in the
handshake."""

import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import warnings

import vek
from vek import _lib
from simulator import FIELDS, SimTestCase, Simulator, sim_program


class LibraryTest(unittest.TestCase):
    def test_the_binding_knows_every_function_of_the_header(self):
        # A function added to vek.h without a prototype here would be
        # invisible from Python (and untyped).
        header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "vek", "vek.h")
        with open(header, encoding="ascii") as f:
            declared = set(re.findall(r"VEK_API[^;(]*VEK_CALL\s*(VEK_\w+)\s*\(", f.read()))
        self.assertTrue(declared)
        self.assertEqual(set(_lib._PROTOTYPES), declared)

    def test_exported_functions_are_typed_and_missing_ones_are_not_claimed(self):
        for name in ("VEK_Get_Last_Error", "VEK_Upload_File", "VEK_Set_Trace_Handler", "VEK_Version"):
            self.assertTrue(vek.exported(name), name)
        self.assertFalse(vek.exported("VEK_No_Such_Function"))
        # The prototypes took effect: arguments are checked, results converted.
        with self.assertRaises(ctypes.ArgumentError):
            _lib.lib.VEK_Wait_Time("300")
        with self.assertRaises(ctypes.ArgumentError):
            _lib.lib.VEK_Error_Message(b"x")
        self.assertIsInstance(_lib.lib.VEK_Version(), bytes)

    def test_error_texts_and_version(self):
        self.assertEqual(vek.error_message(vek.ERR_READ_TIMEOUT), "Read Time Out")
        self.assertEqual(vek.error_message(vek.ERR_NOT_ONLINE), "Error Not Remote Online")
        self.assertEqual(vek.error_message(12345), "Unknown error")
        self.assertRegex(vek.version(), r"^\d+\.\d+\.\d+")

    def test_the_system_text_is_the_last_failure_of_this_thread(self):
        answers = []

        def fail_elsewhere():
            with self.assertRaises(vek.PortError):
                vek.Link("/").open()
            answers.append(vek.system_error_message())

        with self.assertRaises(vek.PortError):
            vek.Link("/dev/vek-no-such-port").open()
        other = threading.Thread(target=fail_elsewhere)
        other.start()
        other.join(30)
        self.assertEqual(answers, ["Is a directory"])
        self.assertEqual(vek.system_error_message(), "No such file or directory")


class PortTest(unittest.TestCase):
    def test_ports_that_cannot_be_opened_raise_comm_error(self):
        cases = {
            "missing device": "/dev/vek-no-such-port",
            "missing folder": "/nonexistent/folder/tty",
            # refused whole, never cut down to the name of another device
            "name too long": "/dev/" + "x" * 300,
        }
        for what, port in cases.items():
            with self.subTest(what):
                link = vek.Link(port)
                with self.assertRaises(vek.VekError) as caught:
                    link.open()
                self.assertEqual(caught.exception.code, vek.ERR_COMM)
                self.assertEqual(caught.exception.message, "Error opening COM port")
                self.assertFalse(link.is_open)

    def test_the_system_says_why_a_port_cannot_be_opened(self):
        cases = {
            "/dev/vek-no-such-port": "No such file or directory",
            # relative: never a file of the current folder
            "ttyS0": "Invalid argument",
            "/": "Is a directory",
        }
        for port, reason in cases.items():
            with self.subTest(port):
                with self.assertRaises(vek.VekError) as caught:
                    vek.Link(port).open()
                self.assertEqual(caught.exception.code, vek.ERR_COMM)
                self.assertEqual(vek.system_error_message(), reason)

    def test_a_failed_open_leaves_the_library_free_for_the_next_link(self):
        with self.assertRaises(vek.VekError):
            vek.Link("/dev/vek-no-such-port").open()
        sim = Simulator()
        self.addCleanup(sim.stop)
        with vek.Link(sim.path, timeout=0.3) as link:
            link.online()

    def test_port_names_with_a_zero_byte_are_refused_before_the_library(self):
        with self.assertRaises(ValueError):
            vek.Link("/dev/pts/1\0junk").open()

    def test_the_first_call_opens_a_link_and_a_closed_one_says_how_to_open_it(self):
        link = vek.Link("/dev/vek-no-such-port")
        for call in (link.online, link.scan, lambda: link.get("RD")):
            with self.subTest(call=call):
                with self.assertRaises(vek.PortError) as caught:
                    call()  # tried to open the port
                self.assertIn("cannot open /dev/vek-no-such-port", str(caught.exception))
        sim = Simulator()
        self.addCleanup(sim.stop)
        link = vek.Link(sim.path, timeout=0.3)
        link.online()   # opened on the way
        self.assertTrue(link.is_open)
        self.assertEqual(link.get("RX")[:5], b"DATA0")
        link.close()
        for call in (link.online, link.scan, lambda: link.get("RD")):
            with self.subTest(call=call):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertIn("link.open()", str(caught.exception))
        self.assertFalse(link.is_open)
        with link:      # and open() again works
            link.online()


class ManyLinksTest(SimTestCase):
    def test_links_to_two_terminals_open_at_once_each_with_its_own_state(self):
        other = self.start_sim(state=None)
        second = vek.Link(other.path, timeout=0.3)
        with second:
            self.link.online()
            # online on one link is not online on the other
            with self.assertRaises(vek.NotOnlineError) as caught:
                second.get("RD")
            self.assertEqual(caught.exception.port, other.path)
            second.online()
            second.put("TD", "02-03-04")
            self.assertEqual(second.get("RD"), b"02-03-04")
            self.assertEqual(self.link.get("RD"), b"01-01-00")
            # a failure on one link leaves the other's code and reason alone
            with self.assertRaises(vek.ArgumentError):
                second.put("TD", "x" * 14)
            self.assertEqual(self.link.get("RX")[:5], b"DATA0")
        self.assertFalse(second.is_open)
        self.link.offline()

    def test_a_port_another_link_holds_is_refused(self):
        with self.assertRaises(vek.PortError) as caught:
            vek.Link(self.sim.path).open()
        self.assertIn("held by another link in this process", str(caught.exception))
        self.link.online()   # the holder is untouched


class SettingsTest(unittest.TestCase):
    """pyserial's names and values, and the keywords of earlier releases, as
    the port takes them. A pseudo-terminal keeps the speed, the second stop
    bit, PARODD and CMSPAR (not PARENB or the character size), so those are
    what is compared."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def line(self, link):
        """(speed, two stop bits, PARODD, CMSPAR) of the open port."""
        import termios
        fd = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        cflag = attrs[2]
        cmspar = 0o10000000000
        return attrs[4], bool(cflag & termios.CSTOPB), bool(cflag & termios.PARODD), bool(cflag & cmspar)

    def test_the_names_and_their_meanings(self):
        import termios
        b9600, b19200 = termios.B9600, termios.B19200
        # (keywords, deprecated, (speed, two stop bits, PARODD, CMSPAR), repr part)
        cases = [
            ({}, False, (b9600, False, False, False), "baudrate=9600 bytesize=8 parity='N' stopbits=1 timeout=1.0"),
            ({"stopbits": 1}, False, (b9600, False, False, False), "stopbits=1 "),
            ({"stopbits": vek.STOPBITS_ONE_POINT_FIVE}, False, (b9600, True, False, False), "stopbits=1.5 "),
            ({"stopbits": vek.STOPBITS_TWO, "baudrate": 19200}, False, (b19200, True, False, False), "stopbits=2 "),
            ({"parity": vek.PARITY_ODD}, False, (b9600, False, True, False), "parity='O'"),
            ({"parity": vek.PARITY_MARK}, False, (b9600, False, True, True), "parity='M'"),
            ({"parity": vek.PARITY_SPACE}, False, (b9600, False, False, True), "parity='S'"),
            ({"parity": "even"}, False, (b9600, False, False, False), "parity='E'"),
            ({"parity": "o"}, False, (b9600, False, True, False), "parity='O'"),
            ({"bytesize": vek.SEVENBITS, "timeout": None}, False, (b9600, False, False, False),
             "bytesize=7 parity='N' stopbits=1 timeout=None"),
            # the keywords of earlier releases, with their old meanings
            ({"stop_bits": 0}, True, (b9600, False, False, False), "stopbits=1 "),
            ({"stop_bits": 1}, True, (b9600, True, False, False), "stopbits=1.5 "),
            ({"stop_bits": 2}, True, (b9600, True, False, False), "stopbits=2 "),
            ({"parity": 1}, True, (b9600, False, True, False), "parity='O'"),
            ({"parity": 3}, True, (b9600, False, True, True), "parity='M'"),
            ({"parity": 4}, True, (b9600, False, False, True), "parity='S'"),
            ({"baud": 19200}, True, (b19200, False, False, False), "baudrate=19200 "),
            ({"data_bits": 7}, True, (b9600, False, False, False), "bytesize=7 "),
            ({"wait_ms": 250}, True, (b9600, False, False, False), "timeout=0.25 "),
            ({"wait_ms": 0}, True, (b9600, False, False, False), "timeout=None "),
        ]
        for kwargs, deprecated, line, shown in cases:
            with self.subTest(**kwargs):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    link = vek.Link(self.sim.path, **kwargs)
                self.assertEqual([w.category for w in caught], [DeprecationWarning] if deprecated else [])
                if deprecated:
                    self.assertEqual(caught[0].filename, __file__)   # points at the caller
                with link:
                    self.assertEqual(self.line(link), line)
                    self.assertIn(shown, repr(link))
                    self.assertIn("port=%r" % self.sim.path, repr(link))
                    self.assertTrue(repr(link).endswith(" open>"))
                self.assertTrue(repr(link).endswith(" closed>"))

    def test_settings_by_position_in_either_order(self):
        import termios
        # (positional settings after the port, deprecated, line, repr part)
        cases = [
            ((19200, 8, vek.PARITY_ODD, vek.STOPBITS_TWO, 0.5), False, (termios.B19200, True, True, False),
             "baudrate=19200 bytesize=8 parity='O' stopbits=2 timeout=0.5"),
            ((9600, 8, "M"), False, (termios.B9600, False, True, True), "parity='M' stopbits=1 timeout=1.0"),
            # the order of earlier releases: stop_bits, parity, wait_ms
            ((9600, 8, 1, 3, 250), True, (termios.B9600, True, True, True), "parity='M' stopbits=1.5 timeout=0.25"),
            ((9600, 8, 0, 4), True, (termios.B9600, False, False, True), "parity='S' stopbits=1 timeout=1.0"),
        ]
        for args, deprecated, line, shown in cases:
            with self.subTest(args=args):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    link = vek.Link(self.sim.path, *args)
                self.assertEqual([w.category for w in caught], [DeprecationWarning] if deprecated else [])
                with link:
                    self.assertEqual(self.line(link), line)
                    self.assertIn(shown, repr(link))
        with self.assertRaises(TypeError):
            vek.Link(self.sim.path, 9600, 8, "E", parity="O")

    def test_the_timeout_is_the_wait_for_each_answer(self):
        # (timeout, the library's wait in ms)
        for timeout, ms in ((1.0, 1000), (0.25, 250), (None, 0), (0, 0xFFFFFFFF), (0.0004, 1)):
            with self.subTest(timeout=timeout):
                self.assertEqual(vek.Link(self.sim.path, timeout=timeout).wait_ms, ms)

    def test_values_outside_the_names_are_refused(self):
        cases = [
            ({"parity": "X"}, vek.ArgumentError, "parity takes 'N', 'E', 'O', 'M' or 'S'"),
            ({"parity": 5}, vek.ArgumentError, "parity as a number takes 0 (none)"),
            ({"parity": None}, TypeError, "parity must be one of vek.PARITY_NONE"),
            ({"stopbits": 3}, vek.ArgumentError, "stopbits takes 1, 1.5 or 2"),
            ({"stopbits": 0}, vek.ArgumentError, "stopbits takes 1, 1.5 or 2"),
            ({"stop_bits": 3}, vek.ArgumentError, "stop_bits takes 0 (one), 1 (one and a half) or 2 (two)"),
            ({"bytesize": 9}, vek.ArgumentError, "bytesize takes 5, 6, 7 or 8"),
            ({"baudrate": 0}, vek.ArgumentError, "baudrate must be a positive number"),
            ({"baudrate": "9600"}, TypeError, "baudrate must be an int"),
            ({"timeout": -1}, vek.ArgumentError, "timeout must be 0 or more seconds"),
            ({"timeout": "1"}, TypeError, "timeout must be a number of seconds"),
        ]
        for kwargs, cls, text in cases:
            with self.subTest(**kwargs):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    with self.assertRaises(cls) as caught:
                        vek.Link(self.sim.path, **kwargs)
                self.assertIn(text, str(caught.exception))

    def test_a_timeout_set_on_an_open_link_applies_at_once(self):
        silent = Simulator("--fault", "silent@online:enq#*")
        self.addCleanup(silent.stop)
        with vek.Link(silent.path, timeout=5) as link:
            link.timeout = 0.05
            with self.assertRaises(vek.NoAnswerError) as caught:
                link.online()
            self.assertIn("within 50 ms", str(caught.exception))


class FleetSimulator:
    """`vek-sim --tcp 0 --count N`: N terminals at the line's own pace (9600
    baud), one process; `ports` their socket:// names."""

    def __init__(self, count, records):
        args = [sim_program(), "--tcp", "0", "--count", str(count), "--sample", "%d,%d" % (records, FIELDS)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.ports = [self.proc.stdout.readline().strip() for _ in range(count)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()


class ThreadsTest(unittest.TestCase):
    RECORDS = 40

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vek-py-threads-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_two_links_upload_at_once_from_two_threads(self):
        fleet = FleetSimulator(2, self.RECORDS)
        self.addCleanup(fleet.stop)
        self.assertTrue(all(p.startswith("socket://127.0.0.1:") for p in fleet.ports), fleet.ports)
        links = [vek.Link(port, timeout=2) for port in fleet.ports]
        # Each link's own trace: the time stamps of the bytes on its line
        # are the span of its transfer.
        stamps = [[], []]
        for i, link in enumerate(links):
            link.trace(lambda direction, data, time_ns, mine=stamps[i]: mine.append(time_ns))
            link.open()
            self.addCleanup(link.close)
        start = threading.Barrier(2)
        failures = []

        def upload(i):
            try:
                start.wait(30)
                links[i].upload_file(0, os.path.join(self.folder, "out%d.csv" % i))
            except BaseException as e:
                failures.append(e)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        expected = b"DATA0\r" + b"".join(b"R%dF1,R%dF2,R%dF3\r" % (r, r, r) for r in range(1, self.RECORDS + 1))
        for i in range(2):
            with open(os.path.join(self.folder, "out%d.csv" % i), "rb") as f:
                self.assertEqual(f.read(), expected)
        # The two transfers overlap on the wire: each began before the other
        # ended (one after the other, or one holding the interpreter lock
        # while it waited, they could not).
        spans = [(min(s), max(s)) for s in stamps]
        self.assertLess(max(spans[0][0], spans[1][0]), min(spans[0][1], spans[1][1]), spans)


class HandshakeTest(SimTestCase):
    def test_online_then_offline(self):
        self.link.online()
        self.assertTrue(self.link.get("RX").startswith(b"DATA0"))
        self.link.offline()
        err = self.assertVekError(vek.ERR_NOT_ONLINE, self.link.get, "RD")
        self.assertEqual(err.message, "Error Not Remote Online")
        self.assertEqual(err.function, "VEK_Get_Data")

    def test_a_closed_link_leaves_the_next_one_offline(self):
        self.link.online()
        self.link.close()
        with vek.Link(self.sim.path, timeout=0.3) as again:
            self.assertVekError(vek.ERR_NOT_ONLINE, again.get, "RD")
            again.online()
            self.assertEqual(again.get("RD"), b"01-01-00")

    def test_commands_before_online_raise_not_online(self):
        calls = {
            "get": lambda: self.link.get("RD"),
            "put": lambda: self.link.put("TD", "01-02-03"),
            "flag": lambda: self.link.flag("CA"),
            "ram_test": self.link.ram_test,
            "scan": self.link.scan,
            "get_amble": self.link.get_amble,
            "upload": lambda: self.link.upload("0"),
            "delete_data": lambda: self.link.delete_data("0"),
        }
        for name, call in calls.items():
            with self.subTest(name):
                self.assertVekError(vek.ERR_NOT_ONLINE, call)

    def test_trace_sees_the_handshake_both_ways(self):
        seen = []
        self.link.trace(lambda direction, data, time_ns: seen.append((direction, data, time_ns)))
        self.link.online()
        sent = b"".join(d for direction, d, _ in seen if direction == vek.TRACE_OUT)
        received = b"".join(d for direction, d, _ in seen if direction == vek.TRACE_IN)
        self.assertEqual(sent, b"\x05\x55\x54")     # ENQ 'U' 'T'
        self.assertEqual(received, b"\x06\x07\x06")  # ACK BEL ACK
        stamps = [t for _, _, t in seen]
        self.assertEqual(stamps, sorted(stamps))    # monotonic clock

        # removed: nothing more arrives
        self.link.trace(None)
        count = len(seen)
        self.link.offline()
        self.assertEqual(len(seen), count)

    def test_trace_installed_before_open_starts_with_the_link(self):
        self.link.close()
        seen = []
        link = vek.Link(self.sim.path, timeout=0.3)
        link.trace(lambda direction, data, time_ns: seen.append(data))
        with link:
            link.online()
        self.assertEqual(b"".join(seen)[:1], b"\x05")

    def test_an_exception_in_the_trace_callback_reaches_the_caller(self):
        def boom(direction, data, time_ns):
            raise KeyError("from the trace")

        self.link.trace(boom)
        with self.assertRaises(KeyError):
            self.link.online()
        # the handshake itself went through
        self.link.trace(None)
        self.assertTrue(self.link.get("RX").startswith(b"DATA0"))


class HandshakeFaultTest(SimTestCase):
    def test_faults_raise_their_codes_and_messages(self):
        # (fault rule, expected code, expected message)
        cases = [
            ("silent@online:enq#*", vek.ERR_READ_TIMEOUT, "Read Time Out"),
            ("wrongbyte@online:u#*", vek.ERR_REMOTE, "Remote Error"),
        ]
        self.link.close()
        for rule, code, message in cases:
            with self.subTest(rule):
                sim = self.start_sim("--fault", rule)
                with vek.Link(sim.path, timeout=0.2) as link:
                    self.assertVekError(code, link.online, message=message)
                    # still not online: the commands say so
                    self.assertVekError(vek.ERR_NOT_ONLINE, link.get, "RD")
                sim.stop()


if __name__ == "__main__":
    unittest.main()
