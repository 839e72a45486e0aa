// The reference records in the EEPROM: store, read-back, erase, and records another
// instrument wrote.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

#include "app/app.hpp"
#include "drivers/i2c.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Record = std::array<std::uint8_t, 8>;

class Memory : public Instrument {
 protected:
  void SetUp() override { boot(); }

  // The last measurement as the store will take it.
  static void measured(float mx, float my, std::uint32_t mc) {
    x = mx;
    y = my;
    C = mc;
  }
  void store() {
    press(0);
    run_ms(400);
  }
  void browse_to(int record) {
    while (num_Color != record) press(2);
    run_ms(50);
  }
  [[nodiscard]] Record record(int n) const {
    Record r{};
    for (std::size_t i = 0; i < 8; ++i) r[i] = board.eeprom.contents()[8 * static_cast<std::size_t>(n) + i];
    return r;
  }
  static std::vector<std::uint8_t> written() { return {std::begin(Buf_WR), std::begin(Buf_WR) + 10}; }
  void put(int n, const Record& r) {
    for (std::size_t i = 0; i < 8; ++i) board.eeprom.poke(8 * static_cast<std::size_t>(n) + i, r[i]);
  }
};

TEST_F(Memory, WhiteReferenceExample) {
  measured(0.31f, 0.33f, 3150);
  store();  // before any browse: record 0, the white reference
  EXPECT_EQ(written(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E}));
  EXPECT_EQ(record(0), (Record{0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E}));
  const auto s = screen();
  EXPECT_EQ(s.line(7), "x=0.31 y=0.33");
  EXPECT_EQ(s.line(8), "C=03150");
  EXPECT_EQ(s.line(9), "Num Color = 0000");
  EXPECT_EQ(s.cell(7, 0).colour, 0xF800);       // red after a store
  EXPECT_EQ(s.line(0), "Init Quorvanel Mod:");  // the rest of the screen stays
}

TEST_F(Memory, ColourExampleIntoRecord3) {
  measured(0.31f, 0.33f, 3150);
  store();
  browse_to(3);
  EXPECT_EQ(screen().cell(9, 0).colour, 0x0000);  // black after a browse
  measured(0.45f, 0.41f, 1260);
  store();
  EXPECT_EQ(written(),
            (std::vector<std::uint8_t>{0x00, 0x18, 0x41, 0x30, 0x00, 0x2D, 0x00, 0x29, 0x00, 0x28}));
  EXPECT_FLOAT_EQ(c, 0.40f);
  const auto s = screen();
  EXPECT_EQ(s.line(7), "x=0.45 y=0.41");
  EXPECT_EQ(s.line(8), "c =0.40");
  EXPECT_EQ(s.line(9), "Num Color = 0003");
}

struct StoreCase {
  float x, y;
  std::uint32_t C;
  Record bytes;
  const char* line7;
  const char* line8;
};
void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << c.line7 << " / " << c.line8;
}

class Stores : public Memory, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(Stores, IntoRecord1WithWhiteCount3150) {
  const StoreCase& p = GetParam();
  measured(0.31f, 0.33f, p.C == 1000 || p.C == 2000 ? 3000 : 3150);
  store();
  browse_to(1);
  measured(p.x, p.y, p.C);
  store();
  EXPECT_EQ(record(1), p.bytes);
  EXPECT_EQ(screen().line(7), p.line7);
  EXPECT_EQ(screen().line(8), p.line8);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Stores,
    ::testing::Values(
        StoreCase{
            0.53f, 0.59f, 3150, {0x41, 0x30, 0x00, 0x35, 0x00, 0x3B, 0x00, 0x64}, "x=0.53 y=0.59", "c =1.00"},
        StoreCase{
            0.31f, 0.33f, 3465, {0x41, 0x30, 0x00, 0x1F, 0x00, 0x21, 0x00, 0x6E}, "x=0.31 y=0.33", "c =1.10"},
        StoreCase{
            0.31f, 0.33f, 1000, {0x41, 0x30, 0x00, 0x1F, 0x00, 0x21, 0x00, 0x21}, "x=0.31 y=0.33", "c =0.33"},
        StoreCase{
            0.31f, 0.33f, 2000, {0x41, 0x30, 0x00, 0x1F, 0x00, 0x21, 0x00, 0x43}, "x=0.31 y=0.33", "c =0.67"},
        StoreCase{-2.45f,
                  -0.82f,
                  3150,
                  {0x41, 0x30, 0xFF, 0x0B, 0xFF, 0xAE, 0x00, 0x64},
                  "x=652.9y=654.54",
                  "c =1.00"}));

