// The main loop: the order in which it serves events, the screen it prepares for each, and its
// error check before any event.
#include "app/app.hpp"
#include "drivers/i2c.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Loop = Instrument;

// What each button's event leaves on line 0 and how its own text is coloured.
struct Preparation {
  int button;
  const char* line0;
  std::uint16_t line0_colour;
  int text_line;  // a line the operation draws
  std::uint16_t text_colour;
};
void PrintTo(const Preparation& p, std::ostream* os) {
  *os << "button " << p.button;
}
class Screens : public Instrument, public ::testing::WithParamInterface<Preparation> {};

TEST_P(Screens, PreparedAsTheLoopSays) {
  const Preparation& p = GetParam();
  boot();
  Data_valid = 1;  // a store needs a complete measurement; x, y, C are 0 here
  C = 3150;
  press(p.button, p.button == 4 ? ms(2200) : ms(150));
  run_ms(p.button == 4 ? 3500 : 2500);
  const auto s = screen();
  EXPECT_EQ(s.line(0), p.line0) << s.dump();
  EXPECT_EQ(s.cell(0, 0).colour, p.line0_colour);
  EXPECT_EQ(s.cell(p.text_line, 0).colour, p.text_colour) << s.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, Screens,
    ::testing::Values(Preparation{0, "Init Quorvanel Mod:", 0x0000, 9, 0xF800},  // not cleared, red read-back
                      Preparation{1, "Find I2C Memory", 0x0000, 3, 0x0000},      // "NO White" in black
                      Preparation{2, "Init Quorvanel Mod:", 0x0000, 9,
                                  0x0000},  // not cleared, black read-back
                      Preparation{3, "Init Quorvanel Mod:", 0x0000, 9, 0x0000},
                      Preparation{4, "Clear I2C Memory", 0xF800, 3, 0xF800},  // "Clear OK" in red
                      Preparation{5, "Averaging of Block:", 0x0000, 1, 0x07E0}));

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
