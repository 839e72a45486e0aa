#include "raw_terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace sim {

namespace {

volatile std::sig_atomic_t g_signal = 0;     // SIGINT, SIGTERM or SIGHUP: quit
volatile std::sig_atomic_t g_suspend = 0;    // SIGTSTP (Ctrl-Z): give the terminal back, then stop
volatile std::sig_atomic_t g_continued = 0;  // SIGCONT: take the terminal again

extern "C" void on_signal(int signal) {
  if (signal == SIGTSTP)
    g_suspend = 1;
  else if (signal == SIGCONT)
    g_continued = 1;
  else
    g_signal = signal;
}

}  // namespace

RawTerminal::RawTerminal() {
  g_signal = 0;
  g_suspend = 0;
  g_continued = 0;
  tcgetattr(STDIN_FILENO, &saved_);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &saved_actions_[i]);
  enter();
}

RawTerminal::~RawTerminal() {
  leave();
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_actions_[i], nullptr);
}

int RawTerminal::quit_signal() const {
  return g_signal;
}

bool RawTerminal::resume_after_stop() {
  if (g_suspend == 0 && g_continued == 0) return false;
  if (g_suspend != 0) {
    g_suspend = 0;
    suspend();  // returns once continued
  } else {
    enter();  // stopped and continued from elsewhere
  }
  g_continued = 0;
  return true;
}

std::optional<char> RawTerminal::key() {
  char key = 0;
  if (read(STDIN_FILENO, &key, 1) != 1) return std::nullopt;
  return key;
}

TerminalSize RawTerminal::size(TerminalSize fallback) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return fallback;
  return {ws.ws_col, ws.ws_row};
}

void RawTerminal::enter() {
  termios raw = saved_;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  std::cout << "\x1b[?1049h\x1b[?25l\x1b[2J" << std::flush;
}

void RawTerminal::leave() {
  std::cout << "\x1b[0m\x1b[?25h\x1b[?1049l" << std::flush;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

// Ctrl-Z: the terminal as it was, then the stop the key asks for; back in raw mode once
// continued.
void RawTerminal::suspend() {
  leave();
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

}  // namespace sim
