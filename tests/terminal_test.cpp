// The terminal front-end's parts that need no terminal: colours, what the view shows of the board
// slice by slice, the choice of samples, and the power keys on both builds. The front-end in a real
// pseudo-terminal, keys in and screen, LEDs and colours out, is checked by tools/check_terminal.py.
#include "sim/frontends/terminal.hpp"

#include <filesystem>
#include <memory>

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

// ---- the power keys -----------------------------------------------------------------------------

// Serves the keys one by one, as typed.
void type(sim::TerminalControls& c, std::string_view keys) {
  for (const char k : keys) EXPECT_TRUE(c.take(sim::key_action(k))) << k;
}

// Runs slice by slice until the view's line shows `text`.
bool view_shows(sim::TerminalControls& c, int line, const std::string& text, Time limit = ms(10'000)) {
  for (Time run = 0; run < limit; run += sim::TerminalControls::kSlice) {
    c.run_slice();
    if (c.view().line(line) == text) return true;
  }
  return false;
}

bool button_down(vboard::Board& board, int n) {
  const vboard::PinRef pin = vboard::kButtonPins.at(static_cast<std::size_t>(n));
  return !board.gpio.level(pin.port, pin.bit);  // active low
}

constexpr char kImage[] = LPC1768_BUILD_DIR "/colorimeter.elf";
constexpr std::string_view kStarted = "REG_CTL= 000019";  // line 6 once the start-up is done

// The power keys on both builds (true: the image); the image's half is skipped without it.
class TerminalPower : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !std::filesystem::exists(kImage)) GTEST_SKIP() << IMAGE_MISSING;
  }
  std::unique_ptr<sim::Machine> make() const {
    return GetParam() ? std::make_unique<sim::Machine>(kImage) : std::make_unique<sim::Machine>();
  }
  std::string no_uart() const {
    return GetParam() ? "serial boot loader, UART0 not connected (--uart0 pty)"
                      : "serial boot loader, no UART0 on the host build (--image)";
  }
};
INSTANTIATE_TEST_SUITE_P(HostAndImage, TerminalPower, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "image" : "host"; });

// r starts the firmware again from power-up, where a measurement was showing.
TEST_P(TerminalPower, PowerCycleStartsTheFirmwareAgain) {
  const auto m = make();
  sim::TerminalControls c(*m);
  ASSERT_TRUE(view_shows(c, 6, std::string(kStarted)));
  type(c, "5");
  ASSERT_TRUE(view_shows(c, 6, "y =      0.37"));
  type(c, "r");
  ASSERT_TRUE(view_shows(c, 6, std::string(kStarted)));
  EXPECT_FALSE(m->in_isp());
}

// Button 5 down at power-up keeps the chip in the serial boot loader: the screen stays dark and
// the status line says so. R lets go of the button after the power-up unless the operator holds
// it; a held button stays held through r and R alike. Then letting go and r runs the firmware.
TEST_P(TerminalPower, ButtonFiveAtPowerUpEntersTheBootLoader) {
  struct Case {
    std::string_view keys;
    bool in_boot_loader;
    std::string_view held;  // the status line's start
    bool five_down;         // button 5 after the keys
  };
  const std::vector<Case> cases = {
      {"r", false, "", false},         {"R", true, "", false},  {"%r", true, "held: 5  ", true},
      {"%R", true, "held: 5  ", true}, {"RR", true, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.keys);
    const auto m = make();
    sim::TerminalControls c(*m);
    ASSERT_TRUE(view_shows(c, 6, std::string(kStarted)));
    type(c, k.keys);
    EXPECT_EQ(m->in_isp(), k.in_boot_loader);
    EXPECT_EQ(
        c.status_line(),
        std::string(k.held) + (k.in_boot_loader ? no_uart() : "sample 1/25 white  x 0.352 y 0.368 Y 1.000"));
    EXPECT_EQ(button_down(m->board(), 5), k.five_down);
    if (k.in_boot_loader) {
      EXPECT_FALSE(view_shows(c, 6, std::string(kStarted), ms(2'000)));
      EXPECT_FALSE(c.view().lcd_on());
    }
    type(c, " r");
    EXPECT_TRUE(view_shows(c, 6, std::string(kStarted)));
    EXPECT_FALSE(m->in_isp());
  }
}

// An erased flash waits in the boot loader from the start; with UART0 on a pseudo-terminal the
// status line names it, for lpc21isp.
TEST(TerminalBootLoader, AnErasedFlashWaitsThereFromTheStart) {
  const std::string flash = ::testing::TempDir() + "terminal_erased_flash.bin";
  std::filesystem::remove(flash);
  std::unique_ptr<sim::Machine> m;
  try {
    m = std::make_unique<sim::Machine>(sim::Machine::Chip{"", flash, std::nullopt, true, std::nullopt});
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no pseudo-terminal for UART0: " << e.what();
  }
  sim::TerminalControls c(*m);
  c.run_slice();
  ASSERT_FALSE(m->uart0_path().empty());
  EXPECT_TRUE(m->in_isp());
  EXPECT_EQ(c.status_line(), "serial boot loader on " + m->uart0_path() + " (r: power-cycle)");
  m.reset();
  std::filesystem::remove(flash);
}

}  // namespace
}  // namespace test
