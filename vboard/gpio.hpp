// LPC17xx fast GPIO ports 0..4 (FIODIR, FIOMASK, FIOPIN, FIOSET, FIOCLR). Inputs read what the
// outside drives (pull-up: 1 when nothing does); outputs read their latch. Every change of a
// pin's level is logged with its time, and listeners hear of it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

struct PinChange {
  Time when;
  unsigned port;
  unsigned bit;
  bool level;
};

class Gpio : public Device {
 public:
  static constexpr unsigned kPorts = 5;
  using Listener = std::function<void(unsigned port, unsigned bit, bool level)>;

  Gpio(Scheduler& sched, std::function<bool()> powered) : sched_(sched), powered_(std::move(powered)) {}

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // The outside world: drive an input low (a pressed button) or let it float back to 1.
  void drive_input(unsigned port, unsigned bit, bool level);
  [[nodiscard]] bool level(unsigned port, unsigned bit) const { return (pins(port) >> bit & 1) != 0; }
  [[nodiscard]] bool is_output(unsigned port, unsigned bit) const { return (dir_[port] >> bit & 1) != 0; }

  void listen(Listener l) { listeners_.push_back(std::move(l)); }
  // The latest pin changes, between kLogKept / 2 and kLogKept of them once that many were made,
  // so that a long run keeps its memory: log()[i] is change number log_first() + i.
  static constexpr std::size_t kLogKept = std::size_t{1} << 16;
  [[nodiscard]] const std::vector<PinChange>& log() const { return log_; }
  [[nodiscard]] std::size_t log_first() const { return log_first_; }
  void clear_log() {  // for long runs that do not read it
    log_first_ += log_.size();
    log_.clear();
  }
  // Time of the latest read of a port's FIOPIN (when the firmware last looked at its inputs).
  [[nodiscard]] Time last_pin_read(unsigned port) const { return last_read_[port]; }
  // Bits that writes of FIOPIN (rather than FIOSET/FIOCLR) have changed, per port.
  [[nodiscard]] std::uint32_t changed_by_pin_writes(unsigned port) const { return pin_write_changes_[port]; }

  void reset();

 private:
  [[nodiscard]] std::uint32_t pins(unsigned port) const {
    return (latch_[port] & dir_[port]) | (ext_[port] & ~dir_[port]);
  }
  void update(unsigned port, std::uint32_t before);

  Scheduler& sched_;
  std::function<bool()> powered_;
  std::array<std::uint32_t, kPorts> dir_{}, mask_{}, latch_{};
  std::array<std::uint32_t, kPorts> ext_{0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF};
  std::array<std::uint32_t, kPorts> pin_write_changes_{};
  std::array<Time, kPorts> last_read_{};
  std::vector<PinChange> log_;
  std::size_t log_first_ = 0;
  std::vector<Listener> listeners_;
};

}  // namespace vboard
