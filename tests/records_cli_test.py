#!/usr/bin/env python3
"""colorimeter-records as a user runs it, on images that colorimeter-sim leaves and loads.
Usage: records_cli_test.py RECORDS SIM SOURCE_DIR [TEST...]"""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

RECORDS = SIM = SOURCE = ""

SIZE = 8192
ERASED = b"\x30" * 448 + b"\xff" * (SIZE - 448)


def records(*args, stdin=None):
    return subprocess.run([RECORDS, *args], input=stdin, capture_output=True, text=True, timeout=60)


def simulate(scenario_text, image, directory):
    path = os.path.join(directory, "run.scn")
    with open(path, "w") as f:
        f.write(scenario_text)
    run = subprocess.run([SIM, "--script", path, "--eeprom", image], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise AssertionError(f"colorimeter-sim exited {run.returncode}: {run.stderr}")
    return run.stdout


def table_rows(text):
    return list(csv.DictReader(io.StringIO(text)))


class Base(unittest.TestCase):
    def setUp(self):
        self.dir_obj = tempfile.TemporaryDirectory()
        self.dir = self.dir_obj.name
        self.image = os.path.join(self.dir, "eeprom.bin")

    def tearDown(self):
        self.dir_obj.cleanup()

    def write(self, name, text_or_bytes):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(text_or_bytes, bytes) else "w") as f:
            f.write(text_or_bytes)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class Showcase(Base):
    """The showcase scenario's EEPROM image, before and after its erase."""

    def showcase(self):
        with open(os.path.join(SOURCE, "sim/scenarios/showcase.scn")) as f:
            return f.read()

    def test_export_before_the_erase_holds_the_white_and_the_colour(self):
        text = self.showcase()
        simulate(text[: text.index("\npress 4") + 1], self.image, self.dir)  # up to the erase
        run = records("export", self.image)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = table_rows(run.stdout)
        self.assertEqual(len(rows), 50)
        self.assertEqual(rows[0], {"record": "0", "kind": "white", "x": "0.35", "y": "0.37", "c": "",
                                   "clear": "3150", "raw": "4145002300250C4E"})
        self.assertEqual(rows[1], {"record": "1", "kind": "colour", "x": "0.54", "y": "0.45", "c": "0.48",
                                   "clear": "", "raw": "41300036002D0030"})
        # Never written on a new part: 0xFF, empty as well as the erased 0x30.
        self.assertEqual({(r["kind"], r["raw"]) for r in rows[2:]}, {("empty", "FF" * 8)})

        as_json = json.loads(records("export", self.image, "--format", "json").stdout)
        self.assertEqual(as_json[1], {"record": 1, "kind": "colour", "x": 0.54, "y": 0.45, "c": 0.48, "clear": None,
                                      "raw": "41300036002D0030"})

    def test_export_after_the_erase_holds_empty_records(self):
        simulate(self.showcase(), self.image, self.dir)
        rows = table_rows(records("export", self.image).stdout)
        self.assertEqual({(r["kind"], r["raw"]) for r in rows}, {("empty", "30" * 8)})


class Identification(Base):
    def test_a_hand_written_table_is_identified_on_the_virtual_board(self):
        fixtures = os.path.join(SOURCE, "tests/records")
        run = records("import", os.path.join(fixtures, "identify.csv"), self.image, "--new")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read(self.image)[48:], ERASED[48:])  # records 6-49 and the rest as erased
        with open(os.path.join(fixtures, "identify.scn")) as f:
            out = simulate(f.read(), self.image, self.dir)
        self.assertIn("2: Find OK\n3: Num = 0004\n", out)
        self.assertIn("6: x_e=0.54  y_e=0.45\n", out)
        self.assertIn("....*...\n", out)  # LED 4


