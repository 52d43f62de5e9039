"""Terminal commands through the binding against the simulated terminal:
values and settings written and read back, ambles, scan data, flags and the
memory test as the terminal recorded them, and what is refused."""

import unittest

import vek
from simulator import SimTestCase

# Every byte value that means something on the line, and a zero.
AWKWARD_SETTINGS = bytes([0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10,
                          0x15, 0x1B, 0x7F, 0x80, 0xAA, 0xFE, 0xFF, 0x30])


class ValueTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.link.online()

    def test_put_then_get_round_trips(self):
        # (write code, read code, value)
        cases = [
            ("TD", "RD", "12-31-99"),
            ("TT", "RT", "23:59:58"),
            ("TD", "RD", b"13 characters"),  # the longest text
            ("TT", "RT", ""),
        ]
        for put, get, value in cases:
            with self.subTest(put=put, value=value):
                self.link.put(put, value)
                expected = value.encode() if isinstance(value, str) else value
                self.assertEqual(self.link.get(get), expected)

    def test_status_text_fills_the_area(self):
        status = self.link.get("RX")
        self.assertEqual(len(status), 251)
        # per data file 17 characters: name, record count at 8, field count at 14
        self.assertEqual(status[0:5], b"DATA0")
        self.assertEqual(status[8:13], b"00020")
        self.assertEqual(status[14:16], b"03")
        self.assertEqual(status[17:22], b"DATA1")

    def test_settings_round_trip(self):
        self.assertEqual(self.link.get("RC"), bytes(17))  # a new terminal's
        for block in (AWKWARD_SETTINGS, bytes(range(0xEE, 0xFF))):
            with self.subTest(block=block.hex()):
                self.link.put("TC", block)
                got = self.link.get("RC")
                self.assertIsInstance(got, bytes)
                self.assertEqual(got, block)

    def test_ambles_round_trip(self):
        self.assertEqual(self.link.get_amble(), (b"", b""))
        cases = [
            ("ABCDEFGHIJ", "KLMNOPQRSTU"),  # the longest of each
            ("<", ">"),
            ("", "only second"),
            (b"\x01\x7f", ""),
        ]
        for first, second in cases:
            with self.subTest(first=first, second=second):
                self.link.put_amble(first, second)
                want = tuple(v.encode() if isinstance(v, str) else v for v in (first, second))
                self.assertEqual(self.link.get_amble(), want)

    def test_refused_calls_raise_with_no_code_before_sending(self):
        calls = {
            "unknown get code": lambda: self.link.get("XX"),
            "lower case code": lambda: self.link.get("rd"),
            "unknown put code": lambda: self.link.put("TX", "1"),
            "text of 14": lambda: self.link.put("TD", "14 characters!"),
            "unknown flag": lambda: self.link.flag("CZ"),
            "first amble of 11": lambda: self.link.put_amble("A" * 11, ""),
            "second amble of 12": lambda: self.link.put_amble("", "B" * 12),
        }
        for what, call in calls.items():
            with self.subTest(what):
                err = self.assertVekError(vek.ERR_NONE, call)
                self.assertIsInstance(err, vek.ArgumentError)   # by the binding, before the library
        # nothing refused reached the terminal: the values are as they were
        self.assertEqual(self.link.get("RD"), b"01-01-00")
        self.assertEqual(self.link.get_amble(), (b"", b""))

    def test_arguments_the_library_could_misread_are_refused_first(self):
        cases = {
            "settings block of 16": lambda: self.link.put("TC", bytes(16)),
            "settings block of 18": lambda: self.link.put("TC", bytes(18)),
            "zero inside a text": lambda: self.link.put("TD", b"12\x0034"),
            "zero inside a flag": lambda: self.link.flag("CA", b"a\0b"),
            "not a Latin-1 text": lambda: self.link.put("TD", "\u20ac"),
        }
        for what, call in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    call()


class TerminalStateTest(SimTestCase):
    sim_settings = ["scan=SCAN-0042 OK", "amble1=PRE", "amble2=POST"]

    def test_scan_and_ambles_the_terminal_holds(self):
        self.link.online()
        self.assertEqual(self.link.scan(), b"SCAN-0042 OK")
        self.assertEqual(self.link.get_amble(), (b"PRE", b"POST"))

    def test_flags_identifier_and_memory_test_reach_the_terminal(self):
        self.link.online()
        self.link.flag("CA")
        self.link.flag("CB", "with text")
        self.link.flag("CV1")
        self.link.ram_test()
        self.link.ram_test()
        self.link.put("TI", "7")
        self.link.offline()
        saved = self.saved_settings()
        self.assertEqual(saved["flag.A"], "")
        self.assertEqual(saved["flag.B"], "with text")
        self.assertEqual(saved["flag.V"], "1")
        self.assertEqual(saved["memory_tests"], "2")
        self.assertEqual(saved["identifier"], "7")


class NibbleSettingsTest(SimTestCase):
    sim_settings = ["settings_form=nibble", "settings=" + bytes(range(1, 18)).hex()]

    def test_settings_in_nibble_form_read_and_written(self):
        self.link.online()
        self.assertEqual(self.link.get("RC"), bytes(range(1, 18)))
        self.link.put("TC", AWKWARD_SETTINGS)
        self.assertEqual(self.link.get("RC"), AWKWARD_SETTINGS)


class CommandFaultTest(SimTestCase):
    sim_faults = ("nak@command:RD", "silent@reply:RT#*")

    def test_terminal_faults_in_commands(self):
        self.link.online()
        # a NAK from the terminal: refused, no code
        err = self.assertVekError(vek.ERR_NONE, self.link.get, "RD")
        self.assertIn("refused", err.message)
        self.assertEqual(self.link.get("RD"), b"01-01-00")  # only the first one
        self.assertVekError(vek.ERR_READ_TIMEOUT, self.link.get, "RT", message="Read Time Out")


if __name__ == "__main__":
    unittest.main()
