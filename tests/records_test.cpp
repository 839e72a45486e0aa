// colorimeter-records' tables: decoding records, the CSV and JSON formats both ways, the checks
// of each row, and images on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "record_fixture.hpp"
#include "sim/records/table.hpp"

namespace records {
namespace {

namespace fs = std::filesystem;

using test::kColour;  // x 0.45, y 0.41, c 0.40
using test::kWhite;   // x 0.31, y 0.33, C 3150
// These copies give the fixture's records the table code's own byte type, so the tests below can
// pass them to decode and compare them with its results. They differ in their bytes alone: both
// decode as empty.
constexpr Bytes kCleared = test::kErasedRecord;
constexpr Bytes kBlank = test::kBlankRecord;

// One record's bytes with the row that decode must make of them. The record number is part of the
// input because the same bytes can mean different things in different places: kWhite is the white
// in record 0 and foreign in record 5.
struct DecodeCase {
  const char* what;
  int record;
  Bytes bytes;
  Kind kind;
  // x, y and c count hundredths, so 31 stands for 0.31, while clear is the plain count. An unset
  // value means that the row must have none, which is not the same as a 0.
  std::optional<std::int32_t> x, y, c, clear;
};

// Fields are two bytes, high byte first. x and y are signed, so 0xFF 0xFB is -5 and 0x80 0x00 is
// -32768; c and the white's count are unsigned, so 0xFF 0xFF is 65535 in either.
TEST(RecordDecode, KindsAndValues) {
  const std::vector<DecodeCase> cases = {
      {"the white", 0, kWhite, Kind::white, 31, 33, {}, 3150},
      {"a colour", 3, kColour, Kind::colour, 45, 41, 40, {}},
      {"x and y are signed",
       7,
       {0x41, 0x30, 0xFF, 0xFB, 0x80, 0x00, 0xFF, 0xFF},
       Kind::colour,
       -5,
       -32768,
       65535,
       {}},
      {"the white's count is unsigned",
       0,
       {0x41, 0x45, 0x7F, 0xFF, 0, 0, 0xFF, 0xFF},
       Kind::white,
       32767,
       0,
       {},
       65535},
      {"cleared", 0, kCleared, Kind::empty, {}, {}, {}, {}},
      {"a new part", 12, kBlank, Kind::empty, {}, {}, {}, {}},
      {"unmarked, neither 0x30 nor 0xFF",
       12,
       {0x30, 0x30, 0x30, 0x30, 0xFF, 0xFF, 0xFF, 0xFF},
       Kind::foreign,
       {},
       {},
       {},
       {}},
      {"a white's kind outside record 0", 5, kWhite, Kind::foreign, {}, {}, {}, {}},
      {"a colour's kind in record 0", 0, kColour, Kind::foreign, {}, {}, {}, {}},
      {"another marker", 2, {0x42, 0x30, 0, 1, 0, 2, 0, 3}, Kind::foreign, {}, {}, {}, {}},
      {"marker without kind", 2, {0x41, 0x31, 0, 1, 0, 2, 0, 3}, Kind::foreign, {}, {}, {}, {}},
  };
  for (const auto& t : cases) {
    const Row r = decode(t.record, t.bytes);
    EXPECT_EQ(r.kind, t.kind) << t.what;
    EXPECT_EQ(r.x, t.x) << t.what;
    EXPECT_EQ(r.y, t.y) << t.what;
    EXPECT_EQ(r.c, t.c) << t.what;
    EXPECT_EQ(r.clear, t.clear) << t.what;
    // The raw bytes must stay in the row whatever its kind. A cleared record and a new part's
    // record both give an empty row without values, and a foreign row has none either, so raw is
    // what tells such records apart.
    EXPECT_EQ(r.raw, t.bytes) << t.what;
    // The way back must be exact too, for empty and foreign rows as much as for those with values;
    // otherwise an export followed by an import would change records that nobody edited.
    EXPECT_EQ(encode(r), t.bytes) << t.what;
  }
}

// Every value a 16-bit field can hold comes back from its text in both formats, so that every
// record the firmware can write survives export and import.
TEST(RecordFields, EveryValueSurvivesItsText) {
  // One pass covers both field types: the signed range of x and y starts the loop and the unsigned
  // range of c ends it, with 0 to 32767 common to both.
  for (std::int32_t h = kChromaMin; h <= kRatioMax; ++h) {
    // The limits follow h so that it is always inside them: -5 is parsed within the chromaticity
    // range, 40000 within 0 to 65535, and 100, which fits either field, within the span from the
    // lowest chromaticity to the highest ratio.
    const std::int32_t lo = h <= kChromaMax ? kChromaMin : 0;
    const std::int32_t hi = h < 0 ? kChromaMax : kRatioMax;
    ASSERT_EQ(parse_hundredths(format_hundredths(h), lo, hi), h) << format_hundredths(h);
    // JSON numbers carry no trailing zeros: 40 becomes 0.4 here, where format_hundredths writes
    // two decimals. The parser therefore has to take one decimal as tenths, and the division by
    // 100.0 must not leave stray digits in the text.
    ASSERT_EQ(parse_hundredths(nlohmann::json(static_cast<double>(h) / 100.0).dump(), lo, hi), h) << h;
  }
  EXPECT_EQ(format_hundredths(-5), "-0.05");
  EXPECT_EQ(format_hundredths(-32768), "-327.68");
  EXPECT_EQ(format_hundredths(7), "0.07");
  EXPECT_EQ(format_hundredths(100), "1.00");
}

TEST(RecordFields, DecimalsAreStrict) {
  EXPECT_EQ(parse_hundredths("0.5", kChromaMin, kChromaMax), 50);
  EXPECT_EQ(parse_hundredths("3", kChromaMin, kChromaMax), 300);
  // A minus sign before zero is accepted and gives plain 0, since the field has no negative zero
  // to store.
  EXPECT_EQ(parse_hundredths("-0.00", kChromaMin, kChromaMax), 0);
  // A third decimal is refused rather than rounded, and exponents, signs other than a leading
  // minus, spaces and a bare point are refused as well. 327.68 and -327.69 are each one hundredth
  // outside the signed range.
  for (const char* bad : {"", "-", ".5", "5.", "0.333", "+1", "1e2", "0,5", " 1", "327.68", "-327.69",
                          "1234567", "0x10", "1.2.3", "--1"})
    EXPECT_EQ(parse_hundredths(bad, kChromaMin, kChromaMax), std::nullopt) << bad;
  EXPECT_EQ(parse_hundredths("655.35", 0, kRatioMax), 65535);
  // The text is well formed and would do for x or y; it fails here because the lower limit passed
  // in is 0.
  EXPECT_EQ(parse_hundredths("-0.01", 0, kRatioMax), std::nullopt);
}

TEST(RecordsCsv, CellsQuotesAndLineEnds) {
  // Quotes protect the spaces and commas inside a cell, and a doubled quote stands for one;
  // unquoted cells lose the spaces around them. The comma that ends the second line opens one
  // more, empty cell, and the last line counts although no line feed closes it.
  const auto lines = parse_csv("a,b\r\n\" q \"\" \",  plain  ,\n\n\"x,y\",\"\"\nlast");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].cells, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines[1].cells, (std::vector<std::string>{" q \" ", "plain", ""}));
  // A blank line is kept as a line with a single empty cell, not dropped at this stage.
  EXPECT_EQ(lines[2].cells, (std::vector<std::string>{""}));
  EXPECT_EQ(lines[3].cells, (std::vector<std::string>{"x,y", ""}));
  EXPECT_EQ(lines[4].cells, (std::vector<std::string>{"last"}));
  EXPECT_EQ(lines[4].line, 5);
}