TEST_F(Memory, ColourWithoutWhiteShowsNoWhiteAndWritesNothing) {
  browse_to(2);
  const auto before = board.eeprom.contents();
  measured(0.45f, 0.41f, 1260);
  store();
  const auto s = screen();
  EXPECT_EQ(s.line(3), "NO White");
  EXPECT_EQ(s.cell(3, 0).colour, 0xF800);
  for (int l : {0, 1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(s.line(l), "") << l;
  EXPECT_EQ(board.eeprom.contents(), before);
}

TEST_F(Memory, EraseThenEveryRecordIsEmpty) {
  measured(0.31f, 0.33f, 3150);
  store();
  press(4, ms(2200));
  until("Clear I2C Memory", ms(500));
  EXPECT_EQ(screen().cell(0, 0).colour, 0xF800);
  until("Clear OK", ms(4000));
  EXPECT_EQ(board.eeprom.write_cycles(), 1u + 14u);
  for (std::size_t a = 0; a < 448; ++a) EXPECT_EQ(board.eeprom.contents()[a], 0x30) << a;
  EXPECT_EQ(board.eeprom.contents()[448], 0xFF);

  press(2);
  run_ms(100);
  EXPECT_EQ(screen().line(7), "x=---- y=----");
  EXPECT_EQ(screen().line(8), "c=-----");
  EXPECT_EQ(screen().line(9), "Num Color = 0001");
  store();
  EXPECT_EQ(screen().line(3), "NO White");
}

TEST_F(Memory, ReadBackLinesAreNotClearedFirst) {
  // A brightness of 12.34 fills line 8 up to column 7; an empty record's dashes cover 0 to 6.
  put(0, {0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E});
  put(1, {0x41, 0x30, 0x00, 0x1F, 0x00, 0x21, 0x04, 0xD2});
  browse_to(1);
  EXPECT_EQ(screen().line(8), "c =12.34");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(8), "c=-----4");
}

TEST_F(Memory, RecordsAnotherInstrumentWrote) {
  // An image file as another instrument left it, loaded into the EEPROM at power-up.
  std::vector<std::uint8_t> image(8192, 0xFF);
  const std::array<Record, 4> records = {{
      {0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E},  // white
      {0x00, 0x30, 0x00, 0x2D, 0x00, 0x29, 0x00, 0x28},  // no marker: empty
      {0x41, 0x30, 0x00, 0x2D, 0x00, 0x29, 0x00, 0x28},  // a colour
      {0x41, 0x99, 0xFF, 0xFF, 0x12, 0x34, 0xAB, 0xCD},  // marker, garbage kind and fields
  }};
  for (std::size_t n = 0; n < records.size(); ++n)
    std::copy(records[n].begin(), records[n].end(), image.begin() + 8 * n);
  const std::string path = ::testing::TempDir() + "other-instrument.eeprom";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 8192);
  board.eeprom.use_image(path);
  std::remove(path.c_str());
  browse_to(1);
  EXPECT_EQ(screen().line(7), "x=---- y=----");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=0.45 y=0.41");
  EXPECT_EQ(screen().line(8), "c =0.40");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=655.3y=46.60");  // "y=" covers the last digit of 655.35
  EXPECT_EQ(screen().line(8), "c =439.81");
  press(3);
  press(3);
  press(3);
  run_ms(50);
  EXPECT_EQ(screen().line(8), "C=0315081");  // the white count, over the end of "c =439.81"
}

