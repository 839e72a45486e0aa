// The interactive front-end: the LCD's text lines in their colours, the LEDs and the buzzer in
// a terminal, at real-time pace; keys press and hold the buttons, choose the sample in front of
// the sensor and power-cycle the instrument (into the boot ROM's serial boot loader too).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/machine.hpp"
#include "sim/screen.hpp"

namespace sim {

// Keys of the terminal front-end, for --help.
inline constexpr const char* kTerminalKeys =
    "  0-5          press a button: 0 store, 1 identify, 2 next record, 3 previous record,\n"
    "               4 erase (held 2.3 s), 5 measure\n"
    "  ) ! @ # $ %  hold button 0-5 down until the same key again (shift + 0-5 on a US\n"
    "               keyboard); space lets go of every held button\n"
    "  n  p  w      next, previous sample of the catalogue in front of the sensor; w the\n"
    "               white tile\n"
    "  r            power-cycle the instrument (the EEPROM keeps its records)\n"
    "  R            power-cycle with button 5 held through the power-up, then let go: the\n"
    "               boot ROM's serial boot loader waits (for lpc21isp on --uart0 pty)\n"
    "  q            quit (Ctrl-C and SIGTERM too, restoring the terminal); Ctrl-Z suspends\n";

// Runs until the operator quits; the exit status (128 + the signal after Ctrl-C or SIGTERM).
int run_terminal(Machine& machine);

// ---- the parts of the front-end that need no terminal ------------------------------------------

struct KeyAction {
  enum class Kind {
    None,
    Press,
    ToggleHold,
    ReleaseAll,
    NextSample,
    PreviousSample,
    WhiteSample,
    PowerCycle,
    PowerCycleToBootLoader,
    Quit
  };
  Kind kind = Kind::None;
  int button = -1;  // for Press and ToggleHold
  bool operator==(const KeyAction&) const = default;
};
[[nodiscard]] KeyAction key_action(char key);

// 24-bit colour where the terminal says it has it (COLORTERM truecolor or 24bit), else the
// 256-colour palette.
enum class ColourMode { TrueColour, Palette256 };
[[nodiscard]] ColourMode colour_mode(const char* colorterm);
// The 256-colour palette's entry nearest to an RGB565 colour: the 6 x 6 x 6 cube or the grey ramp.
[[nodiscard]] int palette_index(std::uint16_t rgb565);
// The escape sequence that sets the text (or background) colour.
[[nodiscard]] std::string sgr_colour(std::uint16_t rgb565, bool background, ColourMode mode);

// What the terminal shows, brought up to date from the board after each slice of virtual time.
// The LCD's text is taken only once the panel has been left alone for a whole slice (or after
// kMaxLag of continuous drawing), and a cell that is still being drawn keeps its last fully
// recognised character. The LEDs and the buzzer come from the board's pin events of the slice: a
// LED that was lit and a buzzer that sounded at any time during it show for that slice.
class TerminalView {
 public:
  static constexpr vboard::Time kMaxLag = 100 * vboard::kCyclesPerMs;

  explicit TerminalView(vboard::Board& board);

  // Returns what changed since the last update.
  struct Changes {
    bool lcd = false, indicators = false;
  };
  Changes update();

  [[nodiscard]] const Cell& cell(int line, int column) const { return cells_[line][column]; }
  [[nodiscard]] std::string line(int n) const;
  [[nodiscard]] bool lcd_on() const { return lcd_on_; }
  [[nodiscard]] bool led(int n) const { return leds_[static_cast<std::size_t>(n)]; }
  [[nodiscard]] bool buzzing() const { return buzzing_; }

 private:
  vboard::Board& board_;
  std::array<std::array<Cell, Screen::kColumns>, Screen::kLines> cells_{};
  bool lcd_on_ = false;
  std::uint64_t taken_ = ~0ull;     // panel generation the cells show
  std::uint64_t last_gen_ = 0;      // generation at the previous update
  vboard::Time pending_since_ = 0;  // first update that saw a change not yet taken
  bool pending_ = false;
  std::uint64_t pin_seq_ = 0;         // the last pin event taken
  std::array<bool, 8> led_levels_{};  // the LEDs' pins at the last update
  std::array<bool, 8> leds_{};
  bool buzzing_ = false;
};

// The sample in front of the sensor, chosen from the catalogue by stepping through it. A sample
// the sensor cannot produce is named with the reason, and the one before stays in front.
class SampleChoice {
 public:
  // Puts the white tile in front of the sensor.
  explicit SampleChoice(vboard::ColourSensor& sensor);
  void step(int delta);
  void white();
  [[nodiscard]] const std::string& status() const { return status_; }

 private:
  void show();
  vboard::ColourSensor& sensor_;
  int shown_ = 0;     // catalogue entry last stepped to
  int in_front_ = 0;  // catalogue entry in front of the sensor
  std::string status_;
};

// What the keys do to the instrument, slice by slice of virtual time: timed presses and held
// buttons, the sample in front of the sensor, the power switch; and the status line that says
// what the operator has set.
class TerminalControls {
 public:
  static constexpr vboard::Time kSlice = 10 * vboard::kCyclesPerMs;
  // Button 5 is on P2.10: held low at reset, the boot ROM enters its serial boot loader.
  static constexpr int kBootLoaderButton = 5;

  explicit TerminalControls(Machine& m);

  // Serves a key; false for the one that quits.
  bool take(const KeyAction& a);
  // A slice of virtual time, the timed presses that end in it let go; what the view shows anew.
  TerminalView::Changes run_slice();

  [[nodiscard]] const TerminalView& view() const { return view_; }
  // A failed save of the EEPROM image first, as soon as it happens (the records stored since are
  // not in the file); else the buttons held down, then the boot loader while the chip waits in
  // it (the firmware does not run), or the sample's status.
  [[nodiscard]] std::string status_line() const;

 private:
  static constexpr int kButtons = 6;
  void power_cycle(bool to_boot_loader);

  Machine& m_;
  vboard::Board& board_;
  TerminalView view_;
  SampleChoice sample_;
  std::array<vboard::Time, kButtons> release_at_{};  // end of a key's timed press, 0 when none
  std::array<bool, kButtons> held_{};
};

// The screen's layout: the LCD in a frame, the indicator line, the status line, the key line.
inline constexpr int kMinColumns = 64;
inline constexpr int kMinRows = 15;

// Escape sequences that draw each part at its place, for a terminal of at least kMinColumns x
// kMinRows; too_small() the message shown in a smaller one.
[[nodiscard]] std::string render_lcd(const TerminalView& view, ColourMode mode);
[[nodiscard]] std::string render_indicators(const TerminalView& view, ColourMode mode);
[[nodiscard]] std::string render_status(const std::string& status);
[[nodiscard]] std::string render_too_small(int columns, int rows);

}  // namespace sim