TEST(RecordsCsv, SyntaxErrorsGiveTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n\"open\n", "a quoted cell does not end on its line"},
      {"a\n\"q\"x\n", "text after a quoted cell's closing quote"},
      {"a\nb\"c\n", "a quote inside an unquoted cell"},
      {"a\nb\rc\n", "a carriage return without a line feed"},
  };
  for (const auto& [text, message] : cases) {
    try {
      (void)parse_csv(text);
      ADD_FAILURE() << text;
    } catch (const TableError& e) {
      // This has to stop the test on failure, because the next two checks read element 0.
      ASSERT_EQ(e.problems().size(), 1u);
      EXPECT_EQ(e.problems()[0].line, 2) << text;
      EXPECT_EQ(e.problems()[0].message, message);
    }
  }
}

// An image with one record of each kind and the fields at their limits.
Image varied_image() {
  // Records not listed below keep the erased bytes. Record 2 has x at -327.68, y at 327.67 and c
  // at 655.35; record 3 has x at -0.01 with zeros after it. Record 17 is empty as on a new part.
  // Records 30 and 49 are foreign: a white's kind outside record 0, and a single byte that spoils
  // an otherwise erased record.
  Image image = erased_image();
  const std::vector<std::pair<int, Bytes>> records = {
      {0, kWhite},
      {1, kColour},
      {2, {0x41, 0x30, 0x80, 0x00, 0x7F, 0xFF, 0xFF, 0xFF}},
      {3, {0x41, 0x30, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {17, kBlank},
      {30, {0x41, 0x45, 1, 2, 3, 4, 5, 6}},
      {49, {0x00, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30}},
  };
  // Record n starts at byte n x 8, so record 49 fills bytes 392 to 399.
  for (const auto& [n, b] : records)
    std::copy(b.begin(), b.end(), image.begin() + std::ptrdiff_t{n} * kRecordSize);
  return image;
}

TEST(RecordsTable, ExportThenImportIntoAnErasedImageGivesTheSameRecords) {
  const Image image = varied_image();
  for (Format f : {Format::csv, Format::json}) {
    const std::string text = write_table(decode_image(image), f);
    EXPECT_EQ(guess_format(text), f);
    // The target is filled with 0x00, not erased, so a record that the import failed to write
    // cannot pass for an erased one.
    Image again(k24LCxxSize, 0x00);
    apply_rows(again, read_table(text, f));
    // The comparison ends after the 50 records, at byte 400. No row describes the bytes beyond, so
    // in the target they are still 0x00.
    EXPECT_TRUE(
        std::equal(image.begin(), image.begin() + std::ptrdiff_t{kRecords} * kRecordSize, again.begin()))
        << text;
  }
}

TEST(RecordsTable, ExportedTexts) {
  Image image = erased_image();
  std::copy(kWhite.begin(), kWhite.end(), image.begin());
  std::copy(kColour.begin(), kColour.end(), image.begin() + 8);
  std::copy(kBlank.begin(), kBlank.end(), image.begin() + 16);
  const auto rows = decode_image(image);
  const std::string csv = write_table(rows, Format::csv);
  // The text up to record 3's row is the header and the first three records. A value that a kind
  // does not have is an empty cell, and raw is filled even for an empty record, which here keeps
  // the FF bytes apart from erased ones.
  EXPECT_EQ(csv.substr(0, csv.find("3,empty")),
            "record,kind,x,y,c,clear,raw\n"
            "0,white,0.31,0.33,,3150,4145001F00210C4E\n"
            "1,colour,0.45,0.41,0.40,,4130002D00290028\n"
            "2,empty,,,,,FFFFFFFFFFFFFFFF\n");
  // The leading line feed ties the match to the start of a row, so the last record must have a
  // line of its own.
  EXPECT_NE(csv.find("\n49,empty,,,,,3030303030303030\n"), std::string::npos);
  const auto json = nlohmann::json::parse(write_table(rows, Format::json));
  ASSERT_EQ(json.size(), 50u);
  // Both sides are parsed before they are compared, so spacing and field order do not matter. A
  // value the kind lacks must be present as null, not left out.
  EXPECT_EQ(json[0],
            nlohmann::json::parse(R"({"record":0,"kind":"white","x":0.31,"y":0.33,"c":null,"clear":3150,
                                               "raw":"4145001F00210C4E"})"));
  EXPECT_EQ(json[1]["c"], 0.4);
}

TEST(RecordsTable, HandWrittenRowsAndLeftOutRecords) {
  // The varied image gives the records that the table leaves out contents of their own, so an
  // unwanted write to one of them would show.
  Image image = varied_image();
  const Image before = image;
  // The table has a byte-order mark, a header in another order with a space in it, a blank line
  // among its rows, no raw column, and record 5 ahead of record 2.
  apply_rows(image, read_table("\xEF\xBB\xBFkind , record,x,y,clear,c\n"
                               "white,0,0.31,0.33,3150,\n"
                               "\n"
                               "colour,5,-0.5,1,,2\n"
                               "empty,2,,,,\n",
                               Format::csv));
  EXPECT_TRUE(std::equal(kWhite.begin(), kWhite.end(), image.begin()));
  // x -0.5 is -50 hundredths, 0xFFCE in two's complement; y 1 is 100, 0x0064; c 2 is 200, 0x00C8.
  // Record 5 starts at byte 40.
  const Bytes five = {0x41, 0x30, 0xFF, 0xCE, 0x00, 0x64, 0x00, 0xC8};
  EXPECT_TRUE(std::equal(five.begin(), five.end(), image.begin() + 40));
  // An empty row without raw writes the erased bytes, here over the limit values that record 2
  // held.
  EXPECT_TRUE(std::equal(kCleared.begin(), kCleared.end(), image.begin() + 16));
  for (int n : {1, 3, 17, 30, 49})  // left out: as they were
    EXPECT_TRUE(std::equal(before.begin() + std::ptrdiff_t{n} * 8, before.begin() + std::ptrdiff_t{n} * 8 + 8,
                           image.begin() + std::ptrdiff_t{n} * 8))
        << n;
  // The part of the image after the records belongs to no row and must come through an import
  // unchanged.
  EXPECT_TRUE(std::equal(before.begin() + std::ptrdiff_t{kRecords} * kRecordSize, before.end(),
                         image.begin() + std::ptrdiff_t{kRecords} * kRecordSize));

  // A byte-order mark before a JSON table, as before a CSV one.
  const std::string json =
      "\xEF\xBB\xBF"
      R"([{"record": 9, "kind": "empty", "raw": "ffffffffffffffff"},
                             {"record": 1, "kind": "colour", "x": 0.45, "y": 0.41, "c": 0.4, "clear": null}])";
  // The guess has to look past the byte-order mark. A wrong format would make the import below
  // throw, so the test stops here instead.
  ASSERT_EQ(guess_format(json), Format::json);
  apply_rows(image, read_table(json, Format::json));
  // With raw given, the empty record keeps its FF bytes instead of becoming 0x30, and lower-case
  // digits are accepted. Record 9 starts at byte 72.
  EXPECT_TRUE(std::equal(kBlank.begin(), kBlank.end(), image.begin() + 72));
  EXPECT_TRUE(std::equal(kColour.begin(), kColour.end(), image.begin() + 8));
}

