/*
 * Each turn of the key loop serves the waiting keys, runs the machine for 10 ms of virtual time,
 * redraws what changed and sleeps until the pacer's due time. Keys become KeyAction values, which
 * TerminalControls applies to the board. TerminalView then copies the panel, the LEDs and the
 * buzzer into state of its own, and the render functions turn that state into escape sequences
 * without touching the board. The view has to be updated after each slice, because it detects
 * activity by comparing the board with the panel generation and pin event number it remembered
 * last time.
 */
#include "terminal.hpp"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "raw_terminal.hpp"
#include "sim/catalogue.hpp"
#include "sim/scenario.hpp"
#include "sim/toolkit/pacer.hpp"
#include "sim/toolkit/rgb565.hpp"
#include "sim/toolkit/samples.hpp"

namespace sim {

using vboard::Time;

// ---- keys and colours ---------------------------------------------------------------------------

KeyAction key_action(char key) {
  using K = KeyAction::Kind;
  // Shift + 0-5 on a US keyboard.
  constexpr std::string_view kHoldKeys = ")!@#$%";
  if (key >= '0' && key <= '5') return {K::Press, key - '0'};
  // The position in kHoldKeys is the button number: ')' is 0 and '%' is 5, so the order of the
  // string matters.
  if (const auto n = kHoldKeys.find(key); n != std::string_view::npos)
    return {K::ToggleHold, static_cast<int>(n)};
  switch (key) {
    case ' ':
      return {K::ReleaseAll};
    case 'n':
      return {K::NextSample};
    case 'p':
      return {K::PreviousSample};
    case 'w':
      return {K::WhiteSample};
    case 'r':
      return {K::PowerCycle};
    case 'R':
      return {K::PowerCycleToBootLoader};
    case 'q':
      return {K::Quit};
    default:
      // Unbound keys, '6' to '9' among them, give Kind::None, which take() accepts without doing
      // anything.
      return {};
  }
}

ColourMode colour_mode(const char* colorterm) {
  // getenv() gives null when the variable is unset, and strcasecmp() must not be called with that,
  // so the null test stays first.
  if (colorterm != nullptr &&
      (strcasecmp(colorterm, "truecolor") == 0 || strcasecmp(colorterm, "24bit") == 0))
    return ColourMode::TrueColour;
  return ColourMode::Palette256;
}

namespace {

struct Rgb {
  int r, g, b;
};
Rgb rgb(std::uint16_t rgb565) {
  const auto c = rgb888(rgb565);
  return {c[0], c[1], c[2]};
}
// The squared distance is enough because results are only compared with each other; at most 3 *
// 255 * 255 = 195075, it fits an int.
int distance(Rgb a, Rgb b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

}  // namespace

int palette_index(std::uint16_t rgb565) {
  const Rgb c = rgb(rgb565);
  // The cube's six levels per channel, and the nearest of them.
  constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [&](int v) {
    int best = 0;
    // The strict comparison leaves a tie at the lower level: 115 is 20 away from both 95 and 135
    // and stays at 95.
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  const int ri = nearest_level(c.r), gi = nearest_level(c.g), bi = nearest_level(c.b);
  // The cube starts at entry 16, with red weighing 36, green 6 and blue 1: levels 5, 0, 0 give 16
  // + 180 = 196.
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cube_distance = distance(c, {kLevels[ri], kLevels[gi], kLevels[bi]});
  // The grey ramp: 24 steps 8, 18, ..., 238.
  const int grey_step = std::clamp(((c.r + c.g + c.b) / 3 - 8 + 5) / 10, 0, 23);
  const int grey = 8 + 10 * grey_step;
  // The ramp starts at entry 232 and wins only when strictly nearer. For 128, 128, 128 the step is
  // (128 - 8 + 5) / 10 = 12, an exact grey of 128, against a cube distance of 3 * 49 = 147, so the
  // result is 244. Black is exact in the cube and gives 16.
  return distance(c, {grey, grey, grey}) < cube_distance ? 232 + grey_step : cube;
}

std::string sgr_colour(std::uint16_t rgb565, bool background, ColourMode mode) {
  const char* layer = background ? "\x1b[48;" : "\x1b[38;";
  if (mode == ColourMode::Palette256)
    return layer + std::string("5;") + std::to_string(palette_index(rgb565)) + "m";
  const Rgb c = rgb(rgb565);
  return layer + std::string("2;") + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
         std::to_string(c.b) + "m";
}

// ---- the view ---------------------------------------------------------------------------------

TerminalView::TerminalView(vboard::Board& board) : board_(board), pin_seq_(board.pin_events().seq()) {}

std::string TerminalView::line(int n) const {
  std::string s;
  for (const auto& c : cells_[n]) s += c.ch;
  // On a line of blanks only, find_last_not_of() returns npos; adding 1 wraps it to 0 and the
  // whole string is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

TerminalView::Changes TerminalView::update() {
  Changes changes;
  const Time now = board_.now();
  const auto& panel = board_.panel;
  const std::uint64_t gen = panel.generation();
  // Quiet means that the generation has not moved since the last update, so no drawing happened in
  // this slice.
  const bool quiet = gen == last_gen_;
  last_gen_ = gen;
  // The time is noted only for the first change not yet taken; renewing it at each change would
  // let continuous drawing put off the kMaxLag limit forever. As taken_ starts at ~0, the first
  // update also finds something to take.
  if (gen != taken_ && !pending_) {
    pending_ = true;
    pending_since_ = now;
  }
  // If the generation goes from 3 to 7 in one slice and stays at 7 in the next, the text is taken
  // in the second. A panel that keeps changing is taken after 100 ms, and one switched on or off
  // at once.
  if ((pending_ && (quiet || now - pending_since_ >= kMaxLag)) || panel.showing() != lcd_on_) {
    const Screen screen(panel);
    // A cell read as '?' is skipped whole, so its old character keeps its old colours too.
    for (int l = 0; l < Screen::kLines; ++l)
      for (int c = 0; c < Screen::kColumns; ++c)
        if (const Cell& seen = screen.cell(l, c); seen.ch != '?') cells_[l][c] = seen;
    lcd_on_ = panel.showing();
    taken_ = gen;
    pending_ = false;
    changes.lcd = true;
  }

  // LEDs and buzzer: their state now, and any activity in the slice since the last update.
  std::array<bool, 8> leds = led_levels_;  // lit when the slice began
  // A LED counts as lit if it was on at the start of the slice or is on now; one that went on and
  // off in between shows only in the events below.
  for (int i = 0; i < 8; ++i) {
    const auto n = static_cast<std::size_t>(i);
    led_levels_[n] = board_.led(i);
    leds[n] = leds[n] || led_levels_[n];
  }
  const vboard::PinEvents& events = board_.pin_events();
  bool sounding = events.beeping();
  for (const auto& e : events.events()) {
    // Events up to pin_seq_ were served by an earlier update and may still be in the list.
    if (e.seq <= pin_seq_) continue;
    if (e.kind == vboard::PinEvent::Kind::Led && e.on) leds[static_cast<std::size_t>(e.index)] = true;
    if (e.kind != vboard::PinEvent::Kind::Led) sounding = true;
  }
  pin_seq_ = events.seq();
  // Both are compared with what was shown before, so a steady LED or a continuing tone causes no
  // redraw.
  if (leds != leds_ || sounding != buzzing_) changes.indicators = true;
  leds_ = leds;
  buzzing_ = sounding;
  return changes;
}

// ---- samples ----------------------------------------------------------------------------------

SampleChoice::SampleChoice(vboard::ColourSensor& sensor) : sensor_(sensor) {
  show();
}

void SampleChoice::step(int delta) {
  const int n = static_cast<int>(catalogue().size());
  // The remainder of a negative number is negative in C++, hence the second one: with 10 entries,
  // a step of -1 from 0 gives (-1 + 10) % 10 = 9.
  shown_ = ((shown_ + delta) % n + n) % n;
  show();
}

void SampleChoice::white() {
  shown_ = 0;
  show();
}

// The entry stepped to and the one in front are kept apart: when the sensor cannot produce a
// sample, shown_ has moved on all the same, so the next step gets past it, while in_front_ still
// names what the sensor sees.
void SampleChoice::show() {
  const auto& all = catalogue();
  const CatalogueEntry& e = all[static_cast<std::size_t>(shown_)];
  std::string why;
  // snprintf() cuts a longer text to 95 characters and a terminator; render_status() shortens it
  // further to the width of the screen.
  char text[96];
  if (const auto sample = sample_named(e.name, why)) {
    sensor_.set_sample(sample->counts);
    in_front_ = shown_;
    std::snprintf(text, sizeof text, "sample %d/%zu %s  x %.3f y %.3f Y %.3f", shown_ + 1, all.size(),
                  e.name.c_str(), e.x, e.y, e.Y);
  } else {
    std::snprintf(text, sizeof text, "sample %d/%zu %s: beyond the sensor; %s stays", shown_ + 1, all.size(),
                  e.name.c_str(), all[static_cast<std::size_t>(in_front_)].name.c_str());
  }
  status_ = text;
}

// ---- the controls ------------------------------------------------------------------------------

TerminalControls::TerminalControls(Machine& m)
    : m_(m), board_(m.board()), view_(board_), sample_(board_.sensor) {}

bool TerminalControls::take(const KeyAction& a) {
  using K = KeyAction::Kind;
  // Valid as an index for Press and ToggleHold only: the other actions carry button -1, which
  // becomes a huge number here.
  const auto n = static_cast<std::size_t>(a.button);
  switch (a.kind) {
    case K::Quit:
      return false;
    case K::Press:
      // A held button is already down, and a timed press would let go of it when its time ran out.
      if (held_[n]) break;
      board_.press(a.button);
      // Pressing again before the end starts the time anew from now.
      release_at_[n] = m_.now() + (a.button == 4 ? Scenario::kDefaultErasePress : Scenario::kDefaultPress);
      break;
    case K::ToggleHold:
      held_[n] = !held_[n];
      // Cancels a timed press still running, which would otherwise end the hold: after 2 and then
      // @, button 2 stays down.
      release_at_[n] = 0;
      board_.set_button(a.button, held_[n]);
      break;
    case K::ReleaseAll:
      // Buttons in a timed press are left to run_slice(), which releases them when due.
      for (int b = 0; b < kButtons; ++b)
        if (held_[static_cast<std::size_t>(b)]) board_.release(b);
      held_ = {};
      break;
    case K::NextSample:
      sample_.step(1);
      break;
    case K::PreviousSample:
      sample_.step(-1);
      break;
    case K::WhiteSample:
      sample_.white();
      break;
    case K::PowerCycle:
      power_cycle(false);
      break;
    case K::PowerCycleToBootLoader:
      power_cycle(true);
      break;
    case K::None:
      break;
  }
  return true;
}

// The buttons stay as the operator has them: a held button is held through the power-up (so
// % then r enters the boot loader too), and a timed press runs on to its end.
void TerminalControls::power_cycle(bool to_boot_loader) {
  const auto five = static_cast<std::size_t>(kBootLoaderButton);
  // R lets go of the button only if R alone pressed it. A hold goes on, and a timed press is still
  // ended by run_slice().
  const bool let_go_after = to_boot_loader && !held_[five] && release_at_[five] == 0;
  if (to_boot_loader) board_.press(kBootLoaderButton);
  m_.power_cycle();  // the boot ROM decides here, on P2.10 as it is now
  if (let_go_after) board_.release(kBootLoaderButton);
}

TerminalView::Changes TerminalControls::run_slice() {
  m_.run_for(kSlice);
  for (int b = 0; b < kButtons; ++b) {
    auto& at_time = release_at_[static_cast<std::size_t>(b)];
    // Deadlines are looked at only between slices, so a release can come up to one slice late: one
    // due at 25 ms happens at 30 ms when slices end on multiples of 10.
    if (at_time != 0 && m_.now() >= at_time) {
      board_.release(b);
      at_time = 0;
    }
  }
  return view_.update();
}

std::string TerminalControls::status_line() const {
  // Searched from the newest problem back, so the latest failed save is the one shown.
  const auto& problems = board_.problems.list();
  for (auto p = problems.rbegin(); p != problems.rend(); ++p)
    if (p->starts_with(vboard::Eeprom::kNotSaved) || p->starts_with(MeasurementLog::kNotWritten)) return *p;
  std::string out;
  // Buttons 1 and 5 held give "held: 1 5", then two spaces before the text that follows.
  for (int b = 0; b < kButtons; ++b)
    if (held_[static_cast<std::size_t>(b)])
      out.append(out.empty() ? "held: " : " ").append(std::to_string(b));
  if (!out.empty()) out += "  ";
  if (m_.in_isp()) {
    const std::string uart0 = m_.uart0_path();
    if (!uart0.empty()) return out + "serial boot loader on " + uart0 + " (r: power-cycle)";
    return out + (m_.runs_image() ? "serial boot loader, UART0 not connected (--uart0 pty)"
                                  : "serial boot loader, no UART0 on the host build (--image)");
  }
  return out + sample_.status();
}

// ---- drawing ----------------------------------------------------------------------------------

namespace {

// The assertion below ties these rows to kMinRows: the frame takes rows 1 to 12 with ten text
// lines inside, the indicators row 13, the status row 14 and the keys row 15. Changing the height
// of one part means changing kMinRows with it.
constexpr int kLcdTop = 1;  // rows of the frame, 1-based as the terminal counts them
constexpr int kIndicatorRow = kLcdTop + Screen::kLines + 2;
constexpr int kStatusRow = kIndicatorRow + 1;
constexpr int kKeysRow = kStatusRow + 1;
static_assert(kKeysRow == kMinRows);
// Space, which lets go of every held button, is left to --help: the line has room for no more.
constexpr std::string_view kKeyHint = "0-5 press  )!@#$% hold  n/p/w sample  r/R power  q quit";
static_assert(kKeyHint.size() <= kMinColumns);

std::string at(int row) {
  return "\x1b[" + std::to_string(row) + ";1H";
}
// The reset comes before the erase because many terminals erase with the current background
// colour.
constexpr const char* kEndLine = "\x1b[0m\x1b[K";

std::string border() {
  return "+" + std::string(Screen::kColumns, '-') + "+";
}

}  // namespace

std::string render_lcd(const TerminalView& view, ColourMode mode) {
  std::string out = at(kLcdTop) + border() + kEndLine;
  for (int l = 0; l < Screen::kLines; ++l) {
    out += at(kLcdTop + 1 + l) + "|";
    // Colours are set again only when they change; a blank cell needs only its background.
    std::string fg, bg;
    for (int c = 0; c < Screen::kColumns; ++c) {
      const Cell& cell = view.cell(l, c);
      // A panel that is asleep or switched off shows nothing: dark.
      const bool blank = !view.lcd_on() || cell.ch == ' ';
      const std::string want_bg = sgr_colour(view.lcd_on() ? cell.background : 0x0000, true, mode);
      // The assignment is done first: bg remembers the new sequence, which is then appended.
      if (want_bg != bg) out += bg = want_bg;
      if (!blank) {
        const std::string want_fg = sgr_colour(cell.colour, false, mode);
        if (want_fg != fg) out += fg = want_fg;
      }
      out += blank ? ' ' : cell.ch;
    }
    // This reset also drops the cell colours, which is why fg and bg start empty on each line.
    out += "\x1b[0m|" + std::string(kEndLine);
  }
  out += at(kLcdTop + Screen::kLines + 1) + border() + kEndLine;
  return out;
}

std::string render_indicators(const TerminalView& view, ColourMode mode) {
  std::string out = at(kIndicatorRow) + "LEDs";
  for (int i = 0; i < 8; ++i)
    out += view.led(i) ? " " + sgr_colour(0xF800, false, mode) + "\x1b[1m*\x1b[0m" : std::string(" .");
  // Both texts take 14 columns.
  out += view.buzzing() ? "   buzzer \x1b[1mBEEP\x1b[0m" : "   buzzer     ";
  return out + kEndLine;
}

std::string render_status(const std::string& status) {
  // Cut to the minimum width so that a long status cannot wrap onto the key line.
  return at(kStatusRow) + status.substr(0, kMinColumns) + kEndLine + at(kKeysRow) + std::string(kKeyHint) +
         kEndLine;
}

std::string render_too_small(int columns, int rows) {
  return "\x1b[0m\x1b[2J\x1b[HTerminal too small (" + std::to_string(columns) + " x " + std::to_string(rows) +
         "): needs " + std::to_string(kMinColumns) + " x " + std::to_string(kMinRows);
}

// ---- the key loop ------------------------------------------------------------------------------

namespace {

// Keys press and hold the buttons, choose the sample and work the power switch; after each slice
// of virtual time the terminal is brought up to date with what changed.
class KeyLoop {
 public:
  KeyLoop(Machine& m, ColourMode mode) : controls_(m), mode_(mode) {}

  bool take(const KeyAction& a) { return controls_.take(a); }
  void run_slice() { changes_ = controls_.run_slice(); }

  // Draws what changed (everything after a resize or redraw_all()), or the message of a
  // terminal too small.
  void draw(TerminalSize size) {
    const std::string status = controls_.status_line();
    std::string out;
    if (size.columns < kMinColumns || size.rows < kMinRows) {
      // The message is written once, then again only after a resize. Changes that arrive meanwhile
      // are not drawn; too_small_ makes the next full-size frame a complete one.
      if (!too_small_ || size != drawn_size_) out = render_too_small(size.columns, size.rows);
      too_small_ = true;
    } else {
      // Has to be worked out before too_small_ is cleared and drawn_size_ is overwritten below.
      const bool all = too_small_ || size != drawn_size_;
      if (all) out = "\x1b[0m\x1b[2J";
      too_small_ = false;
      if (all || changes_.lcd) out += render_lcd(controls_.view(), mode_);
      if (all || changes_.indicators) out += render_indicators(controls_.view(), mode_);
      if (all || status != drawn_status_) out += render_status(status);
      drawn_status_ = status;
    }
    drawn_size_ = size;
    // A frame goes out in one piece, and a slice that changed nothing writes nothing.
    if (!out.empty()) std::cout << out << std::flush;
  }
  // No real size matches a width of 0, so the next draw() acts as after a resize.
  void redraw_all() { drawn_size_ = {0, 0}; }

 private:
  TerminalControls controls_;
  ColourMode mode_;
  TerminalView::Changes changes_;
  std::string drawn_status_;
  TerminalSize drawn_size_{0, 0};
  bool too_small_ = false;
};

int loop(Machine& m, RawTerminal& term, ColourMode mode) {
  KeyLoop keys(m, mode);
  Pacer pacer(m.now());
  for (;;) {
    // Ctrl-C is signal 2 and gives 130, the shell's convention.
    if (const int signal = term.quit_signal(); signal != 0) return 128 + signal;
    if (term.resume_after_stop()) {
      keys.redraw_all();
      pacer.restart(m.now());  // the stop is not made up for: real-time pace from here
    }
    // All waiting keys are served before the slice, so they act at the same virtual time; a quit
    // returns at once.
    while (const auto key = term.key())
      if (!keys.take(key_action(*key))) return 0;
    keys.run_slice();
    keys.draw(RawTerminal::size({kMinColumns, kMinRows}));
    std::this_thread::sleep_until(pacer.due(m.now()));
  }
}

}  // namespace

int run_terminal(Machine& m) {
  try {
    RawTerminal term;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else touches the environment; the firmware is parked
    return loop(m, term, colour_mode(std::getenv("COLORTERM")));
  } catch (...) {
    // Caught here so that unwinding restores the terminal before the exception goes on.
    throw;
  }
}

}  // namespace sim
