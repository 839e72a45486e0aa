// colorimeter-records check's words on crafted memories: the records named as found first are
// the ones the identification reports there (never a record that is never found, the white when
// it is), a shadowed record's covering set is minimal, a shared single hundredth is an overlap,
// no expected counts without a white, and ranges read "a to b" also when negative.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/records/check.hpp"
#include "sim/records/log_file.hpp"
#include "sim/records/table.hpp"

namespace records {
namespace {

struct Stored {
  int record;
  std::int32_t x, y, c;  // hundredths; the white's c is its clear count
};

Image memory(const std::vector<Stored>& stored, bool white = true) {
  Image image = erased_image();
  std::vector<Row> rows;
  if (white) rows.push_back({0, Kind::white, 31, 33, {}, 3150, {}, 0});
  for (const Stored& s : stored) rows.push_back({s.record, Kind::colour, s.x, s.y, s.c, {}, {}, 0});
  apply_rows(image, rows);
  return image;
}

struct WordingCase {
  const char* what;
  Image image;
  std::vector<std::string> present, absent;
};

TEST(CheckWording, CraftedMemories) {
  const std::vector<WordingCase> cases = {
      {"a copy of record 3 is shadowed by record 3 alone, though record 4 overlaps it too",
       memory({{3, 45, 41, 40}, {4, 47, 43, 40}, {5, 45, 41, 40}}),
       {"shadowed: record 5 is never found: record 3 is found first wherever it accepts\n"},
       {"records 3 and 4 are found"}},
      {"a never-found record is not said to be found first where later records overlap",
       memory({{3, 45, 41, 40}, {5, 45, 41, 40}, {6, 46, 42, 40}, {7, 47, 43, 40}}),
       {"overlap: records 6 and 7 both accept x 0.45 to 0.48, y 0.41 to 0.44, clear 1146 to 1400: record 6 "
        "wins there, except where record 3 is found first",
        "shadowed: record 5 is never found"},
       {"records 3 and 5 are found first", "record 5 is found first"}},
      {"the white is found first in part of what two bright colours share",
       memory({{1, 33, 35, 100}, {2, 34, 36, 100}}),
       {"overlap: records 1 and 2 both accept x 0.32 to 0.35, y 0.34 to 0.37, clear 2864 to 3500: record 1 "
        "wins "
        "there, except where record 0 is found first"},
       {}},
      {"two windows sharing a single hundredth of x overlap",
       memory({{1, 30, 40, 40}, {2, 34, 40, 40}}),
       {"overlap: records 1 and 2 both accept x 0.32, y 0.38 to 0.42, clear 1146 to 1400: record 1 wins "
        "there"},
       {"clean:"}},
      {"what earlier records take entirely",
       memory({{3, 45, 41, 40}, {5, 47, 43, 44}, {7, 45, 41, 40}}),
       {"overlap: records 5 and 7 both accept x 0.45 to 0.47, y 0.41 to 0.43, clear 1260 to 1400: record 3 "
        "is "
        "found first everywhere: neither is found there"},
       {}},
      {"negative coordinates",
       memory({{4, -245, -82, 40}}),
       {"record  4 colour  x -2.47 to -2.43  y -0.84 to -0.80  clear 1146 to 1400 (expects 1260.0)\n"},
       {"--"}},
      {"no white: no expected counts from the erased bytes",
       memory({{3, 45, 41, 40}, {7, 45, 41, 40}}, false),
       {"white: none",
        "record  3 colour  x 0.43 to 0.47  y 0.39 to 0.43  (no white: no clear counts expected)\n",
        "no white: the image holds colours but no white in record 0"},
       {"expects", "clear 1", "overlap:", "shadowed:"}},
  };
  for (const WordingCase& c : cases) {
    const std::string text = check_text(check(c.image));
    for (const std::string& want : c.present)
      EXPECT_NE(text.find(want), std::string::npos) << c.what << "\n" << text;
    for (const std::string& not_want : c.absent)
      EXPECT_EQ(text.find(not_want), std::string::npos) << c.what << ": '" << not_want << "'\n" << text;
  }
}

// The colour figures beside the windows: the white is L* 100 with its colour temperature, a
// colour's window reaches several CIEDE2000 units at its x, y edge and about 2 at its clear
// limits, and cells where the first match is not the nearest are listed.
TEST(CheckColour, WindowsInCielabAndTheNearestRecord) {
  const Findings f = check(memory({{3, 38, 34, 36}, {4, 39, 36, 33}}));
  ASSERT_TRUE(f.white_cct);
  EXPECT_NEAR(f.white_cct->kelvin, 6650, 50);  // x 0.31, y 0.33
  const Region* white = f.region(0);
  ASSERT_TRUE(white && white->lab);
  EXPECT_NEAR(white->lab->L, 100, 1e-9);
  const Region* three = f.region(3);
  ASSERT_TRUE(three && three->lab);
  EXPECT_GT(three->de_edge_min, 1);
  EXPECT_GT(three->de_edge_max, three->de_edge_min);
  // The half hundredth that rounds to the stored values costs less than the window's edge.
  EXPECT_GT(three->de_rounding, 0.2);
  EXPECT_LT(three->de_rounding, three->de_edge_min);
  EXPECT_NEAR(three->de_clear_lo, 2.3, 0.3);
  EXPECT_NEAR(three->de_clear_hi, 2.3, 0.3);
  ASSERT_EQ(f.overlaps.size(), 1u);
  const Overlap& o = f.overlaps[0];
  ASSERT_TRUE(o.de);
  EXPECT_EQ(o.cells, 12u);
  ASSERT_FALSE(o.nearer.empty());
  for (const NearerCell& c : o.nearer) {
    EXPECT_EQ(c.found, 3);
    EXPECT_EQ(c.nearest, 4);
    EXPECT_LT(c.de_nearest, c.de_found);
  }
  // Record 4's own x, y is found as record 3, though it is record 4's colour.
  EXPECT_TRUE(std::any_of(o.nearer.begin(), o.nearer.end(),
                          [](const NearerCell& c) { return c.x == 39 && c.y == 36; }));
  EXPECT_NE(check_text(f).find("nearer: records 3 and 4 share 12 x, y cells; at clear "), std::string::npos);
}

}  // namespace
}  // namespace records