TEST(RecordsTable, ErasedImageIsWhatTheEraseLeavesOnANewPart) {
  const Image image = erased_image();
  ASSERT_EQ(image.size(), 8192u);
  // The 448 bytes are the erase's 14 pages of 32. They reach 48 bytes past the last record, which
  // ends at 400.
  EXPECT_EQ(std::count(image.begin(), image.begin() + 448, 0x30), 448);
  EXPECT_EQ(std::count(image.begin() + 448, image.end(), 0xFF), 8192 - 448);
}

// A table that must be refused, with the line, counted from 1, and the full message of its first
// problem.
struct BadTable {
  std::string text;
  int line;
  std::string message;
};

void expect_refused(const std::vector<BadTable>& cases, Format f) {
  for (const auto& t : cases) {
    try {
      (void)read_table(t.text, f);
      ADD_FAILURE() << "accepted: " << t.text;
    } catch (const TableError& e) {
      // One row can have several problems, so the helper compares the first and asks nothing about
      // the rest, but there must be one to compare.
      ASSERT_FALSE(e.problems().empty());
      EXPECT_EQ(e.problems()[0].line, t.line) << t.text;
      EXPECT_EQ(e.problems()[0].message, t.message) << t.text;
    }
  }
}

// A CSV table of `n` empty rows, records 0, 1, ... (from 50 on, 0 again).
std::string many_rows(int n) {
  std::string t = "record,kind\n";
  // The remainder keeps each record number valid when n is above 50, so such a table is refused
  // for its number of rows and not for a number out of range.
  for (int i = 0; i < n; ++i) t += std::to_string(i % kRecords) + ",empty\n";
  return t;
}

