/*
 * Runs the simulated board interactively in a text terminal. A pass of the main loop takes the
 * waiting keys, runs the machine for 10 ms of virtual time, updates the view from the board,
 * writes the parts of the frame that changed and sleeps until the pacer's due time. The render
 * functions read the view's stored cells and indicators, not the board, so the update has to come
 * before them. Signals only set flags, which the loop acts on at the start of a pass.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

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
  // The position in the string is the button number: '#' is at index 3, so it toggles button 3.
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
    case 'q':
      return {K::Quit};
    default:
      return {};
  }
}

ColourMode colour_mode(const char* colorterm) {
  // An unset variable arrives as a null pointer, which strcasecmp must not get, so the null test
  // comes first.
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
// The squared distance is enough, since it is only compared; its maximum, 3 * 255 * 255, fits an
// int.
int distance(Rgb a, Rgb b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

}  // namespace

// Finds the nearest cube colour (indices 16 to 231) and a grey near the mean (232 to 255), and
// returns the closer; a tie goes to the cube. Black (0, 0, 0) matches the cube exactly and gives
// 16.
int palette_index(std::uint16_t rgb565) {
  const Rgb c = rgb(rgb565);
  // The cube's six levels per channel, and the nearest of them.
  constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
  // The strict comparison keeps the lower level on a tie: 115 is 20 away from both 95 and 135 and
  // gives 95.
  auto nearest_level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  const int ri = nearest_level(c.r), gi = nearest_level(c.g), bi = nearest_level(c.b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cube_distance = distance(c, {kLevels[ri], kLevels[gi], kLevels[bi]});
  // The grey ramp: 24 steps 8, 18, ..., 238.
  const int grey_step = std::clamp(((c.r + c.g + c.b) / 3 - 8 + 5) / 10, 0, 23);
  // Adding 5 before dividing rounds to the nearest step: a mean of 128 gives (128 - 8 + 5) / 10 =
  // 12, which is grey 128 and index 244. A mean of 255 gives 25, which the clamp holds at 23.
  const int grey = 8 + 10 * grey_step;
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
  // On a line of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is
  // the empty string.
  std::string s;
  for (const auto& c : cells_[n]) s += c.ch;
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Changed panel content is read once its generation stands still between two updates, or after
// kMaxLag of steady change, so that a screen is seldom caught half drawn. Switching the panel on
// or off is taken up at once.
TerminalView::Changes TerminalView::update() {
  Changes changes;
  const Time now = board_.now();
  const auto& panel = board_.panel;
  const std::uint64_t gen = panel.generation();
  const bool quiet = gen == last_gen_;
  last_gen_ = gen;
  // The time is set at the first change only; renewing it at later ones would let a constantly
  // changing panel put off the reading for ever.
  if (gen != taken_ && !pending_) {
    pending_ = true;
    pending_since_ = now;
  }
  if ((pending_ && (quiet || now - pending_since_ >= kMaxLag)) || panel.showing() != lcd_on_) {
    // A cell that reads as '?' keeps its previous content.
    const Screen screen(panel);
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
  // A LED counts as lit if it was on at the last update, is on now, or has an on event in between,
  // so a flash shorter than a slice still shows.
  for (int i = 0; i < 8; ++i) {
    const auto n = static_cast<std::size_t>(i);
    led_levels_[n] = board_.led(i);
    leds[n] = leds[n] || led_levels_[n];
  }
  const vboard::PinEvents& events = board_.pin_events();
  bool sounding = events.beeping();
  for (const auto& e : events.events()) {
    // The sequence number keeps an event that is still in the list from counting in a second
    // update.
    if (e.seq <= pin_seq_) continue;
    if (e.kind == vboard::PinEvent::Kind::Led && e.on) leds[static_cast<std::size_t>(e.index)] = true;
    if (e.kind != vboard::PinEvent::Kind::Led) sounding = true;
  }
  pin_seq_ = events.seq();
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
  // The remainder of a negative number is negative in C++, so n is added before the second one:
  // with 10 entries, stepping -1 from 0 gives (-1 + 10) % 10 = 9. The catalogue must not be empty.
  shown_ = ((shown_ + delta) % n + n) % n;
  show();
}

void SampleChoice::white() {
  shown_ = 0;
  show();
}

// shown_ moves to an entry even when no sample can be made for it, so stepping can pass beyond it;
// in_front_ follows only when the sensor gets new counts, and so names what it really sees.
void SampleChoice::show() {
  const auto& all = catalogue();
  const CatalogueEntry& e = all[static_cast<std::size_t>(shown_)];
  std::string why;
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

// ---- drawing ----------------------------------------------------------------------------------

namespace {

constexpr int kLcdTop = 1;  // rows of the frame, 1-based as the terminal counts them
// The 2 accounts for the top and bottom borders around the panel's lines.
constexpr int kIndicatorRow = kLcdTop + Screen::kLines + 2;
constexpr int kStatusRow = kIndicatorRow + 1;
constexpr int kKeysRow = kStatusRow + 1;
static_assert(kKeysRow == kMinRows);
constexpr std::string_view kKeyHint = "0-5 press  )!@#$% hold  space let go  n/p/w sample  q quit";
// A longer hint would wrap on the narrowest terminal accepted.
static_assert(kKeyHint.size() <= kMinColumns);

std::string at(int row) {
  return "\x1b[" + std::to_string(row) + ";1H";
}
// The reset precedes the erase because many terminals fill the erased part with the current
// background colour.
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
    // fg and bg start empty on each row because the previous row ended with a reset; the first
    // cell therefore always sets its background.
    for (int c = 0; c < Screen::kColumns; ++c) {
      const Cell& cell = view.cell(l, c);
      // A panel that is asleep or switched off shows nothing: dark.
      const bool blank = !view.lcd_on() || cell.ch == ' ';
      const std::string want_bg = sgr_colour(view.lcd_on() ? cell.background : 0x0000, true, mode);
      if (want_bg != bg) out += bg = want_bg;
      if (!blank) {
        const std::string want_fg = sgr_colour(cell.colour, false, mode);
        if (want_fg != fg) out += fg = want_fg;
      }
      out += blank ? ' ' : cell.ch;
    }
    out += "\x1b[0m|" + std::string(kEndLine);
  }
  out += at(kLcdTop + Screen::kLines + 1) + border() + kEndLine;
  return out;
}

std::string render_indicators(const TerminalView& view, ColourMode mode) {
  std::string out = at(kIndicatorRow) + "LEDs";
  for (int i = 0; i < 8; ++i)
    out += view.led(i) ? " " + sgr_colour(0xF800, false, mode) + "\x1b[1m*\x1b[0m" : std::string(" .");
  out += view.buzzing() ? "   buzzer \x1b[1mBEEP\x1b[0m" : "   buzzer     ";
  return out + kEndLine;
}

std::string render_status(const std::string& status) {
  // The status is cut to the minimum width so that it cannot wrap onto the key hint below.
  return at(kStatusRow) + status.substr(0, kMinColumns) + kEndLine + at(kKeysRow) + std::string(kKeyHint) +
         kEndLine;
}

std::string render_too_small(int columns, int rows) {
  return "\x1b[0m\x1b[2J\x1b[HTerminal too small (" + std::to_string(columns) + " x " + std::to_string(rows) +
         "): needs " + std::to_string(kMinColumns) + " x " + std::to_string(kMinRows);
}

// ---- the terminal -----------------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t g_signal = 0;     // SIGINT, SIGTERM or SIGHUP: quit
volatile std::sig_atomic_t g_suspend = 0;    // SIGTSTP (Ctrl-Z): give the terminal back, then stop
volatile std::sig_atomic_t g_continued = 0;  // SIGCONT: take the terminal again

// Only flags are set here, because stream output and most other calls are not allowed in a signal
// handler.
extern "C" void on_signal(int signal) {
  if (signal == SIGTSTP)
    g_suspend = 1;
  else if (signal == SIGCONT)
    g_continued = 1;
  else
    g_signal = signal;
}

// Raw keys without echo, the alternate screen, no cursor; all undone on the way out, also after
// Ctrl-C (SIGINT) or SIGTERM, which end the loop instead of the process, and while the program
// is stopped by Ctrl-Z.
class RawTerminal {
 public:
  RawTerminal() {
    tcgetattr(STDIN_FILENO, &saved_);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // The handlers go in before raw mode, so that a signal such as SIGINT cannot end the process
    // with the terminal still raw.
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &saved_actions_[i]);
    enter();
  }
  ~RawTerminal() {
    // The terminal is restored while the handlers are still in place; in the other order a signal
    // in between could kill the process in raw mode.
    leave();
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_actions_[i], nullptr);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  void enter() {
    termios raw = saved_;
    // ISIG is left as it was, so Ctrl-C and Ctrl-Z can still arrive as signals rather than as
    // keys.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both values 0, read returns at once when no key waits; the main loop depends on this to
    // keep running.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::cout << "\x1b[?1049h\x1b[?25l\x1b[2J" << std::flush;
  }
  void leave() {
    std::cout << "\x1b[0m\x1b[?25h\x1b[?1049l" << std::flush;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  // Ctrl-Z: the terminal as it was, then the stop the key asks for; back in raw mode once
  // continued.
  void suspend() {
    leave();
    // With on_signal installed, raise would only set g_suspend again, so the default action is put
    // back for the stop.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    sigaction(SIGTSTP, &dfl, &mine);
    raise(SIGTSTP);
    // cppcheck-suppress unreachableCode ; raise() returns once the shell resumes the program
    sigaction(SIGTSTP, &mine, nullptr);
    enter();
  }

 private:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
  termios saved_{};
  std::array<struct sigaction, kSignals.size()> saved_actions_{};
};

struct Size {
  int columns, rows;
  bool operator==(const Size&) const = default;
};
Size terminal_size() {
  winsize ws{};
  // If the size cannot be had, the minimum is assumed, so the frame is drawn instead of the
  // too-small message.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {kMinColumns, kMinRows};
  return {ws.ws_col, ws.ws_row};
}

// Returns 0 on the quit key, or 128 plus the signal number: SIGINT, 2, gives 130.
int loop(Machine& m, RawTerminal& term, ColourMode mode) {
  auto& board = m.board();
  TerminalView view(board);
  SampleChoice sample(board.sensor);
  std::array<Time, 6> release_at{};  // end of a key's timed press, 0 when none
  std::array<bool, 6> held{};
  std::string status, drawn_status;
  Size drawn_size{0, 0};
  bool too_small = false;
  Pacer pacer(m.now());
  constexpr Time kSlice = 10 * vboard::kCyclesPerMs;

  for (;;) {
    if (g_signal != 0) return 128 + g_signal;
    if (g_suspend != 0 || g_continued != 0) {
      if (g_suspend != 0) {
        g_suspend = 0;
        term.suspend();  // returns once continued
      } else {
        term.enter();  // stopped and continued from elsewhere
      }
      // Resuming from suspend() also raises SIGCONT; clearing the flag after either branch avoids
      // entering raw mode a second time.
      g_continued = 0;
      // No size from terminal_size() equals 0 x 0, so the comparison below forces a full redraw.
      drawn_size = {0, 0};  // everything again
      // The stop is not made up for: real-time pace from here.
      pacer.restart(m.now());
    }
    char key = 0;
    // All waiting keys are handled before the machine runs on, so they act at the same virtual
    // time.
    while (read(STDIN_FILENO, &key, 1) == 1) {
      const KeyAction a = key_action(key);
      using K = KeyAction::Kind;
      const auto n = static_cast<std::size_t>(a.button);
      switch (a.kind) {
        case K::Quit:
          return 0;
        case K::Press:
          // A timed press on a held button is ignored, since its release would let the button go.
          // Repeating a press that is still running moves its end.
          if (held[n]) break;
          board.press(a.button);
          release_at[n] = m.now() + (a.button == 4 ? Scenario::kDefaultErasePress : Scenario::kDefaultPress);
          break;
        case K::ToggleHold:
          held[n] = !held[n];
          // Drops a pending timed release, which would otherwise end the hold.
          release_at[n] = 0;
          board.set_button(a.button, held[n]);
          break;
        case K::ReleaseAll:
          // Only held buttons are let go here; timed presses still end at their own time.
          for (int b = 0; b < 6; ++b)
            if (held[static_cast<std::size_t>(b)]) board.release(b);
          held = {};
          break;
        case K::NextSample:
          sample.step(1);
          break;
        case K::PreviousSample:
          sample.step(-1);
          break;
        case K::WhiteSample:
          sample.white();
          break;
        case K::None:
          break;
      }
    }

    m.run_for(kSlice);
    // Releases are checked once per slice, so a press can last up to almost 10 ms longer than
    // asked.
    for (int b = 0; b < 6; ++b) {
      auto& at_time = release_at[static_cast<std::size_t>(b)];
      if (at_time != 0 && m.now() >= at_time) {
        board.release(b);
        at_time = 0;
      }
    }
    const TerminalView::Changes changes = view.update();

    status = sample.status();
    std::string held_list;
    for (int b = 0; b < 6; ++b)
      if (held[static_cast<std::size_t>(b)]) held_list.append(" ").append(std::to_string(b));
    if (!held_list.empty()) status = std::string("held:").append(held_list).append("  ").append(status);

    const Size size = terminal_size();
    std::string out;
    if (size.columns < kMinColumns || size.rows < kMinRows) {
      // The message is written on becoming too small and on further resizing, not on every pass.
      if (!too_small || size != drawn_size) out = render_too_small(size.columns, size.rows);
      too_small = true;
    } else {
      // Coming back from too small needs everything redrawn: the message replaced the frame, and
      // changes reported meanwhile were not drawn.
      const bool all = too_small || size != drawn_size;
      if (all) out = "\x1b[0m\x1b[2J";
      too_small = false;
      if (all || changes.lcd) out += render_lcd(view, mode);
      if (all || changes.indicators) out += render_indicators(view, mode);
      if (all || status != drawn_status) out += render_status(status);
      drawn_status = status;
    }
    drawn_size = size;
    if (!out.empty()) std::cout << out << std::flush;

    std::this_thread::sleep_until(pacer.due(m.now()));
  }
}

}  // namespace

int run_terminal(Machine& m) {
  // Flags left from an earlier run would end or suspend this one in its first pass.
  g_signal = 0;
  g_suspend = 0;
  g_continued = 0;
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
