// The instrument on the virtual board, as the tests use it: time in milliseconds, buttons,
// and the screen read back from the panel's pixels.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "record_fixture.hpp"
#include "sim/machine.hpp"
#include "sim/screen.hpp"

namespace test {

using vboard::Time;

constexpr Time ms(double v) {
  return static_cast<Time>(v * vboard::kCyclesPerMs);
}
constexpr Time us(double v) {
  return static_cast<Time>(v * vboard::kCyclesPerUs);
}
constexpr Time kScan = 210'000;  // one button scan period, 2.1 ms

// The transactions of a bus trace in the trace's notation, one string each, from event `from` on.
inline std::vector<std::string> transactions(const std::vector<vboard::TraceEvent>& trace,
                                             std::size_t from = 0) {
  std::vector<std::string> out;
  std::vector<vboard::TraceEvent> current;
  for (std::size_t i = from; i < trace.size(); ++i) {
    if (trace[i].kind == vboard::TraceEvent::Kind::Start && !current.empty()) {
      out.push_back(vboard::format_trace(current));
      current.clear();
    }
    current.push_back(trace[i]);
  }
  if (!current.empty()) out.push_back(vboard::format_trace(current));
  return out;
}

// The same with each run of the EEPROM's acknowledge polls as one string, "polled N": N polls
// refused while its write cycle ran (S 50W NA P), then the one answered, which sends the word
// address of the write and nothing more (S 50W A 00 A 18 A P).
inline bool answered_poll(const std::string& t) {
  return t.size() == 19 && t.starts_with("S 50W A ") && t.ends_with(" A P");
}
inline std::vector<std::string> polls_collapsed(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  int refused = 0;
  for (const std::string& t : all) {
    if (t == "S 50W NA P") {
      ++refused;
    } else if (refused > 0 && answered_poll(t)) {
      out.push_back("polled " + std::to_string(refused));
      refused = 0;
    } else {
      if (refused > 0) out.push_back("polled " + std::to_string(refused) + ", no answer");
      refused = 0;
      out.push_back(t);
    }
  }
  if (refused > 0) out.push_back("polled " + std::to_string(refused) + ", no answer");
  return out;
}

// Whether the screen shows `expected` from line `first` on. A mismatch is one failure with the
// lines side by side: "  n: text" where they agree, "- n: expected" and "+ n: shown" where not.
//   EXPECT_TRUE(shows(screen(), 7, {"x=0.31 y=0.33", "C=03150", "Num Color = 0000"}));
inline ::testing::AssertionResult shows(const sim::Screen& s, int first,
                                        std::initializer_list<std::string_view> expected) {
  std::string diff;
  bool same = true;
  int n = first;
  for (const std::string_view want : expected) {
    const std::string got = s.line(n);
    const std::string at = std::to_string(n) + ": \"";
    if (got == want) {
      diff += "  " + at + got + "\"\n";
    } else {
      same = false;
      diff += "- " + at + std::string(want) + "\"\n+ " + at + got + "\"\n";
    }
    ++n;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "lines " << first << " to " << n - 1 << " (- expected, + shown):\n"
                                       << diff;
}

class Instrument : public ::testing::Test {
 protected:
  sim::Machine m;
  vboard::Board& board = m.board();

  // A white tile in front of the sensor unless a test says otherwise.
  Instrument() { board.sensor.set_sample({1224, 1030, 870, 3150}); }

  void TearDown() override {
    for (const auto& p : board.problems.list()) ADD_FAILURE() << "board reported: " << p;
  }

  [[nodiscard]] sim::Screen screen() const { return sim::Screen(board.panel); }
  void run_ms(double v) { m.run_for(ms(v)); }

  // The screen waits of every suite. Each looks at the screen only once the panel has been written
  // and then left alone for a millisecond, so a screen is never matched half drawn; a wait that
  // runs out fails the test with what the screen shows.
  //
  // Runs until the screen satisfies `done` (described by `what`), at most `limit`.
  void until(const std::function<bool(const sim::Screen&)>& done, const std::string& what,
             Time limit = ms(60'000)) {
    ASSERT_TRUE(run_until_screen(done, limit)) << "screen never showed " << what << "; it shows:\n"
                                               << screen().dump();
  }
  // Runs until the screen shows `text`.
  void until(const std::string& text, Time limit = ms(60'000)) {
    until([&](const sim::Screen& s) { return s.contains(text); }, "\"" + text + "\"", limit);
  }
  // Start-up up to the finished sensor initialisation screen.
  void boot() {
    until([](const sim::Screen& s) { return s.line(6) == "REG_CTL= 000019"; }, "the finished start-up",
          ms(10'000));
  }

  // How the waits move virtual time: the machine runs on its own. A suite whose front-end must
  // also take in what ran (the browser panel's server) extends this.
  virtual bool run_until_screen(const std::function<bool(const sim::Screen&)>& done, Time limit) {
    return m.run_until_screen(done, limit);
  }

  // Holds a button for `hold`, then lets go for 20 ms.
  void press(int button, Time hold = ms(150)) {
    board.press(button);
    m.run_for(hold);
    board.release(button);
    m.run_for(ms(20));
  }

  // Holds a button for exactly `scans` scans: pressed just after one scan, released just
  // after the `scans`-th scan that followed.
  void press_for_scans(int button, int scans) {
    const unsigned port = vboard::kButtonPins[static_cast<std::size_t>(button)].port;
    // Find a scan instant: the tick reads the buttons' port every 2.1 ms.
    const Time seen = board.gpio.last_pin_read(port);
    while (board.gpio.last_pin_read(port) == seen) m.run_for(us(50));
    m.run_for(us(1));
    board.press(button);
    m.run_for(kScan * static_cast<Time>(scans));
    board.release(button);
  }

  [[nodiscard]] std::vector<vboard::Beep> beeps() const { return board.beeps(); }

  // Record n of the EEPROM, read and written directly.
  [[nodiscard]] Record record(std::size_t n) const {
    Record r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = board.eeprom.contents()[r.size() * n + i];
    return r;
  }
  void put(std::size_t n, const Record& r) {
    for (std::size_t i = 0; i < r.size(); ++i) board.eeprom.poke(r.size() * n + i, r[i]);
  }
};

}  // namespace test
