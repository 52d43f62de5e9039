"""The port and the online handshake through the binding: opening and the
one-link rule, bad ports, online/offline, the byte trace and faults in the
handshake."""

import ctypes
import os
import re
import threading
import unittest

import vek
from vek import _lib
from simulator import SimTestCase, Simulator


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

    def test_the_system_text_waits_for_a_call_in_progress_on_another_thread(self):
        answers = []
        with vek._lock:    # as a Link call on another thread holds it
            asker = threading.Thread(target=lambda: answers.append(vek.system_error_message()))
            asker.start()
            asker.join(0.2)
            self.assertTrue(asker.is_alive())
            self.assertEqual(answers, [])
        asker.join(10)
        self.assertFalse(asker.is_alive())
        self.assertEqual(len(answers), 1)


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
        with vek.Link(sim.path, wait_ms=300) as link:
            link.online()

    def test_port_names_with_a_zero_byte_are_refused_before_the_library(self):
        with self.assertRaises(ValueError):
            vek.Link("/dev/pts/1\0junk").open()

    def test_calls_on_a_closed_link_raise(self):
        link = vek.Link("/dev/vek-no-such-port")
        for call in (link.online, link.scan, lambda: link.get("RD")):
            with self.assertRaises(RuntimeError):
                call()


class OneLinkTest(SimTestCase):
    def test_second_open_link_is_refused_until_the_first_closes(self):
        other = Simulator()
        self.addCleanup(other.stop)
        second = vek.Link(other.path, wait_ms=300)
        with self.assertRaises(RuntimeError):
            second.open()
        # the first link is untouched by the refused one
        self.link.online()
        self.link.close()
        with second:
            second.online()
            self.assertEqual(second.get("RX")[:5], b"DATA0")
        self.assertFalse(second.is_open)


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
        with vek.Link(self.sim.path, wait_ms=300) as again:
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
        link = vek.Link(self.sim.path, wait_ms=300)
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
                with vek.Link(sim.path, wait_ms=200) as link:
                    self.assertVekError(code, link.online, message=message)
                    # still not online: the commands say so
                    self.assertVekError(vek.ERR_NOT_ONLINE, link.get, "RD")
                sim.stop()


if __name__ == "__main__":
    unittest.main()
