// The main loop: the order in which it serves events, the screen it prepares for each, and its
// error check before any event.
#include <array>
#include <tuple>

#include "app/app.hpp"
#include "drivers/i2c.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Loop = Instrument;

// What each button's event leaves on line 0 and how its own text is coloured, after start-up
// and after each other button's screen (a store and an erase leave red as the text colour):
// every screen sets the colour of its own text. The operations that do not clear the screen
// leave line 0 as it was.
struct Preparation {
  int button;
  const char* line0;  // nullptr: line 0 as it was
  std::uint16_t line0_colour;
  int text_line;  // a line the operation draws
  std::uint16_t text_colour;
};
constexpr std::array<Preparation, 6> kPreparations = {{
    {0, nullptr, 0, 9, 0xF800},                 // red read-back
    {1, "Find I2C Memory", 0x0000, 3, 0x0000},  // "NO White", "Find NO OK" or "Num =" in black
    {2, nullptr, 0, 9, 0x0000},                 // black read-back
    {3, nullptr, 0, 9, 0x0000},
    {4, "Clear I2C Memory", 0xF800, 3, 0xF800},  // "Clear OK" in red
    {5, "Averaging of Block:", 0x0000, 1, 0x07E0},
}};
class Screens : public Instrument, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  void serve(int button) {
    press(button, button == 4 ? ms(2200) : ms(150));
    run_ms(button == 4 ? 3500 : button == 1 ? 4500 : 2500);  // an identification reads all 50 records
  }
};

TEST_P(Screens, EachSetsTheColourOfItsOwnText) {
  const auto [before, button] = GetParam();
  const Preparation& p = kPreparations[static_cast<std::size_t>(button)];
  // Record 0 a white reference, and a complete measurement: every store has what it needs.
  put(0, kWhite);
  boot();
  x = 0.31f;
  y = 0.33f;
  C = 3150;
  Data_valid = 1;
  if (before >= 0) serve(before);
  const auto earlier = screen();
  serve(button);
  const auto s = screen();
  if (p.line0 != nullptr) {
    EXPECT_EQ(s.line(0), p.line0) << s.dump();
    EXPECT_EQ(s.cell(0, 0).colour, p.line0_colour);
  } else {
    EXPECT_EQ(s.line(0), earlier.line(0)) << s.dump();
    EXPECT_EQ(s.cell(0, 0).colour, earlier.cell(0, 0).colour);
  }
  EXPECT_NE(s.line(p.text_line), "") << s.dump();
  EXPECT_EQ(s.cell(p.text_line, 0).colour, p.text_colour) << s.dump();
}

INSTANTIATE_TEST_SUITE_P(AfterEachOther, Screens,
                         ::testing::Combine(::testing::Range(-1, 6), ::testing::Range(0, 6)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
                           const int before = std::get<0>(p.param);
                           return (before < 0 ? std::string("start") : "button" + std::to_string(before)) +
                                  "_then_button" + std::to_string(std::get<1>(p.param));
                         });

TEST_F(Loop, StoreAndNextInOnePassStoreFirst) {
  boot();
  x = 0.31f;
  y = 0.33f;
  C = 3150;
  Data_valid = 1;
  board.press(0);
  board.press(2);
  run_ms(150);
  board.release(0);
  board.release(2);
  until("Num Color = 0001", ms(2000));
  EXPECT_EQ(board.eeprom.contents()[1], 0x45);  // the white reference went into record 0 ...
  EXPECT_EQ(num_Color, 1);                      // ... before the step to record 1
  EXPECT_EQ(screen().line(9), "Num Color = 0001");
}

TEST_F(Loop, MeasureKeepsTheColourThePreviousOperationLeft) {
  boot();
  press(4, ms(2200));  // leaves red
  until("Clear OK", ms(4000));
  press(5);
  until("y =      0.37", ms(3000));
  EXPECT_EQ(screen().cell(0, 0).colour, 0x0000);  // the result screen sets its own colours
  EXPECT_EQ(screen().cell(4, 0).colour, 0x0000);
}

TEST_F(Loop, AFailureDuringInitialisationIsReportedBeforeAnyEvent) {
  until("Init Quorvanel Mod:", ms(5000));
  board.sensor.faults.absent = true;  // the initialisation's transfers fail from here
  board.press(2);                     // and an event is waiting when the loop starts
  until("Error I2C Bus", ms(5000));
  EXPECT_EQ(screen().line(1), "Error write");  // the timing write, after the ID read
  run_ms(300);
  EXPECT_EQ(num_Color, 0);  // never served
  EXPECT_EQ(beeps().size(), 1u);
}

}  // namespace
}  // namespace test