TEST_F(Memory, FailedStoreLosesNothingElse) {
  measured(0.31f, 0.33f, 3150);
  store();
  const Record white = record(0);
  browse_to(3);
  board.eeprom.faults.nack_addr = true;  // the EEPROM stops answering
  measured(0.45f, 0.41f, 1260);
  press(0);
  until("Error I2C Bus", ms(2000));
  EXPECT_EQ(screen().line(1), "Error read");  // the read-back was the last transfer
  EXPECT_EQ(record(0), white);
  EXPECT_EQ(record(3), (Record{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Memory, WriteCutShortKeepsItsAcknowledgedBytesOnly) {
  measured(0.31f, 0.33f, 3150);
  store();
  browse_to(1);
  measured(0.45f, 0.41f, 1260);
  store();
  const Record colour = record(1);
  browse_to(2);
  board.eeprom.faults.nack_data = 5;  // record bytes 0 and 1 go in, byte 2 is refused
  store();
  board.eeprom.faults = {};
  EXPECT_EQ(record(2), (Record{0x41, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(record(1), colour);
  EXPECT_EQ(record(0)[1], 0x45);
  // The read-back that followed succeeded, so the loop does not report the failure.
  EXPECT_FALSE(screen().contains("Error"));
}

TEST_F(Memory, EraseUnderAFaultLosesNoRecord) {
  measured(0.31f, 0.33f, 3150);
  store();
  const Record white = record(0);
  board.eeprom.faults.nack_data = 3;  // every page write is refused at its first data byte
  press(4, ms(2200));
  until("Error I2C Bus", ms(8000));
  EXPECT_EQ(screen().line(1), "Error write");
  EXPECT_EQ(record(0), white);
}

TEST_F(Memory, DarkMeasurementAndZeroWhiteStoreDefinedValues) {
  measured(0.31f, 0.33f, 0);  // a white reference with a clear count of 0
  store();
  browse_to(1);
  measured(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1260);
  store();  // c = 1260 / 0 is not finite either
  EXPECT_EQ(record(1), (Record{0x41, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(screen().line(7), "x=0.00 y=0.00");
  EXPECT_EQ(to_hundredths(-1e30f), 0x0000);  // clamped to the 32-bit range, low 16 bits
  EXPECT_EQ(to_hundredths(1e30f), 0xFFFF);
}

// The field as double-precision arithmetic gives it: lround of v x 100 clamped to 32 bits.
std::uint16_t hundredths_in_double(float v) {
  const double h = static_cast<double>(v) * 100.0;
  if (!std::isfinite(h)) return 0;
  const double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(std::lround(h < lo ? lo : (h > hi ? hi : h))) &
                                    0xFFFF);
}

TEST(Hundredths, SameFieldAsDoublePrecisionOverTheFloats) {
  std::vector<float> values;
  for (std::uint64_t b = 0; b <= 0xFFFF'FFFF; b += 4093)
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  for (int k = -70'000; k <= 70'000; ++k) {  // the halves between hundredths and their neighbours
    const float half = (static_cast<float>(k) + 0.5f) / 100.0f;
    for (float v : {half, std::nextafter(half, -1e9f), std::nextafter(half, 1e9f)}) values.push_back(v);
  }
  for (float v :
       {21'474'836.0f, 21'474'837.0f, -21'474'836.0f, -21'474'837.0f, -21'474'838.0f, 0.005f, -0.005f,
        std::numeric_limits<float>::denorm_min(), -0.0f, std::numeric_limits<float>::max()})
    values.push_back(v);
  int wrong = 0;
  for (float v : values)
    if (to_hundredths(v) != hundredths_in_double(v) && ++wrong <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": " << to_hundredths(v) << ", in double "
                    << hundredths_in_double(v);
  EXPECT_EQ(wrong, 0);
}

TEST_F(Memory, BrowseUnderABusErrorShowsTheErrorScreen) {
  board.i2c0.faults.error_at_byte = 2;
  press(2);
  until("Error I2C Bus", ms(1000));
  EXPECT_EQ(screen().line(1), "Error read");
}

}  // namespace
}  // namespace test
