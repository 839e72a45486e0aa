// Identification against the stored records.
#include <cstdio>

#include "app/app.hpp"
#include "board/GLCD.hpp"
#include "instrument.hpp"

namespace test {
namespace {

class Identify : public Instrument {
 protected:
  void SetUp() override {
    boot();
    put(0, kWhite);   // 0.31, 0.33, 3150
    put(3, kColour);  // 0.45, 0.41, 0.40
  }
  // Identifies x, y, C as the caller of button 1 does after its measurement.
  void find(float mx, float my, std::uint32_t mc) {
    m.call([=] {
      x = mx;
      y = my;
      C = mc;
      Data_valid = 1;
      GLCD_Clear(White);
      GLCD_SetTextColor(Black);
      GLCD_DisplayString(0, 0, 1, "Find I2C Memory");
      Find_I2C_Memory();
    });
  }
};

TEST_F(Identify, WorkedExampleMatchesRecord3AndLightsLed3ForASecond) {
  const std::size_t m0 = board.i2c0.trace().size();
  find(0.46f, 0.40f, 1300);
  const auto s = screen();
  EXPECT_TRUE(shows(
      s, 0, {"Find I2C Memory", "", "Find OK", "Num = 0003", "", "C_e = 1260.000", "x_e=0.45  y_e=0.41"}));
  EXPECT_EQ(s.cell(2, 0).colour, 0x0000);
  const auto holds = board.led_holds(3);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_NEAR(vboard::to_ms(holds[0].second - holds[0].first), 1000.0, 1.0);
  for (int n = 0; n < 8; ++n) EXPECT_FALSE(board.led(n));
  // The white reference, then records 0 to 3; record 4 on is not read.
  int reads = 0;
  for (std::size_t i = m0; i < board.i2c0.trace().size(); ++i)
    if (board.i2c0.trace()[i].kind == vboard::TraceEvent::Kind::RepeatedStart) ++reads;
  EXPECT_EQ(reads, 1 + 4);
}

TEST_F(Identify, TheWhiteItselfMatchesRecord0) {
  find(0.32f, 0.31f, 3500);
  EXPECT_EQ(screen().line(3), "Num = 0000");
  EXPECT_EQ(screen().line(5), "C_white = 03150");
  EXPECT_EQ(board.led_holds(0).size(), 1u);
}

struct Tolerance {
  float x, y;
  std::uint32_t C;
  bool match;
};
void PrintTo(const Tolerance& t, std::ostream* os) {
  *os << t.x << ", " << t.y << ", " << t.C;
}
class Tolerances : public Identify, public ::testing::WithParamInterface<Tolerance> {};

TEST_P(Tolerances, AgainstRecord3) {
  put(0, with(kWhite, 2, {0x00, 0x00, 0x00, 0x00}));  // white far away in x, y
  find(GetParam().x, GetParam().y, GetParam().C);
  EXPECT_EQ(screen().line(3), GetParam().match ? "Num = 0003" : "Find NO OK");
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Tolerances,
    ::testing::Values(Tolerance{0.47f, 0.39f, 1260, true}, Tolerance{0.43f, 0.43f, 1260, true},
                      Tolerance{0.48f, 0.41f, 1260, false}, Tolerance{0.45f, 0.38f, 1260, false},
                      Tolerance{0.45f, 0.41f, 1146, true}, Tolerance{0.45f, 0.41f, 1145, false},
                      Tolerance{0.45f, 0.41f, 1400, true}, Tolerance{0.45f, 0.41f, 1401, false}));

// The record found lights the LED of its number, 0 to 7, for about a second, and no other; records
// from 8 on light none and have no hold, so that the instrument is ready for the next press at
// once. Record 0 is found as the white itself; for the others the white lies far away and only
// record n holds the colour.
class FoundLed : public Identify, public ::testing::WithParamInterface<int> {};

TEST_P(FoundLed, LightsOnlyTheLedOfTheRecordsNumber) {
  const int n = GetParam();
  put(3, kBlankRecord);
  const Time started = m.now();
  if (n == 0) {
    find(0.31f, 0.33f, 3150);
  } else {
    put(0, with(kWhite, 2, {0x00, 0x00, 0x00, 0x00}));  // x, y 0: far from the colour
    put(n, kColour);
    find(0.45f, 0.41f, 1260);
  }
  const double took_ms = vboard::to_ms(m.now() - started);
  char num[16];
  std::snprintf(num, sizeof num, "Num = %04d", n);
  ASSERT_EQ(screen().line(3), num);
  for (int led = 0; led < 8; ++led) {
    const auto holds = board.led_holds(led);
    if (led != n) {
      EXPECT_TRUE(holds.empty()) << "LED " << led;
      continue;
    }
    ASSERT_EQ(holds.size(), 1u) << "LED " << led;
    EXPECT_NEAR(vboard::to_ms(holds[0].second - holds[0].first), 1000.0, 1.0);
  }
  // The hold alone is a second; the reads before it take a few hundred milliseconds.
  if (n < 8)
    EXPECT_GE(took_ms, 1000.0);
  else
    EXPECT_LT(took_ms, 1000.0) << "the identification waited with no LED to hold";
}

INSTANTIATE_TEST_SUITE_P(Records, FoundLed, ::testing::Range(0, 10));

TEST_F(Identify, FirstOfTwoAgreeingRecordsWinsAndEmptyOnesAreSkipped) {
  put(2, with(kColour, 0, {0x30}));  // would agree, but no marker
  put(9, kColour);
  put(3, kErasedRecord);
  find(0.45f, 0.41f, 1260);
  EXPECT_EQ(screen().line(3), "Num = 0009");
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(board.led_holds(n).empty()) << n;  // record 9: no LED
}

TEST_F(Identify, NoWhiteReadsOnlyRecord0) {
  put(0, kErasedRecord);
  const std::size_t m0 = board.i2c0.trace().size();
  find(0.45f, 0.41f, 1260);
  const auto s = screen();
  EXPECT_EQ(s.line(0), "Find I2C Memory");
  EXPECT_EQ(s.line(3), "NO White");
  for (int l : {1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(s.line(l), "");
  int reads = 0;
  for (std::size_t i = m0; i < board.i2c0.trace().size(); ++i)
    if (board.i2c0.trace()[i].kind == vboard::TraceEvent::Kind::RepeatedStart) ++reads;
  EXPECT_EQ(reads, 1);
}

TEST_F(Identify, ZeroClearCountAgreesOnlyWithZero) {
  put(3, with(kColour, 6, {0x00, 0x00}));
  find(0.45f, 0.41f, 0);
  EXPECT_EQ(screen().line(3), "Num = 0003");
  put(3, with(kColour, 6, {0x00, 0x01}));
  find(0.45f, 0.41f, 0);
  EXPECT_EQ(screen().line(3), "Find NO OK");
}

TEST_F(Identify, ExpectedCountTooLongForTheBufferShowsOverflow) {
  put(0, with(kWhite, 2, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}));  // white count 65535
  put(3, with(kColour, 6, {0xFF, 0xFF}));                         // brightness 655.35
  find(0.45f, 0.41f, 40'000'000);
  EXPECT_EQ(screen().line(3), "Num = 0003");
  EXPECT_EQ(screen().line(5), "C_e = overflow");
}

TEST_F(Identify, NewWhiteScalesTheExpectedCounts) {
  put(0, with(kWhite, 6, {0x18, 0x9C}));  // white count 6300, twice as bright
  find(0.45f, 0.41f, 1260);
  EXPECT_EQ(screen().line(3), "Find NO OK");
  find(0.45f, 0.41f, 2520);
  EXPECT_EQ(screen().line(3), "Num = 0003");
  EXPECT_EQ(screen().line(5), "C_e = 2520.000");
}

TEST_F(Identify, NegativeChromaticityIsStoredAndFoundAgain) {
  // A strongly red sample, x -0.61 and y -0.03: stored as 0xFFC3 and 0xFFFD, read back signed.
  board.sensor.set_sample({300, 1200, 100, 1260});
  run_ms(50);
  for (int i = 0; i < 3; ++i) press(2);  // record 3
  press(5);
  until("y =      -0.03", ms(5000));
  press(0);
  until("Num Color = 0003", ms(2000));
  EXPECT_EQ(board.eeprom.contents()[26], 0xFF);
  EXPECT_EQ(board.eeprom.contents()[27], 0xC3);
  EXPECT_EQ(screen().line(7), "x=-0.61y=-0.03");
  press(1);
  until("Find OK", ms(5000));
  EXPECT_EQ(screen().line(3), "Num = 0003");
  EXPECT_EQ(screen().line(6), "x_e=-0.61 y_e=-0.03");
}

}  // namespace
}  // namespace test