TEST(RecordsTable, BadCsvRowsGiveTheirLine) {
  const std::string h = "record,kind,x,y,c,clear,raw\n0,white,0.31,0.33,,3150,\n";
  expect_refused(
      {
          {"", 1, "the table is empty; its first line names the columns: record,kind,x,y,c,clear,raw"},
          {"record,kind,colour\n", 1, "unknown column 'colour'; the columns are record,kind,x,y,c,clear,raw"},
          {"record,kind,x,x\n", 1, "column 'x' appears twice"},
          {"record,x,y\n", 1, "the header has no column kind"},
          {h + "1,colour,0.45,0.41,0.40\n", 3, "5 cells; the header names 7 columns"},
          {h + "50,colour,0.45,0.41,0.40,,\n", 3, "record '50' is not a record number 0-49"},
          {h + "-1,colour,0.45,0.41,0.40,,\n", 3, "record '-1' is not a record number 0-49"},
          {h + ",colour,0.45,0.41,0.40,,\n", 3, "record is missing"},
          {h + "1,color,0.45,0.41,0.40,,\n", 3, "kind 'color' is not white, colour, empty or foreign"},
          {h + "1,colour,327.68,0.41,0.40,,\n", 3,
           "x '327.68' is not a chromaticity -327.68 to 327.67 with at most two decimals"},
          {h + "1,colour,0.45,0.415,0.40,,\n", 3,
           "y '0.415' is not a chromaticity -327.68 to 327.67 with at most two decimals"},
          {h + "1,colour,0.45,0.41,-0.40,,\n", 3,
           "c '-0.40' is not a relative clear count 0.00-655.35 with at most two decimals"},
          {"record,kind,x,y,clear\n0,white,0.3,0.3,65536\n", 2, "clear '65536' is not a clear count 0-65535"},
          {h + "1,white,0.45,0.41,,3150,\n", 3, "the white is record 0; records 1-49 hold colours"},
          {"record,kind,x,y,c\n0,colour,0.45,0.41,0.4\n", 2, "record 0 holds the white, not a colour"},
          {h + "1,colour,0.45,0.41,,,\n", 3, "a colour record needs c"},
          {h + "1,colour,0.45,0.41,0.40,3150,\n", 3, "clear has no place in a colour record"},
          {"record,kind,x,y,c,clear\n0,white,0.31,0.33,0.5,3150\n", 2, "c has no place in a white record"},
          {"record,kind,x,y,clear\n0,white,,0.33,3150\n", 2, "a white record needs x"},
          {h + "4,empty,0.1,,,,\n", 3, "x has no place in an empty record"},
          {h + "4,foreign,,,,,\n", 3, "a foreign record needs raw, its eight bytes"},
          {h + "4,foreign,,,,,3030303030303030\n", 3,
           "raw 3030303030303030 reads as an empty record; give it that kind"},
          {h + "4,empty,,,,,30303030303030\n", 3, "raw '30303030303030' is not 16 hexadecimal digits"},
          {h + "4,empty,,,,,30303030FFFFFFFF\n", 3,
           "raw 30303030FFFFFFFF is not an empty record's bytes, which are all 30 or all FF"},
          {h + "1,colour,0.45,0.41,0.40,,4130002D00290029\n", 3,
           "raw 4130002D00290029 does not match the values, which give 4130002D00290028; correct it or leave "
           "raw "
           "out"},
          {h + "\n2,empty,,,,,\n0,empty,,,,,\n", 5, "record 0 is already on line 2"},
          // Bounds: a line, a quoted cell, the rows, the whole table.
          {h + std::string(1100, 'x') + "\n", 3, "the line holds 1100 characters; a line holds at most 1024"},
          {h + "1,colour," + std::string(200, '9') + ",0.41,0.40,,\n", 3,
           "x '" + std::string(80, '9') +
               "'... (200 characters) is not a chromaticity -327.68 to 327.67 with at most two decimals"},
          {h + "1,colour,0.4\x01,0.41,0.40,,\n", 3,
           "x '0.4?' is not a chromaticity -327.68 to 327.67 with at most two decimals"},
          {many_rows(kRecords + 1), kRecords + 2, "more than 50 rows; a table holds one row a record, 0-49"},
          {std::string(kMaxTableBytes + 1, '\n'), 1,
           "the table holds 1048577 bytes; a table holds at most 1048576 (one row a record)"},
      },
      Format::csv);
}

