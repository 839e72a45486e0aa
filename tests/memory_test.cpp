// The reference records in the EEPROM: store, read-back, erase, and records another
// instrument wrote.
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

class Memory : public Instrument {
 protected:
  void SetUp() override { boot(); }

  // The last measurement as the store will take it: a complete one.
  static void measured(float mx, float my, std::uint32_t mc) {
    x = mx;
    y = my;
    C = mc;
    Data_valid = 1;
  }
  // A store, to its end: its writes, each awaited by polling, then the read-back.
  void store() {
    press(0);
    run_ms(800);
  }
  void browse_to(int record) {
    while (num_Color != record) press(2);
    run_ms(50);
  }
  // The EEPROM writes since trace event `from`, one string each.
  [[nodiscard]] std::vector<std::string> writes(std::size_t from) const {
    std::vector<std::string> out;
    for (const std::string& t : transactions(board.i2c0.trace(), from))
      if (t.starts_with("S 50W") && t.find("Sr") == std::string::npos && !answered_poll(t) &&
          t != "S 50W NA P")
        out.push_back(t);
    return out;
  }
};

TEST_F(Memory, WhiteReferenceExample) {
  measured(0.31f, 0.33f, 3150);
  store();  // before any browse: record 0, the white reference
  EXPECT_EQ(record(0), kWhite);
  const auto s = screen();
  EXPECT_TRUE(shows(s, 7, {"x=0.31 y=0.33", "C=03150", "Num Color = 0000"}));
  EXPECT_EQ(s.cell(7, 0).colour, 0xF800);       // red after a store
  EXPECT_EQ(s.line(0), "Init Quorvanel Mod:");  // the rest of the screen stays
}

TEST_F(Memory, ColourExampleIntoRecord3) {
  measured(0.31f, 0.33f, 3150);
  store();
  browse_to(3);
  EXPECT_EQ(screen().cell(9, 0).colour, 0x0000);  // black after a browse
  measured(0.45f, 0.41f, 1260);
  const std::size_t m0 = board.i2c0.trace().size();
  store();
  // Record 3 was empty: bytes 1..7 under no marker, then, after their write cycle, the marker.
  EXPECT_EQ(writes(m0), (std::vector<std::string>{"S 50W A 00 A 19 A 30 A 00 A 2D A 00 A 29 A 00 A 28 A P",
                                                  "S 50W A 00 A 18 A 41 A P"}));
  EXPECT_EQ(record(3), kColour);
  EXPECT_FLOAT_EQ(c, 0.40f);
  const auto s = screen();
  EXPECT_TRUE(shows(s, 7, {"x=0.45 y=0.41", "c =0.40", "Num Color = 0003"}));
  // Over a record: its marker taken away first.
  const std::size_t m1 = board.i2c0.trace().size();
  measured(0.46f, 0.41f, 1260);
  store();
  EXPECT_EQ(writes(m1), (std::vector<std::string>{"S 50W A 00 A 18 A 30 A P",
                                                  "S 50W A 00 A 19 A 30 A 00 A 2E A 00 A 29 A 00 A 28 A P",
                                                  "S 50W A 00 A 18 A 41 A P"}));
  EXPECT_EQ(record(3), with(kColour, 2, {0x00, 0x2E}));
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
                  "x=-2.45y=-0.82",  // signed fields, as they were written
                  "c =1.00"},
        // Past a field's range: clamped, never wrapped. x -12.5 does not fit the read-back's
        // five cells and shows the marker.
        StoreCase{-12.5f,
                  400.0f,
                  3150 * 700,
                  {0x41, 0x30, 0xFB, 0x1E, 0x7F, 0xFF, 0xFF, 0xFF},
                  "x=*****y=327.67",
                  "c =655.35"}));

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
  // The white's two writes; record 0's marker, then the seven bytes of each record and of each
  // eight spare bytes.
  EXPECT_EQ(board.eeprom.write_cycles(), 2u + 1u + 56u);
  for (std::size_t a = 0; a < 448; ++a)  // markers never written stay 0xFF
    EXPECT_EQ(board.eeprom.contents()[a], a % 8 == 0 && a != 0 ? 0xFF : 0x30) << a;
  EXPECT_EQ(board.eeprom.contents()[448], 0xFF);

  press(2);
  run_ms(100);
  EXPECT_TRUE(shows(screen(), 7, {"x=---- y=----", "c=-----", "Num Color = 0001"}));
  store();
  EXPECT_EQ(screen().line(3), "NO White");
}

TEST_F(Memory, ReadBackFieldsLeaveNoTailOfEarlierText) {
  put(0, with(kWhite, 2, {0x00, 0x23, 0x00, 0x25}));         // white 0.35, 0.37, 3150
  put(1, {0x41, 0x30, 0xFF, 0x0B, 0x00, 0x21, 0x04, 0xD2});  // -2.45, 0.33, 12.34
  put(3, {0x41, 0x30, 0x00, 0x1F, 0x12, 0x34, 0xAB, 0xCD});  // 0.31, 46.60, 439.81
  browse_to(1);
  EXPECT_EQ(screen().line(7), "x=-2.45y=0.33");
  EXPECT_EQ(screen().line(8), "c =12.34");
  press(2);  // record 2: empty
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=---- y=----");
  EXPECT_EQ(screen().line(8), "c=-----");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(8), "c =439.81");
  press(3);
  press(3);
  press(3);  // back to record 0, after longer texts on both lines
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=0.35 y=0.37");
  EXPECT_EQ(screen().line(8), "C=03150");
}

