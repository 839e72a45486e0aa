// The terminal front-end's parts that need no terminal: colours, what the view shows of the board
// slice by slice, and the choice of samples. The front-end in a real pseudo-terminal, keys in and
// screen, LEDs and colours out, is checked by tools/check_terminal.py.
#include "sim/frontends/terminal.hpp"

#include "board/LED.hpp"
#include "instrument.hpp"
#include "sim/catalogue.hpp"

namespace test {
namespace {

TEST(TerminalColours, NearestPaletteEntry) {
  // The instrument's colours, and greys that the ramp holds better than the cube.
  const std::vector<std::pair<std::uint16_t, int>> cases = {
      {0xFFFF, 231}, {0x0000, 16}, {0xF800, 196}, {0x07E0, 46}, {0x001F, 21}, {0x4208, 238}, {0x8410, 244},
  };
  for (const auto& [rgb, index] : cases) EXPECT_EQ(sim::palette_index(rgb), index) << std::hex << rgb;
  EXPECT_EQ(sim::sgr_colour(0xF800, false, sim::ColourMode::TrueColour), "\x1b[38;2;255;0;0m");
  EXPECT_EQ(sim::sgr_colour(0xF800, true, sim::ColourMode::Palette256), "\x1b[48;5;196m");
}

class TerminalViewTest : public Instrument {
 protected:
  sim::TerminalView view{board};
  static constexpr Time kSlice = 10 * vboard::kCyclesPerMs;
  int slices_with_question = 0;  // slices after which the panel itself read '?' somewhere
  int slices_buzzing = 0;

  // Runs slice by slice, as the front-end does, until the view's line shows `text`.
  void run_until_view(int line, const std::string& text, Time limit = ms(10'000)) {
    for (const Time end = m.now() + limit; m.now() < end;) {
      m.run_for(kSlice);
      view.update();
      if (sim::Screen(board.panel).dump().find('?') != std::string::npos) ++slices_with_question;
      if (view.buzzing()) ++slices_buzzing;
      for (int l = 0; l < sim::Screen::kLines; ++l)
        ASSERT_EQ(view.line(l).find('?'), std::string::npos) << "line " << l << ": " << view.line(l);
      if (view.line(line) == text) return;
    }
    FAIL() << "the view never showed \"" << text << "\" on line " << line;
  }
};

TEST_F(TerminalViewTest, ShowsOnlyWholeTextAndTheBeepForItsLength) {
  run_until_view(6, "REG_CTL= 000019");
  board.press(5);
  run_until_view(6, "y =      0.37");
  board.release(5);
  // The screen was caught mid-drawing on the way, but the view never showed it so.
  EXPECT_GT(slices_with_question, 0);
  // The start-up beep and the measurement's, each for its length (to a slice either way).
  const auto b = beeps();
  ASSERT_EQ(b.size(), 2u);
  const double sounded = vboard::to_ms(b[0].duration + b[1].duration) / 10;
  EXPECT_GE(slices_buzzing, sounded - 2);
  EXPECT_LE(slices_buzzing, sounded + 4);
}

TEST_F(TerminalViewTest, LedsOnTheirOwnChanges) {
  run_until_view(6, "REG_CTL= 000019");
  m.call([] { LED_On(3); });
  m.run_for(kSlice);
  EXPECT_TRUE(view.update().indicators);
  EXPECT_TRUE(view.led(3));
  m.call([] { LED_Off(3); });
  m.run_for(kSlice);
  view.update();  // lit during this slice still
  m.run_for(kSlice);
  EXPECT_TRUE(view.update().indicators);
  EXPECT_FALSE(view.led(3));
  EXPECT_FALSE(view.update().indicators);
}

TEST(TerminalSamples, StepThroughTheCatalogue) {
  vboard::Scheduler sched;
  vboard::ColourSensor sensor(sched);
  sim::SampleChoice choice(sensor);
  EXPECT_EQ(choice.status(), "sample 1/25 white  x 0.352 y 0.368 Y 1.000");
  choice.step(-1);  // wraps round to the last
  EXPECT_EQ(choice.status().rfind("sample 25/25 black-2", 0), 0u) << choice.status();
  choice.step(4);  // blue-sky
  choice.step(1);  // foliage, which the sensor cannot produce: blue-sky stays
  EXPECT_EQ(choice.status(), "sample 5/25 foliage: beyond the sensor; blue-sky stays");
  choice.white();
  EXPECT_EQ(choice.status().rfind("sample 1/25 white", 0), 0u);
}

}  // namespace
}  // namespace test
