/*
 * Turns timed pin edges into beeps, LED holds and a numbered queue of events. buzzer() gathers
 * edges in open_ until a rise after a long enough gap, or settle(), passes the burst to
 * close_beep(), which stores it and reports its end. Times must not run backwards, as gaps and
 * lengths are plain differences.
 */
#include "pin_events.hpp"

namespace vboard {

void PinEvents::push(PinEvent e) {
  e.seq = next_seq_++;
  events_.push_back(e);
  if (events_.size() > kKept) events_.pop_front();
}

void PinEvents::close_beep() {
  const int id = static_cast<int>(beeps_.size());
  // A burst with a single rise has no period to measure and was not announced, so its start goes
  // out here with 0 Hz, ahead of its end.
  if (!open_.announced) push({0, open_.start, PinEvent::Kind::BeepStart, id, true, 0});
  push({0, open_.last_off, PinEvent::Kind::BeepEnd, id, false, 0});
  beeps_.push_back({open_.start, open_.last_off - open_.start});
  open_ = {};
}

void PinEvents::buzzer(Time when, bool level) {
  const bool was = buzzer_level_;
  buzzer_level_ = level;
  if (!level) {
    // A low after a low (the pin set up again after a power cycle) ends nothing.
    if (open_.rises > 0 && was) open_.last_off = when;
    return;
  }
  if (open_.rises > 0 && when - open_.last_off >= kBeepGap && open_.last_off >= open_.start) close_beep();
  if (open_.rises == 0) {
    open_ = {when, when, when, when, 1, false};
    return;
  }
  ++open_.rises;
  open_.last_rise = when;
  if (!open_.announced) {
    // Rising edges a period apart give the tone.
    const double hz = (open_.rises - 1) * static_cast<double>(kCyclesPerSecond) /
                      static_cast<double>(open_.last_rise - open_.first_rise);
    push({0, open_.start, PinEvent::Kind::BeepStart, static_cast<int>(beeps_.size()), true, hz});
    open_.announced = true;
  }
}

void PinEvents::led_pin(Time when, int n, bool level) {
  auto& holds = holds_[static_cast<std::size_t>(n)];
  // A high during an open hold moves that hold's start to the later time; a low without an open
  // hold is dropped.
  const bool open = !holds.empty() && holds.back().second == kNever;
  if (level && open)
    holds.back().first = when;
  else if (level)
    holds.emplace_back(when, kNever);
  else if (open)
    holds.back().second = when;
}

void PinEvents::led(Time when, int n, bool lit) {
  const auto i = static_cast<std::size_t>(n);
  if (leds_[i] == lit) return;
  leds_[i] = lit;
  push({0, when, PinEvent::Kind::Led, n, lit, 0});
}

void PinEvents::settle(Time now, bool buzzer_level) {
  // last_off begins equal to start, so the strict comparison leaves a burst open until its pin has
  // gone low once.
  if (open_.rises > 0 && !buzzer_level && open_.last_off > open_.start && now - open_.last_off >= kBeepGap)
    close_beep();
}

std::vector<Beep> PinEvents::beeps() const {
  std::vector<Beep> out = beeps_;
  if (open_.rises > 0 && open_.last_off > open_.start)
    out.push_back({open_.start, open_.last_off - open_.start});
  return out;
}

std::vector<std::pair<Time, Time>> PinEvents::led_holds(int n) const {
  return holds_[static_cast<std::size_t>(n)];
}

}  // namespace vboard
