// colorimeter-sim: the instrument's firmware on the virtual board.
//
//   colorimeter-sim                   interactive in a terminal (keys 0-5 press the buttons,
//                                     q quits); without a terminal, runs a short demo
//   colorimeter-sim --script FILE|-   runs a scenario as fast as the host can
//   --eeprom FILE                     the EEPROM's contents live in FILE (raw bytes)
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "demo.hpp"
#include "machine.hpp"
#include "scenario.hpp"
#include "screen.hpp"

namespace {

using vboard::Time;

int usage(const std::string& why) {
  std::cerr << "colorimeter-sim: " << why << "\nusage: colorimeter-sim [--script FILE|-] [--eeprom FILE]\n";
  return 2;
}

void report_problems(const vboard::Board& board) {
  for (const auto& p : board.problems.list()) std::cerr << "colorimeter-sim: board: " << p << "\n";
}

// RGB565 to a 24-bit terminal colour.
std::string fg(std::uint16_t c) {
  const unsigned r = (c >> 11 & 0x1F) * 255 / 31, g = (c >> 5 & 0x3F) * 255 / 63, b = (c & 0x1F) * 255 / 31;
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
}

class RawTerminal {
 public:
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  RawTerminal() {
    tcgetattr(STDIN_FILENO, &saved_);
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::cout << "\x1b[?25l\x1b[2J";
  }
  ~RawTerminal() {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    std::cout << "\x1b[0m\x1b[?25h\n";
  }

 private:
  termios saved_{};
};

void draw(const sim::Screen& s, const vboard::Board& board) {
  std::ostringstream out;
  out << "\x1b[H";
  for (int l = 0; l < sim::Screen::kLines; ++l) {
    out << "\x1b[48;2;255;255;255m";
    for (int c = 0; c < sim::Screen::kColumns; ++c) out << fg(s.cell(l, c).colour) << s.cell(l, c).ch;
    out << "\x1b[0m\n";
  }
  out << "LEDs ";
  for (int i = 0; i < 8; ++i) out << (board.led(i) ? "\x1b[31m*\x1b[0m" : ".");
  out << (board.buzzer() ? "  beep" : "      ") << "\n";
  out << "keys 0-5: buttons (0 store, 1 identify, 2 next, 3 previous, 4 erase, 5 measure), q: quit\n";
  std::cout << out.str() << std::flush;
}

int interactive(sim::Machine& m) {
  RawTerminal term;
  auto& board = m.board();
  board.sensor.set_sample({1224, 1030, 870, 3150});
  std::array<Time, 6> release_at{};
  std::uint64_t drawn = ~0ull;
  const auto start = std::chrono::steady_clock::now();
  const Time t0 = m.now();
  constexpr Time kSlice = 10 * vboard::kCyclesPerMs;
  for (;;) {
    char key = 0;
    while (read(STDIN_FILENO, &key, 1) == 1) {
      if (key == 'q') return 0;
      if (key >= '0' && key <= '5') {
        const int n = key - '0';
        board.press(n);
        release_at[n] = m.now() + (n == 4 ? sim::Scenario::kDefaultErasePress : sim::Scenario::kDefaultPress);
      }
    }
    m.run_for(kSlice);
    for (int n = 0; n < 6; ++n)
      if (release_at[n] != 0 && m.now() >= release_at[n]) {
        board.release(n);
        release_at[n] = 0;
      }
    if (board.panel.generation() != drawn) {
      drawn = board.panel.generation();
      draw(sim::Screen(board.panel), board);
    }
    // Real-time pace: virtual time never runs ahead of the wall clock.
    const auto due = start + std::chrono::nanoseconds((m.now() - t0) * 10);
    std::this_thread::sleep_until(due);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, eeprom;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--script" || a == "--eeprom") && i + 1 < argc)
      (a == "--script" ? script : eeprom) = argv[++i];
    else if (a == "--help" || a == "-h")
      return usage("the firmware of the colour-measuring instrument on the virtual board"), 0;
    else
      return usage("bad option '" + a + "'");
  }

  sim::Machine machine;
  if (!eeprom.empty()) machine.board().eeprom.use_image(eeprom);

  int rc = 0;
  if (!script.empty()) {
    sim::Scenario scenario(machine, std::cout);
    if (script == "-") {
      rc = scenario.run(std::cin, "<stdin>", std::cerr);
    } else {
      std::ifstream in(script);
      if (!in) return usage("cannot read script '" + script + "'");
      rc = scenario.run(in, script, std::cerr);
    }
  } else if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {
    rc = interactive(machine);
  } else {
    std::cout << "colorimeter-sim: no terminal and no script; running the demo scenario\n";
    sim::Scenario scenario(machine, std::cout);
    std::istringstream in(sim::kDemoScenario);
    rc = scenario.run(in, "demo", std::cerr);
  }
  report_problems(machine.board());
  return rc;
}
