// The LEDs and the buzzer as a person sees and hears them, worked out once from the pin changes:
// LED n on or off, and beeps (bursts of buzzer edges with gaps shorter than kBeepGap) with their
// start, length and tone. The board keeps every beep and LED hold (a few bytes each) for the
// scenario's questions, and the latest kKept events, numbered, for front-ends that follow them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "scheduler.hpp"

namespace vboard {

// A quieter gap than this in the buzzer's pin activity ends a beep.
inline constexpr Time kBeepGap = 2 * kCyclesPerMs;

struct Beep {
  Time start;
  Time duration;
};

struct PinEvent {
  enum class Kind { Led, BeepStart, BeepEnd };
  std::uint64_t seq = 0;  // 1, 2, ... in the order of the events
  Time when = 0;
  Kind kind = Kind::Led;
  int index = 0;    // the LED's number, or the beep's (0, 1, ...)
  bool on = false;  // the LED lit
  double hz = 0;    // a beep's tone, from its first rising edges; 0 for a single edge
};

class PinEvents {
 public:
  static constexpr std::size_t kKept = 4096;
  static constexpr int kLeds = 8;

  // A change of the buzzer's pin at `when`.
  void buzzer(Time when, bool level);
  // LED n's pin changed to `level` at `when` (its holds), or the LED is now `lit` (its pin an
  // output and high: the events; repeats are ignored).
  void led_pin(Time when, int n, bool level);
  void led(Time when, int n, bool lit);
  // Ends a beep whose gap has passed by `now`, the buzzer quiet.
  void settle(Time now, bool buzzer_level);

  // Every beep so far, the one still sounding included once its pin has gone low.
  [[nodiscard]] std::vector<Beep> beeps() const;
  // Times at which LED n's pin went high and low (kNever: still high).
  [[nodiscard]] std::vector<std::pair<Time, Time>> led_holds(int n) const;
  [[nodiscard]] bool led(int n) const { return leds_[static_cast<std::size_t>(n)]; }
  [[nodiscard]] bool beeping() const { return open_.rises > 0; }
  [[nodiscard]] int beep_count() const { return static_cast<int>(beeps_.size()) + (beeping() ? 1 : 0); }

  // The latest events; seq() is the newest one's number (0: none yet).
  [[nodiscard]] const std::deque<PinEvent>& events() const { return events_; }
  [[nodiscard]] std::uint64_t seq() const { return next_seq_ - 1; }

 private:
  struct Burst {
    Time start = 0, last_off = 0, first_rise = 0, last_rise = 0;
    int rises = 0;
    bool announced = false;
  };
  void push(PinEvent e);
  void close_beep();

  std::vector<Beep> beeps_;
  std::array<std::vector<std::pair<Time, Time>>, kLeds> holds_;
  std::array<bool, kLeds> leds_{};
  Burst open_;
  bool buzzer_level_ = false;  // the pin as last seen
  std::deque<PinEvent> events_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace vboard