TEST_F(Memory, RecordsAnotherInstrumentWrote) {
  // An image file as another instrument left it, loaded into the EEPROM at power-up.
  std::vector<std::uint8_t> image(8192, 0xFF);
  const std::array<Record, 4> records = {{
      kWhite,
      with(kColour, 0, {0x00}),  // no marker: empty
      kColour,
      {0x41, 0x99, 0xFF, 0xFF, 0x12, 0x34, 0xAB, 0xCD},  // marker, garbage kind and fields
  }};
  for (std::size_t n = 0; n < records.size(); ++n)
    std::copy(records[n].begin(), records[n].end(), image.data() + 8 * n);
  const std::string path = ::testing::TempDir() + "other-instrument.eeprom";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 8192);
  ASSERT_EQ(board.eeprom.use_image(path), "");
  std::remove(path.c_str());
  browse_to(1);
  EXPECT_EQ(screen().line(7), "x=---- y=----");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=0.45 y=0.41");
  EXPECT_EQ(screen().line(8), "c =0.40");
  press(2);
  run_ms(50);
  EXPECT_EQ(screen().line(7), "x=-0.01y=46.60");  // x 0xFFFF is signed: -1 hundredth
  EXPECT_EQ(screen().line(8), "c =439.81");
}

// A store writes only what a complete measurement and a usable white reference give.
struct RefusalCase {
  const char* name;
  int valid;             // Data_valid of the last measurement
  std::uint32_t C;       // its clear count
  int record;            // the selected record
  std::uint8_t white_6;  // white count in record 0: 0x0C 0x4E (3150) or 0x00 0x00
  const char* message;
};
void PrintTo(const RefusalCase& r, std::ostream* os) {
  *os << r.name;
}
class Refusals : public Memory, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, WriteNothingAndSaySo) {
  const RefusalCase& p = GetParam();
  put(0, with(kWhite, 6, {p.white_6, static_cast<std::uint8_t>(p.white_6 == 0 ? 0 : 0x4E)}));
  browse_to(p.record);
  measured(0.45f, 0.41f, p.C);
  Data_valid = p.valid;
  const auto before = board.eeprom.contents();
  store();
  const auto s = screen();
  EXPECT_EQ(s.line(3), p.message);
  EXPECT_EQ(s.cell(3, 0).colour, 0xF800);
  for (int l : {0, 1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(s.line(l), "") << l;
  EXPECT_EQ(board.eeprom.contents(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(RefusalCase{"no_measurement_white", 0, 3150, 0, 0x0C, "NO Sensor data"},
                      RefusalCase{"no_measurement_colour", 0, 1260, 4, 0x0C, "NO Sensor data"},
                      RefusalCase{"dark_white", 1, 0, 0, 0x0C, "White too dark"},
                      RefusalCase{"colour_against_a_zero_white", 1, 1260, 4, 0x00, "White too dark"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(Memory, NoStoreAfterAMeasurementTheSensorNeverFinished) {
  board.sensor.set_sample({1224, 1030, 870, 3150});
  press(5);
  until("y =      0.37", ms(5000));
  board.sensor.never_valid = true;
  press(5);
  until("NO Sensor data", ms(3000));
  const auto before = board.eeprom.contents();
  store();
  EXPECT_EQ(screen().line(3), "NO Sensor data");
  EXPECT_EQ(board.eeprom.contents(), before);
}

TEST_F(Memory, NonFiniteChromaticityIsNotStored) {
  measured(0.31f, 0.33f, 3150);
  store();
  browse_to(1);
  const auto before = board.eeprom.contents();
  measured(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1260);
  store();
  EXPECT_EQ(board.eeprom.contents(), before);
  EXPECT_EQ(screen().line(3), "Sample too dark");
  // Finite values are clamped to the field's range.
  EXPECT_EQ(to_hundredths(-1e30f, -32768, 32767), 0x8000);
  EXPECT_EQ(to_hundredths(1e30f, -32768, 32767), 0x7FFF);
  EXPECT_EQ(to_hundredths(-0.08f, -32768, 32767), 0xFFF8);
  EXPECT_EQ(to_hundredths(-0.5f, 0, 65535), 0x0000);
  EXPECT_EQ(to_hundredths(655.36f, 0, 65535), 0xFFFF);
}

// The field as double-precision arithmetic gives it: lround of v x 100, clamped to lo..hi.
std::uint16_t hundredths_in_double(float v, std::int32_t lo, std::int32_t hi) {
  const double h = static_cast<double>(v) * 100.0;
  if (!std::isfinite(h)) return 0;
  return static_cast<std::uint16_t>(std::lround(h < lo ? lo : (h > hi ? hi : h)));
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
  for (const auto& [lo, hi] : {std::pair{-32768, 32767}, std::pair{0, 65535}})  // x and y; c
    for (float v : values)
      if (to_hundredths(v, lo, hi) != hundredths_in_double(v, lo, hi) && ++wrong <= 10)
        ADD_FAILURE() << std::hexfloat << v << " in " << lo << ".." << hi << ": " << to_hundredths(v, lo, hi)
                      << ", in double " << hundredths_in_double(v, lo, hi);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace test