TEST(RecordsTable, BadJsonRowsGiveTheirLine) {
  const std::string w =
      "[\n {\"record\": 0, \"kind\": \"white\", \"x\": 0.31, \"y\": 0.33, \"clear\": 3150},\n";
  expect_refused(
      {
          {"{\"record\": 0}", 1, "the table is a JSON array of records"},
          {"[1]", 1, "each record is a JSON object"},
          {w + " {\"record\": 1, \"kind\": \"colour\", \"x\": [0.4]}\n]", 3,
           "a field's value is a number, a string or null"},
          {w + " {\"record\": 1,\n  \"kind\": \"colour\", \"colour\": 3}\n]", 4,
           "unknown field 'colour'; the fields are record, kind, x, y, c, clear, raw"},
          {w + " {\"record\": 1, \"record\": 2}\n]", 3, "field 'record' appears twice"},
          {w + " {\"record\": 1, \"kind\": \"colour\",\n  \"x\": \"0.45\", \"y\": 0.41, \"c\": 0.4}\n]", 4,
           "x must be a number"},
          {w + " {\"record\": 1, \"kind\": \"colour\", \"x\": 1e-1, \"y\": 0.41, \"c\": 0.4}\n]", 3,
           "x '1e-1' is not a chromaticity -327.68 to 327.67 with at most two decimals"},
          {w + " {\"record\": 1, \"kind\": \"colour\", \"x\": 0.45, \"y\": 0.41, \"c\": null}\n]", 3,
           "a colour record needs c"},
          {w + " {\"record\": true, \"kind\": \"empty\"}\n]", 3, "record must be a number"},
          {w + " {\"record\": 1, \"kind\": \"empty\"}\n {\"record\": 0, \"kind\": \"empty\"}\n]", 4,
           "not valid JSON: syntax error while parsing array - unexpected '{'; expected ']'"},
          {w + " {\"record\": 1, \"kind\": \"empty\"},\n {\"record\": 0, \"kind\": \"empty\"}\n]", 4,
           "record 0 is already on line 2"},
          {"[\"" + std::string(300, 'a'), 1,
           "not valid JSON: syntax error while parsing value - invalid string: missing closing quote; last "
           "read: '\"" +
               std::string(73, 'a') + "..."},
      },
      Format::json);
}

