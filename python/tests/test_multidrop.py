"""RS-485 multi-drop through the binding: three simulated terminals share
one line (vek-sim --drop), each holding its own data file 1; select() picks
one, and the conversation that follows reaches only that one."""

import os
import unittest

import vek
from simulator import SimTestCase

IDS = ("A1", "B7", "C3")
FIELDS = 2


def records(ident):
    """Data file 1 of terminal ident (file 0 holds the common sample): a record count of its own, its
    identifier in every field."""
    count = 2 + IDS.index(ident) * 2
    return [[b"%sR%dF%d" % (ident.encode(), r, f) for f in range(1, FIELDS + 1)] for r in range(1, count + 1)]


def expected_upload(ident):
    out = b"FROM" + ident.encode() + b"\r"
    for record in records(ident):
        out += b",".join(record) + b"\r"
    return out


class MultiDropTest(SimTestCase):
    def start_sim(self, *extra, state=None):
        line = os.path.join(self.folder, "line")
        for ident in IDS:
            os.makedirs(os.path.join(line, ident))
            with open(os.path.join(line, ident, "settings.txt"), "w") as f:
                f.write("name.1=FROM%s\nfields.1=%d\n" % (ident, FIELDS))
            with open(os.path.join(line, ident, "file1.txt"), "wb") as f:
                f.writelines(b",".join(record) + b"\n" for record in records(ident))
        return super().start_sim("--drop", ",".join(IDS), *extra, state=line)

    def test_each_terminal_selected_in_turn_uploads_its_own_data(self):
        for ident in IDS + IDS[:1]:
            with self.subTest(ident):
                self.link.select(ident)
                self.assertTrue(self.link.is_open)
                self.link.upload_file(1, "out.csv")
                self.assertEqual(self.read("out.csv"), expected_upload(ident))

    def test_an_identifier_nobody_answers_to(self):
        error = self.assertVekError(vek.ERR_READ_TIMEOUT, self.link.select, "Z9", message="Read Time Out")
        self.assertEqual(error.function, "VEK_Rs485_CheckID")
        # The link stays usable: nobody talks until a terminal is selected.
        self.assertTrue(self.link.is_open)
        self.assertVekError(vek.ERR_READ_TIMEOUT, self.link.online)
        self.link.select(b"B7")
        self.link.online()
        self.assertEqual(self.link.get("RX")[17:25].rstrip(), b"FROMB7")

    def test_start_sequence_alone_selects_nobody(self):
        self.link.select("C3")
        self.link.multidrop_start()
        self.assertTrue(self.link.is_open)
        self.assertVekError(vek.ERR_READ_TIMEOUT, self.link.online)

    def test_identifier_must_be_text_without_zero(self):
        with self.assertRaises(ValueError):
            self.link.select("A\0")
        with self.assertRaises(TypeError):
            self.link.select(7)


if __name__ == "__main__":
    unittest.main()
