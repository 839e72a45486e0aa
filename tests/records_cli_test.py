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
import time
import unittest
from xml.etree import ElementTree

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
        # Records 0 and 1 held markers, which the erase took away; the others keep a new part's
        # 0xFF marker, which the erase never writes.
        self.assertEqual({(r["kind"], r["raw"]) for r in rows[:2]}, {("empty", "30" * 8)})
        self.assertEqual({(r["kind"], r["raw"]) for r in rows[2:]}, {("empty", "FF" + "30" * 7)})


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
        self.assertEqual(run.returncode, 0, run.stderr)
        # Record 1 (c 655.35) is never found, record 49 is foreign: warned of, written all the same.
        self.assertEqual([line.split(": ")[3] for line in run.stderr.splitlines()], ["shadowed", "foreign"])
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
        self.write("eeprom.bin", ERASED)
        os.chmod(self.image, 0o444)  # refused by its mode bits, as colorimeter-sim refuses it, root or not
        self.assert_refused(["import", table, self.image], f"cannot write {self.image}: it is read-only (mode 0444)")

    def test_tables_beyond_any_bound_are_refused_in_few_words(self):
        self.write("eeprom.bin", self.varied_image())
        # Endless input ends at the size bound, at once.
        self.assert_refused(["import", "/dev/zero", self.image], "table /dev/zero is longer than 1048576 bytes")
        # check and plot (its --log too) stop at the same bound.
        for args in (["check", "/dev/zero"], ["plot", "/dev/zero", "--svg", os.path.join(self.dir, "c.svg")],
                     ["plot", self.image, "--log", "/dev/zero", "--svg", os.path.join(self.dir, "c.svg")]):
            run = records(*args)
            self.assertEqual((run.returncode, run.stdout), (2, ""), args)
            self.assertIn("/dev/zero is longer than 1048576 bytes", run.stderr)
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


class Check(Base):
    """check on crafted tables: overlapping, shadowed and clean ones."""

    def fixture(self, name):
        return os.path.join(SOURCE, "tests/records", name)

    def test_overlaps_and_a_shadowed_record_are_findings(self):
        run = records("check", self.fixture("overlapping.csv"))
        with open(self.fixture("overlapping.expected")) as f:
            self.assertEqual(run.stdout, f.read())
        self.assertEqual((run.returncode, run.stderr), (1, ""))
        # The same findings from the image the table makes, and as JSON.
        self.assertEqual(records("import", self.fixture("overlapping.csv"), self.image, "--new").returncode, 0)
        run = records("check", self.image, "--format", "json")
        self.assertEqual(run.returncode, 1)
        found = json.loads(run.stdout)
        self.assertEqual([(o["records"], o["winner"]) for o in found["overlaps"]],
                         [([3, 5], 3), ([3, 7], 3), ([5, 7], None)])
        self.assertEqual(found["overlaps"][0]["clear"], [1260, 1400])
        # Record 3 alone takes all record 7 accepts: the covering set named is the minimal one.
        self.assertEqual(found["shadowed"], [{"record": 7, "by": [3]}])
        self.assertEqual(found["windows"][1]["x"], [0.43, 0.47])

    def test_a_clean_table_exits_0_and_import_warns_only_of_findings(self):
        clean = "record,kind,x,y,c,clear\n0,white,0.31,0.33,,3150\n1,colour,0.45,0.41,0.40,\n"
        run = records("check", "-", stdin=clean)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertTrue(run.stdout.endswith("clean: no overlaps, no shadowed records, no colour without a white, "
                                            "no foreign record\n"))
        self.assertEqual(records("import", "-", self.image, "--new", stdin=clean).stderr, "")
        # A second copy of record 1 is written, with the check's findings as warnings.
        run = records("import", "-", self.image, stdin="record,kind,x,y,c\n2,colour,0.45,0.41,0.40\n")
        self.assertEqual(run.returncode, 0)
        self.assertEqual([line.split(": ")[3] for line in run.stderr.splitlines()], ["overlap", "shadowed"])
        self.assertEqual(self.read(self.image)[16:24], bytes.fromhex("4130002D00290028"))

    def test_no_white_and_foreign_records_are_findings(self):
        image = bytearray(ERASED)
        image[8:16] = bytes.fromhex("4130002D00290028")  # a colour
        image[24:32] = bytes.fromhex("4145002D00290028")  # marked, kind of a white in record 3
        self.write("eeprom.bin", bytes(image))
        run = records("check", self.image)
        self.assertEqual(run.returncode, 1)
        self.assertIn("white: none (record 0's kind byte is not 0x45): nothing is identified\n", run.stdout)
        self.assertIn("no white: the image holds colours but no white in record 0 (colours: record 1)", run.stdout)
        self.assertIn("foreign: record 3 is marked with a kind byte that does not fit its number", run.stdout)

    def test_bad_input_exits_2(self):
        self.write("bad.csv", "record,kind\n0,white\n")
        for args in (["check", os.path.join(self.dir, "bad.csv")], ["check", os.path.join(self.dir, "missing")],
                     ["check"], ["plot", os.path.join(self.dir, "bad.csv"), "--svg", "-"]):
            run = records(*args)
            self.assertEqual((run.returncode, run.stdout), (2, ""), args)


