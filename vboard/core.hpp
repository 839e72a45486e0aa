// Cortex-M3 system control space: NVIC (enable, pending, active, priority), the system handler
// priorities and ICSR of the SCB, and SysTick. The model keeps exception state; taking an
// exception (running its handler) is the CPU side's job, through next_exception/activate/deactivate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Core : public Device {
 public:
  static constexpr int kSysTick = 15;
  static constexpr int kIrqCount = 35;  // LPC17xx external interrupts 0..34
  static constexpr int kExceptions = 16 + kIrqCount;
  static constexpr int kThreadPriority = 256;  // below every exception priority

  Core(Scheduler& sched, Problems& problems, std::function<double()> cclk_hz);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Interrupt request line of external interrupt `irq` (level-sensitive).
  void set_irq_line(int irq, bool level);

  // The pending, enabled exception of highest priority that pre-empts a context running at
  // `current_priority`, or 0 when none does.
  [[nodiscard]] int next_exception(int current_priority) const;
  // Cheap test before next_exception: anything pending that is not already active.
  [[nodiscard]] bool anything_pending() const { return (pending_ & ~active_) != 0; }
  [[nodiscard]] int priority(int exception) const;
  void activate(int exception);
  void deactivate(int exception);

  [[nodiscard]] bool systick_running() const { return (ctrl_ & 1) != 0 && tick_.armed(); }
  [[nodiscard]] Time systick_period() const { return period_; }
  [[nodiscard]] bool irq_enabled(int irq) const { return (enabled_[irq / 32] >> (irq % 32) & 1) != 0; }

  void reset();

 private:
  void on_tick();
  void restart_count();

  Scheduler& sched_;
  Problems& problems_;
  std::function<double()> cclk_hz_;
  Scheduler::Timer& tick_;

  // One bit per exception number.
  std::uint64_t pending_ = 0;
  std::uint64_t active_ = 0;
  static constexpr std::uint64_t bit(int e) { return std::uint64_t{1} << e; }
  std::array<bool, kIrqCount> line_{};
  std::array<std::uint32_t, 2> enabled_{};
  std::array<std::uint8_t, kIrqCount> irq_priority_{};
  std::array<std::uint8_t, 12> shp_{};  // exceptions 4..15

  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  bool countflag_ = false;
  Time period_ = 0;
};

}  // namespace vboard
