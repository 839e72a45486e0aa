#include "terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/scenario.hpp"
#include "sim/screen.hpp"

namespace sim {

namespace {

using vboard::Time;

// RGB565 to a 24-bit terminal colour.
std::string fg(std::uint16_t c) {
  const unsigned r = (c >> 11 & 0x1F) * 255 / 31, g = (c >> 5 & 0x3F) * 255 / 63, b = (c & 0x1F) * 255 / 31;
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
}

class RawTerminal {
 public:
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

}  // namespace

int run_terminal(Machine& m) {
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

}  // namespace sim
