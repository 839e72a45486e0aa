// The CPU side of the host build: the firmware runs natively; each register access goes to the
// virtual board by address and costs virtual time, waits let time run, and due exceptions are
// taken by calling their handlers, nested by priority as the Cortex-M3 does.
#pragma once

#include <cstddef>
#include <functional>

#include "vboard/board.hpp"

namespace hostcpu {

using Handler = void (*)();

class Cpu {
 public:
  static constexpr vboard::Time kAccessCycles = 2;  // a peripheral register access
  static constexpr vboard::Time kEntryCycles = 12;  // exception entry (stacking)
  static constexpr vboard::Time kExitCycles = 10;   // exception return
  static constexpr vboard::Time kSpinCycles = 5;    // one pass of the three-instruction delay loop
  static constexpr vboard::Time kIdleStep = 100 * vboard::kCyclesPerUs;  // longest relax step

  // The board to run on and the vector table, indexed by exception number.
  void attach(vboard::Board* board, const Handler* vectors, std::size_t count);
  [[nodiscard]] vboard::Board& board() { return *board_; }

  // Runs virtual time forward by `cycles`, taking exceptions that fall due on the way. Most
  // steps cross no event, stop point or pending exception: those only move the clock.
  void advance(vboard::Time cycles) {
    vboard::Scheduler& sched = board_->sched;
    const vboard::Time target = sched.now() + cycles;
    if (target < stop_at && !board_->core.anything_pending() && sched.skip_to(target)) return;
    advance_through_events(target);
  }
  // A pass of a busy-wait: time runs on to the next event (or the stop point).
  void relax();

  // Virtual time at which `at_stop` is called from within the firmware's context; it returns
  // when the firmware may go on (and may throw to unwind the firmware).
  vboard::Time stop_at = vboard::kNever;
  std::function<void()> at_stop;

  // Back to thread mode with no exception active (power-on).
  void reset() { current_priority_ = vboard::Core::kThreadPriority; }
  [[nodiscard]] int current_priority() const { return current_priority_; }

 private:
  void advance_through_events(vboard::Time target);
  void take_exceptions();

  vboard::Board* board_ = nullptr;
  const Handler* vectors_ = nullptr;
  std::size_t vector_count_ = 0;
  int current_priority_ = vboard::Core::kThreadPriority;
};

// The one CPU of this process.
Cpu& cpu();

}  // namespace hostcpu