TEST(RecordsTable, EveryBadRowIsReported) {
  try {
    (void)read_table("record,kind,x,y\n0,white,,\n1,colour,0.1,0.1\n2,empty,,\n3,bogus,,\n", Format::csv);
    FAIL();
  } catch (const TableError& e) {
    std::vector<int> lines;
    for (const auto& p : e.problems()) lines.push_back(p.line);
    EXPECT_EQ(lines, (std::vector<int>{2, 2, 2, 3, 5}));
  }
}

class RecordImages : public ::testing::Test {
 protected:
  // The process number keeps test runs that go on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("records_test_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  // Each test must start from an empty directory: the count of its entries in the saving test
  // depends on it.
  void TearDown() override { fs::remove_all(dir); }
  void put(const fs::path& p, std::size_t size, char fill) const {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a test loads it. With size 0 an empty file is still created.
    std::ofstream(p) << std::string(size, fill);
  }
};

TEST_F(RecordImages, ImagesOfTheWrongSizeOrNoImagesAreRefused) {
  put(dir / "short", 8191, 'a');
  put(dir / "long", 8193, 'a');
  put(dir / "none", 0, 'a');
  // The sizes lie one byte to either side of 8192, plus none at all. /dev/zero never ends, so it
  // has to be refused by its type; reading it to learn its length would not finish.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "short", (dir / "short").string() + " holds 8191 bytes, not an EEPROM image of 8192 bytes"},
      {dir / "long", (dir / "long").string() + " holds 8193 bytes, not an EEPROM image of 8192 bytes"},
      {dir / "none", (dir / "none").string() + " holds 0 bytes, not an EEPROM image of 8192 bytes"},
      {dir / "missing", "cannot read " + (dir / "missing").string() + ": No such file or directory"},
      {dir, dir.string() + " is a directory"},
      {"/dev/zero", "/dev/zero is not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    try {
      (void)load_image(path.string());
      ADD_FAILURE() << path;
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST_F(RecordImages, SavingReplacesTheWholeFileAndKeepsItsPermissionsAndLinks) {
  put(dir / "image.bin", 8192, 'a');
  // The mode is set explicitly because that of a new file depends on the umask of whoever runs the
  // test.
  fs::permissions(dir / "image.bin", fs::perms(0640));
  // The link's target is relative, so it resolves against the directory of the link and not the
  // one the test runs in.
  fs::create_symlink("image.bin", dir / "link.bin");
  // The save goes through the link. Renaming a new file over this path would replace the link
  // itself and leave image.bin with its old bytes; the checks that follow rule out both.
  save_image((dir / "link.bin").string(), erased_image());
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(load_image((dir / "image.bin").string()), erased_image());
  EXPECT_EQ(fs::status(dir / "image.bin").permissions(), fs::perms(0640));
  // The two entries are image.bin and link.bin.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left

  // A missing directory is an error for the caller, and the save must not create any part of the
  // path on its way to failing.
  EXPECT_THROW(save_image((dir / "no" / "such" / "dir.bin").string(), erased_image()), ImageError);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
}  // namespace records