class Plot(Base):
    """plot --svg: the chart as XML, with the boxes and points where their x, y put them."""

    SVG = "{http://www.w3.org/2000/svg}"

    def plot(self, *args, table=None):
        table = table or os.path.join(SOURCE, "tests/records/overlapping.csv")
        run = records("plot", table, "--svg", "-", *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        return ElementTree.fromstring(run.stdout)

    # The full diagram: 396 units for 0.8 of x (and of y), x = 0 at 66, y = 0.9 at 12.
    SCALE = 396 / 0.8

    def px(self, x):
        return 66 + x * self.SCALE

    def py(self, y):
        return 12 + (0.9 - y) * self.SCALE

    def rects(self, chart, cls):
        return [r for r in chart.iter(self.SVG + "rect") if r.get("class") == cls]

    def geometry(self, r):
        return [float(r.get(k)) for k in ("x", "y", "width", "height")]

    def test_boxes_and_points_at_their_coordinates(self):
        log = self.write("log.csv", "time_s,G,R,B,C,x,y,action,record,verdict\n"
                                    "1.000,900,1400,500,1300,0.46,0.42,identify,3,Find OK\n"
                                    "2.000,900,1400,500,1300,0.46,0.42,store,2,stored\n"
                                    "3.000,900,1400,500,1300,0.52,0.30,identify,,Find NO OK\n")
        chart = self.plot("--log", log)
        boxes = {r.get("data-record"): r for r in self.rects(chart, "window")}
        self.assertEqual(sorted(boxes, key=int), ["0", "3", "5", "7", "9", "10"])
        # A box holds every true x, y that rounds into its window: stored +-0.025, 0.05 wide.
        want_box = [self.px(0.425), self.py(0.435), 0.05 * self.SCALE, 0.05 * self.SCALE]
        for got, want in zip(self.geometry(boxes["3"]), want_box):
            self.assertAlmostEqual(got, want, delta=0.06)
        self.assertEqual((boxes["3"].get("data-overlap"), boxes["9"].get("data-overlap")), ("true", "false"))
        self.assertEqual(boxes["9"].get("stroke-dasharray"), "6 3")  # meets record 10 in x, y only
        # Record 7 is never found: drawn apart, without a fill.
        self.assertEqual((boxes["7"].get("data-never-found"), boxes["7"].get("fill")), ("true", "none"))
        self.assertEqual(boxes["3"].get("data-never-found"), "false")
        # Shared cells at their true extent: records 3 and 5 share x 0.45 to 0.47 (three cells).
        shared = {r.get("data-records"): r for r in self.rects(chart, "overlap")}
        self.assertEqual(sorted(shared), ["3 5", "3 7", "5 7"])
        self.assertAlmostEqual(self.geometry(shared["3 5"])[2], 0.03 * self.SCALE, delta=0.06)
        circles = {c.get("class"): c for c in chart.iter(self.SVG + "circle")}
        self.assertAlmostEqual(float(circles["white"].get("cx")), self.px(0.31), delta=0.06)
        self.assertAlmostEqual(float(circles["white"].get("cy")), self.py(0.33), delta=0.06)
        latest = circles["latest"]
        self.assertEqual(latest.get("data-found"), "none")
        self.assertAlmostEqual(float(latest.get("cx")), self.px(0.52), delta=0.06)
        # The trail is points, the store left out, and no line joins them.
        trail = [c for c in chart.iter(self.SVG + "circle") if c.get("class") == "trail-point"]
        self.assertEqual(len(trail), 1)
        self.assertAlmostEqual(float(trail[0].get("cx")), self.px(0.46), delta=0.06)
        self.assertEqual([e for e in chart.iter(self.SVG + "polyline")], [])
        caption = " ".join(t.text for t in chart.iter(self.SVG + "text") if t.get("class") == "outcome")
        self.assertIn("Find NO OK; nearest window 3 at dx +0.07, dy -0.11", caption)
        self.assertIn("nearest record", caption)

    def test_windows_sharing_one_hundredth_overlap_on_the_chart(self):
        table = self.write("one.csv", "record,kind,x,y,c,clear\n0,white,0.31,0.33,,3150\n"
                                      "1,colour,0.30,0.40,0.40,\n2,colour,0.34,0.40,0.40,\n")
        shared = self.rects(self.plot(table=table), "overlap")
        self.assertEqual([r.get("data-records") for r in shared], ["1 2"])
        self.assertAlmostEqual(self.geometry(shared[0])[2], 0.01 * self.SCALE, delta=0.06)

    def test_the_spectral_and_planckian_loci_gamut_and_white_points(self):
        chart = self.plot()
        paths = {p.get("class"): p.get("d") for p in chart.iter(self.SVG + "path")}
        locus = [tuple(map(float, point.split())) for point in paths["locus"].strip(" Z").lstrip("M").split(" L")]
        self.assertEqual(len(locus), 81)  # 380 to 780 nm
        # The CIE's chromaticities: 520 nm at 0.07430, 0.83380; 700 to 780 nm all at 0.73469, 0.26531.
        self.assertAlmostEqual(locus[28][0], self.px(0.07430), delta=0.1)
        self.assertAlmostEqual(locus[28][1], self.py(0.83380), delta=0.1)
        for x, y in locus[64:]:
            self.assertAlmostEqual(x, self.px(0.73469), delta=0.1)
            self.assertAlmostEqual(y, self.py(0.26531), delta=0.1)
        self.assertIn("planckian", paths)
        gamut = [tuple(map(float, point.split())) for point in paths["srgb-gamut"].strip(" Z").lstrip("M").split(" L")]
        self.assertEqual(len(gamut), 3)
        self.assertAlmostEqual(gamut[0][0], self.px(0.64), delta=0.1)
        for cls in ("d65", "illuminant-c", "tile-white"):
            self.assertIn(cls, paths)
        self.assertTrue([t for t in chart.iter(self.SVG + "text") if t.get("class") == "cct-label"])
        self.assertTrue([g for g in chart.iter(self.SVG + "g") if g.get("class") == "legend"])

    def texts(self, chart):
        """Every text's box, estimated from its size and characters, and its text (the legend's,
        placed by their group, apart)."""
        out = []
        for t in chart.iter(self.SVG + "text"):
            if not t.get("class"):
                continue
            size = float(t.get("font-size") or chart.get("font-size"))
            x, y, text = float(t.get("x") or 0), float(t.get("y") or 0), t.text or ""
            width = 0.55 * size * len(text)
            anchor = t.get("text-anchor")
            x0 = x - width / 2 if anchor == "middle" else x - width if anchor == "end" else x
            out.append((x0, y - 0.7 * size, x0 + width, y, text, size, t.get("class")))
        return out

    def test_labels_are_legible_apart_and_on_the_drawing(self):
        # A crowded table: three records at one x, y, two more about them, in both views.
        table = self.write("crowd.csv", "record,kind,x,y,c,clear\n0,white,0.35,0.37,,3150\n"
                                        "3,colour,0.38,0.34,0.36,\n5,colour,0.38,0.34,0.36,\n6,colour,0.38,0.34,0.36,\n"
                                        "4,colour,0.39,0.36,0.33,\n7,colour,0.40,0.33,0.30,\n")
        log = self.write("log.csv", "time_s,G,R,B,C,x,y,action,record,verdict\n"
                                    "1.000,900,1400,500,1128,0.38,0.34,identify,3,Find OK\n")
        for args in ([], ["--zoom"]):
            chart = self.plot("--log", log, *args, table=table)
            width, height = map(float, chart.get("viewBox").split()[2:])
            texts = [t for t in self.texts(chart) if t[4]]
            # Phone width: at 390 px across, no text is below 11 px.
            for t in texts:
                self.assertGreaterEqual(t[5] * 390 / width, 10.99, t)
                self.assertTrue(t[0] >= 0 and t[2] <= width and t[1] >= 0 and t[3] <= height, (args, t))
            # Records at one x, y share a label; no two labels of the drawing overlap.
            labels = [t for t in texts if t[6] in ("label", "cct-label", "white-label", "locus-label")]
            self.assertIn("3, 5, 6", [t[4] for t in labels])
            for i, a in enumerate(labels):
                for b in labels[i + 1:]:
                    apart = a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1]
                    self.assertTrue(apart, (args, a, b))
            # Labels inside the plot area stay inside it (no stray text at its edges).
            for t in labels:
                self.assertTrue(66 <= t[0] and t[2] <= 66 + 396 and 12 <= t[1] and t[3] <= 12 + 450, (args, t))

    def test_the_zoom_shows_the_records_region(self):
        full, zoomed = self.plot(), self.plot("--zoom")

        def width(chart):
            return float([r for r in self.rects(chart, "window") if r.get("data-record") == "3"][0].get("width"))
        self.assertAlmostEqual(width(full), 0.05 * self.SCALE, delta=0.06)
        self.assertGreater(width(zoomed), 2 * width(full))


