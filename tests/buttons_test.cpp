// Buttons, the tick's dividers, the beep, and how the main loop serves events.
#include "app/app.hpp"
#include "drivers/IRQ.hpp"
#include "drivers/knop.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Buttons = Instrument;

// Served events of one button, counted by their 30 ms beeps.
struct PressCase {
  int button;
  int scans;
  std::size_t events;
};

void PrintTo(const PressCase& c, std::ostream* os) {
  *os << "button " << c.button << ", " << c.scans << " scans";
}

class Debounce : public Instrument, public ::testing::WithParamInterface<PressCase> {};

TEST_P(Debounce, EventOnlyAfterThresholdPlusTwoPressedScans) {
  const PressCase c = GetParam();
  boot();
  const std::size_t before = beeps().size();
  press_for_scans(c.button, c.scans);
  run_ms(c.button == 4 ? 4000 : 300);  // the erase runs 14 page writes
  EXPECT_EQ(beeps().size() - before, c.events);
}

INSTANTIATE_TEST_SUITE_P(PressLengths, Debounce,
                         ::testing::Values(PressCase{2, 1, 0}, PressCase{2, 51, 0}, PressCase{2, 52, 1},
                                           PressCase{2, 500, 1},  // holding never repeats
                                           PressCase{5, 51, 0}, PressCase{5, 52, 1},
                                           PressCase{4, 476, 0},    // 1 s
                                           PressCase{4, 1001, 0},   // 2.1021 s
                                           PressCase{4, 1002, 1},   // 2.1042 s
                                           PressCase{4, 1048, 1}),  // 2.2 s
                         [](const ::testing::TestParamInfo<PressCase>& p) {
                           return "button" + std::to_string(p.param.button) + "_" +
                                  std::to_string(p.param.scans) + "scans";
                         });

TEST_F(Buttons, BounceRestartsTheCount) {
  boot();
  const std::size_t before = beeps().size();
  press_for_scans(2, 40);
  m.run_for(kScan);  // one released scan in between
  press_for_scans(2, 40);
  run_ms(300);
  EXPECT_EQ(beeps().size(), before);
}

TEST_F(Buttons, BrowseWrapsAroundBothWays) {
  boot();
  press(3);  // previous from record 0
  until("Num Color = 0049", ms(500));
  EXPECT_EQ(num_Color, 49);
  EXPECT_EQ(addr_mem_i2C, 392);
  press(2);  // next from 49
  until("Num Color = 0000", ms(500));
  EXPECT_EQ(num_Color, 0);
  EXPECT_EQ(addr_mem_i2C, 0);
  press(2);
  until("Num Color = 0001", ms(500));
  EXPECT_EQ(addr_mem_i2C, 8);
}

TEST_F(Buttons, TwoButtonsTogetherAreServedInTheLoopsOrder) {
  boot();
  board.press(2);
  board.press(3);
  run_ms(150);
  board.release(2);
  board.release(3);
  run_ms(200);
  // Next (to 1) then previous (back to 0), in one pass: the two beeps merge into one.
  EXPECT_EQ(num_Color, 0);
  EXPECT_EQ(screen().line(9), "Num Color = 0000");
  const auto b = beeps();
  ASSERT_EQ(b.size(), 2u);  // the start-up beep and one merged beep
  EXPECT_GT(vboard::to_ms(b[1].duration), 35.0);
}

TEST_F(Buttons, PressesDuringALongOperationMergeIntoOneEvent) {
  boot();
  press(4, ms(2200));  // erase: 14 page writes of 200 ms each
  until("Clear I2C Memory", ms(500));
  press(2);
  run_ms(100);
  press(2);  // the first press has not been served yet
  until("Clear OK", ms(5000));
  run_ms(200);
  EXPECT_EQ(num_Color, 1);
}

TEST_F(Buttons, HeldFromPowerUpIsServedAfterStartUp) {
  board.press(2);
  boot();
  run_ms(100);
  EXPECT_EQ(num_Color, 1);
  EXPECT_EQ(flagn_kn2, 0);
}

using Tick = Instrument;

TEST_F(Tick, BuzzerStepEvery6thTickScanEvery21st) {
  std::vector<Time> edges;
  while (edges.size() < 50 && m.now() < ms(2000)) {
    run_ms(10);  // on into the start-up beep
    edges.clear();
    for (const auto& c : board.gpio.log())  // from the beep's first rising edge
      if (c.port == 0 && c.bit == 26 && (c.level || !edges.empty())) edges.push_back(c.when);
  }
  ASSERT_GE(edges.size(), 50u);
  for (std::size_t i = 1; i + 1 < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], us(600)) << i;

  std::vector<Time> scans;
  while (scans.size() < 6) {
    const Time t = board.gpio.last_pin_read(2);
    if (scans.empty() || scans.back() != t) scans.push_back(t);
    m.run_for(us(100));
  }
  // The scan reads its pin a few cycles later when the buzzer step ran first in that tick.
  for (std::size_t i = 2; i < scans.size(); ++i)
    EXPECT_NEAR(static_cast<double>(scans[i] - scans[i - 1]), kScan, 10);
}

TEST_F(Tick, ARequestWhileSoundingRestartsTheCount) {
  boot();
  const std::size_t before = beeps().size();
  Dlit_zwuk = 50;
  Flag_zwuk_knop = 1;
  run_ms(10);
  Dlit_zwuk = 50;
  Flag_zwuk_knop = 1;
  run_ms(100);
  const auto b = beeps();
  ASSERT_EQ(b.size(), before + 1);
  EXPECT_NEAR(vboard::to_ms(b.back().duration), 40.0, 1.3);
  EXPECT_EQ(Dlit_zwuk, -1);
}

TEST_F(Tick, NoRequestNoTone) {
  boot();
  const std::size_t before = board.gpio.log().size();
  run_ms(50);
  for (std::size_t i = before; i < board.gpio.log().size(); ++i) EXPECT_NE(board.gpio.log()[i].bit, 26u);
  EXPECT_FALSE(board.buzzer());
}

}  // namespace
}  // namespace test