namespace records {
namespace {

// The log's rows read back as written, every column, and the first logs' ten columns still read.
TEST(LogFile, RowsReadBackAsWritten) {
  Mark full;
  full.time_s = 12.5;
  full.green = 1224, full.red = 1030, full.blue = 870, full.clear = 3150;
  full.X = 917.088, full.Y = 960.763, full.Z = 730.981, full.x_raw = 0.351532, full.y_raw = 0.368273;
  full.x = 35, full.y = 37, full.c = 1.0, full.white_clear = 3150, full.L = 100, full.a = 1.51,
  full.b = -0.36;
  full.action = "store", full.record = 0, full.verdict = "stored", full.nearest = 0, full.de_nearest = 2.18;
  full.sample = "white", full.cct = 4832, full.duv = 0.0057;
  Mark failed;
  failed.time_s = 3, failed.action = "measure", failed.verdict = "NO Sensor data";
  const std::string text = std::string(kLogHeader) + "\n" + log_row(full) + "\n" + log_row(failed) + "\n";
  EXPECT_EQ(text.find("nan"), std::string::npos);
  const std::vector<Mark> rows = read_log(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(log_row(rows[0]), log_row(full));
  EXPECT_EQ(rows[0].nearest, 0);
  EXPECT_EQ(rows[0].sample, "white");
  EXPECT_EQ(log_row(rows[1]), log_row(failed));
  EXPECT_FALSE(rows[1].X || rows[1].x || rows[1].L || rows[1].nearest);

  const auto first =
      read_log(std::string(kFirstLogHeader) + "\n1.000,900,1400,500,1300,0.46,0.42,identify,3,Find OK\n" +
               "2.000,0,0,0,0,nan,nan,measure,,measured\n");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].x, 46);
  EXPECT_EQ(first[0].record, 3);
  EXPECT_FALSE(first[0].X || first[1].x);
  EXPECT_THROW((void)read_log(std::string(kLogHeader) + "\n1.0,1,2\n"), TableError);
  EXPECT_THROW((void)read_log("time_s,x\n1,2\n"), TableError);
}

}  // namespace
}  // namespace records