class Log(Base):
    """colorimeter-sim --log: the rows of the showcase, appended, flushed per row."""

    def showcase(self):
        with open(os.path.join(SOURCE, "sim/scenarios/showcase.scn")) as f:
            return f.read()

    def run_sim(self, script_text, log):
        path = self.write("run.scn", script_text)
        return subprocess.run([SIM, "--script", path, "--log", log], capture_output=True, text=True, timeout=600)

    def test_the_showcase_rows(self):
        log = os.path.join(self.dir, "log.csv")
        self.assertEqual(self.run_sim(self.showcase(), log).returncode, 0)
        with open(log) as f:
            rows = list(csv.reader(f))
        self.assertEqual(",".join(rows[0]), "time_s,G,R,B,C,X,Y,Z,x_raw,y_raw,x,y,c,white_C,L,a,b,action,record,"
                                            "verdict,nearest,dE00_nearest,sample,CCT_K,Duv")
        # X, Y, Z as the firmware computes them from the averages 1224, 1030, 870; x and y before
        # and after the rounding; no c, CIELAB or nearest record before a white is stored, nor
        # after the erase; the white's colour temperature. Empty cells, never nan.
        white = ["1224", "1030", "870", "3150", "917.088", "960.763", "730.981", "0.351532", "0.368273", "0.35", "0.37"]
        red = ["900", "1400", "500", "1500", "716.163", "600.054", "20.489", "0.535767", "0.448905", "0.54", "0.45"]
        red_lab = ["0.4762", "3150", "74.58", "31.46", "100.58"]
        self.assertEqual([r[1:] for r in rows[1:]], [
            white + ["", "", "", "", "", "measure", "", "measured", "", "", "white", "4832", "0.0057"],
            white + ["1.0000", "3150", "100.00", "1.51", "-0.36", "store",
                     "0", "stored", "0", "2.18", "white", "4832", "0.0057"],
            red + red_lab + ["measure", "", "measured", "0", "35.27", "", "2141", "0.0104"],
            red + red_lab + ["store", "1", "stored", "1", "1.49", "", "2141", "0.0104"],
            red + red_lab + ["identify", "1", "Find OK", "1", "1.49", "", "2141", "0.0104"],
            red + ["", "", "", "", "", "identify", "", "NO White", "", "", "", "2141", "0.0104"]])
        with open(log) as f:
            self.assertNotIn("nan", f.read())
        times = [float(r[0]) for r in rows[1:]]
        self.assertEqual(times, sorted(times))
        # A second run appends its rows under the one header; a file that is no log is refused.
        self.assertEqual(self.run_sim(
            "until \"REG_CTL= 000019\" 10s\nfault sensor never-valid\npress 5\nwait 2s\n", log).returncode, 0)
        with open(log) as f:
            rows = list(csv.reader(f))
        self.assertEqual((len(rows), rows[-1][1:]), (8, [""] * 16 + ["measure", "", "NO Sensor data"] + [""] * 5))
        other = self.write("other.csv", "a,b\n")
        run = self.run_sim("wait 1ms\n", other)
        self.assertEqual(run.returncode, 2)
        self.assertIn("is not a measurement log", run.stderr)

    def test_refusals_and_bus_errors_are_rows(self):
        # A store refused for want of a white keeps the measurement it refused; a press that ends
        # on the bus-error screen is a row without values.
        log = os.path.join(self.dir, "log.csv")
        script = ('until "REG_CTL= 000019" 10s\nsample blue-sky\npress 5\nuntil "Averaging of Block:" 10s\n'
                  'press 2\nuntil "Num Color = 0001" 5s\npress 0\nuntil "NO White" 10s\n'
                  'fault eeprom absent\npress 1\nuntil "Error I2C Bus" 10s\n')
        self.assertEqual(self.run_sim(script, log).returncode, 0)
        with open(log) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["action"], r["record"], r["verdict"], r["G"], r["x"], r["sample"]) for r in rows], [
            ("measure", "", "measured", "1102", "0.25", "blue-sky"),
            ("store", "1", "NO White", "1102", "0.25", "blue-sky"),
            ("identify", "", "Error I2C Bus", "", "", "")])

    def test_a_run_that_dies_keeps_every_row(self):
        log = os.path.join(self.dir, "log.csv")
        text = self.showcase()
        path = self.write("run.scn", text[: text.index("\npress 4") + 1] + "wait 3600s\n")
        sim = subprocess.Popen([SIM, "--script", path, "--log", log], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.path.exists(log):
                    with open(log) as f:
                        if f.read().count("\n") == 6:  # the header and five rows, the last the identification
                            break
                time.sleep(0.02)
        finally:
            sim.kill()
            sim.wait()
        with open(log) as f:
            text = f.read()
        self.assertIn(",identify,1,Find OK,", text.splitlines()[-1])
        self.assertTrue(text.endswith("\n"), text)


if __name__ == "__main__":
    RECORDS, SIM, SOURCE = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
