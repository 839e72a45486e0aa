// The execution engines behind Machine: the firmware compiled for the host on a parked thread,
// or the LPC1768 image on the emulated Cortex-M3. Both move the same board through virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/emulator/cortex_m3.hpp"
#include "vboard/board.hpp"

namespace sim {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the firmware until virtual time `t` (later than now).
  virtual void run_until(vboard::Time t) = 0;
  // Runs until `done` holds, checking it every `step`, no later than `end`; whether it held.
  virtual bool run_until(const std::function<bool()>& done, vboard::Time end, vboard::Time step) = 0;
  // Runs `fn` at thread level in the firmware's context (see Machine::call).
  virtual void call(const std::function<void()>& fn) = 0;
  // The firmware from reset, after the board has been power-cycled.
  virtual void power_cycle() = 0;
  [[nodiscard]] virtual emulator::CortexM3* image_cpu() { return nullptr; }
  // The GDB server's port, 0 without one.
  [[nodiscard]] virtual std::uint16_t gdb_port() const { return 0; }
};

[[nodiscard]] std::unique_ptr<Runner> native_runner(vboard::Board& board);
// Throws emulator::Fault when the image cannot be loaded or the boot ROM would refuse it. With
// `gdb_port`, a GDB server listens there (0: a free port) and the core waits for the debugger.
[[nodiscard]] std::unique_ptr<Runner> image_runner(vboard::Board& board, const std::string& image,
                                                   std::optional<std::uint16_t> gdb_port);

}  // namespace sim
