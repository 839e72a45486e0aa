// The terminal the interactive front-end draws on: raw keys without echo, the alternate screen,
// no cursor; all undone on the way out, also after Ctrl-C (SIGINT), SIGTERM or SIGHUP, which end
// the key loop instead of the process, and while the program is stopped by Ctrl-Z. One at a
// time: it takes those signals for itself while it exists.
#pragma once

#include <termios.h>

#include <array>
#include <csignal>
#include <optional>

namespace sim {

struct TerminalSize {
  int columns, rows;
  bool operator==(const TerminalSize&) const = default;
};

class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // The signal that asked to quit (SIGINT, SIGTERM or SIGHUP), 0 while none has.
  [[nodiscard]] int quit_signal() const;
  // After Ctrl-Z, gives the terminal back and stops until continued, then takes it again; true
  // when the program was stopped and continued (by Ctrl-Z or from elsewhere), so that everything
  // is to be drawn again.
  bool resume_after_stop();
  // The next key typed, nullopt when none is waiting (it never waits).
  [[nodiscard]] std::optional<char> key();
  // The terminal's size; `fallback` when it cannot say.
  [[nodiscard]] static TerminalSize size(TerminalSize fallback);

 private:
  void enter();
  void leave();
  void suspend();

  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
  termios saved_{};
  std::array<struct sigaction, kSignals.size()> saved_actions_{};
};

}  // namespace sim
