// The instrument's running: the loop that runs it at real-time pace in slices, the tests'
// advance, and what each slice changed for the page.
#include <algorithm>
#include <chrono>

#include "server.hpp"
#include "sim/toolkit/pacer.hpp"

namespace sim::web {

namespace {

using vboard::Time;
using Clock = std::chrono::steady_clock;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PanelServer::advance(Time dt) {
  {
    std::lock_guard lock(mutex_);
    const Time end = machine_.now() + dt;
    while (machine_.now() < end) {
      machine_.run_until(std::min(end, machine_.now() + kSlice));
      slice_done();
    }
  }
  notify();
}

void PanelServer::loop() {
  Pacer pacer(0);
  {
    std::lock_guard lock(mutex_);
    pacer.restart(machine_.now());
  }
  while (!stopping_) {
    Time t = 0;
    {
      std::lock_guard lock(mutex_);
      try {
        machine_.run_for(kSlice);
      } catch (const ImageFault& e) {
        fault_ = e.what();
        changed();
        notify();
        return;
      }
      slice_done();
      t = machine_.now();
    }
    notify();
    const auto due = pacer.due(t);
    std::unique_lock lock(mutex_);
    changed_cv_.wait_until(lock, due, [this] { return stopping_.load(); });
  }
}

std::optional<std::string> PanelServer::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

// Compares the board's counters with those seen after the previous slice and marks a change where
// they differ. The caller holds mutex_, which also covers the state updated here.
void PanelServer::slice_done() {
  auto& board = machine_.board();
  if (board.pin_events().seq() != pin_seq_) {
    pin_seq_ = board.pin_events().seq();
    changed();
  }
  if (board.panel.generation() != frame_.generation || board.panel.showing() != frame_.showing) {
    frame_.generation = board.panel.generation();
    frame_.showing = board.panel.showing();
    frame_.wall_ms = wall_ms();
    changed();
  }
  if (board.eeprom.write_cycles() != eeprom_cycles_) {
    eeprom_cycles_ = board.eeprom.write_cycles();
    memory_.write_done(board.eeprom);
    changed();
  }
  // Clients that stopped asking let go of what they hold; short presses end.
  if (holds_.settle(machine_.now(), Clock::now())) changed();
}

}  // namespace sim::web