class Import(Base):
    def varied_image(self):
        image = bytearray(ERASED)
        image[0:8] = bytes.fromhex("4145001F00210C4E")
        image[8:16] = bytes.fromhex("41308000FFFBFFFF")
        image[16:24] = bytes.fromhex("FF" * 8)
        image[392:400] = bytes.fromhex("41457FFF00000001")
        image[500:510] = b"spare area"
        return bytes(image)

    def test_round_trip_through_both_formats(self):
        original = self.write("original.bin", self.varied_image())
        for fmt, name in (("csv", "t.csv"), ("json", "t.json")):
            table = self.write(name, records("export", original, "--format", fmt).stdout)
            run = records("import", table, self.image, "--new")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(self.read(self.image)[:400], self.varied_image()[:400], fmt)
            self.assertEqual(self.read(self.image)[400:], ERASED[400:], fmt)

    def test_rows_left_out_keep_the_image_bytes(self):
        self.write("eeprom.bin", self.varied_image())
        os.chmod(self.image, 0o640)
        run = records("import", "-", self.image, stdin="record,kind\n2,empty\n")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        expected = bytearray(self.varied_image())
        expected[16:24] = b"\x30" * 8
        self.assertEqual(self.read(self.image), bytes(expected))
        self.assertEqual(os.stat(self.image).st_mode & 0o777, 0o640)
        self.assertEqual(os.listdir(self.dir), ["eeprom.bin"])

    def assert_refused(self, args, message, stdin=None):
        before = self.read(self.image)
        inode = os.stat(self.image).st_ino
        listing = sorted(os.listdir(self.dir))
        run = records(*args, stdin=stdin)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(message, run.stderr)
        self.assertEqual(self.read(self.image), before)
        self.assertEqual(os.stat(self.image).st_ino, inode)
        self.assertEqual(sorted(os.listdir(self.dir)), listing)

    def test_colours_without_a_white_are_written_with_a_warning(self):
        run = records("import", "-", self.image, "--new", stdin="record,kind,x,y,c\n4,colour,0.54,0.45,0.48\n")
        self.assertEqual(run.returncode, 0)
        self.assertIn("holds colours but no white in record 0", run.stderr)
        self.assertEqual(self.read(self.image)[32:40], bytes.fromhex("41300036002D0030"))

    def test_bad_tables_leave_the_image_untouched(self):
        self.write("eeprom.bin", self.varied_image())
        bad_csv = self.write("bad.csv", "record,kind,x,y,c,clear\n0,white,0.31,0.33,,3150\n3,colour,0.5,0.5,,\n")
        self.assert_refused(["import", bad_csv, self.image], f"{bad_csv}:3: a colour record needs c\n")
        self.assert_refused(["import", bad_csv, self.image, "--new"], f"{bad_csv}:3: a colour record needs c\n")
        bad_json = self.write("bad.json", '[\n  {"record": 0, "kind": "white"},\n  {"record": 60}\n')
        self.assert_refused(["import", bad_json, self.image], f"{bad_json}:2: a white record needs x\n")
        self.assert_refused(["import", "-", self.image], "<stdin>:1: the table is a JSON array of records",
                            stdin='{"record": 0}')
        self.assert_refused(["import", "-", self.image, "--format", "csv"], "<stdin>:1: unknown column '[1]'",
                            stdin="[1]")
        self.assert_refused(["import", os.path.join(self.dir, "missing.csv"), self.image], "cannot read table")

    def test_bad_images_are_refused_and_left_as_they_are(self):
        table = self.write("t.csv", "record,kind\n1,empty\n")
        for content in (b"", b"\x30" * (SIZE - 1), b"\x30" * (SIZE + 1)):
            self.write("eeprom.bin", content)
            message = f"{self.image} holds {len(content)} bytes, not an EEPROM image of 8192 bytes"
            self.assert_refused(["import", table, self.image], message)
            self.assert_refused(["export", self.image], message)
        missing = os.path.join(self.dir, "missing.bin")
        self.assertEqual(records("import", table, missing).returncode, 1)
        self.assertFalse(os.path.exists(missing))
        run = records("export", self.dir)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertIn(f"{self.dir} is a directory", run.stderr)
        if os.geteuid() != 0:  # root writes whatever the permissions say
            self.write("eeprom.bin", ERASED)
            os.chmod(self.image, 0o444)  # refused as colorimeter-sim refuses it
            self.assert_refused(["import", table, self.image], f"cannot write {self.image}: Permission denied")

    def test_tables_beyond_any_bound_are_refused_in_few_words(self):
        self.write("eeprom.bin", self.varied_image())
        # Endless input ends at the size bound, at once.
        self.assert_refused(["import", "/dev/zero", self.image], "table /dev/zero is longer than 1048576 bytes")
        # A huge bad cell is quoted in part; after 20 problems the rest are counted.
        run = records("import", "-", self.image, stdin="record,kind,x\n1,colour," + "9" * 100000 + "\n")
        self.assertEqual(run.returncode, 1)
        self.assertIn("<stdin>:2: the line holds 100009 characters; a line holds at most 1024", run.stderr)
        rows = "".join(f"{n},colour,{'9' * 500}\n" for n in range(25))
        run = records("import", "-", self.image, stdin="record,kind,x\n" + rows)
        self.assertEqual(run.returncode, 1)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 20 + 2, run.stderr)  # 20 problems, the count of the rest, "left unchanged"
        self.assertTrue(all(len(line) < 250 for line in lines), run.stderr)
        self.assertEqual(lines[20], "<stdin>: 5 more problems")

    def test_command_line(self):
        for args in ([], ["export"], ["export", "a", "--format", "xml"], ["import", "t.csv"], ["frobnicate"]):
            run = records(*args)
            self.assertEqual(run.returncode, 2, args)
            self.assertIn("Run with --help", run.stderr)
        self.assertIn("Columns: record (0-49)", records("--help").stdout)


if __name__ == "__main__":
    RECORDS, SIM, SOURCE = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
