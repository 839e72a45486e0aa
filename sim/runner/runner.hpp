// The execution engines behind Machine: the firmware compiled for the host in a parked context
// of its own, or the LPC1768 image on the emulated Cortex-M3. Both move the same board through
// virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/machine.hpp"
#include "vboard/board.hpp"
#include "vboard/boot_rom.hpp"

namespace sim {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the firmware until virtual time `t` (later than now).
  virtual void run_until(vboard::Time t) = 0;
  // Runs until `done` holds, checking it every `step`, no later than `end`; whether it held.
  virtual bool run_until(const std::function<bool()>& done, vboard::Time end, vboard::Time step) = 0;
  // Runs `fn` at thread level in the firmware's context (see Machine::call); the image runs
  // no host code, so the image's runner refuses (std::logic_error) before anything runs.
  virtual void call(const std::function<void()>& fn) = 0;
  // The firmware from reset, after the board has been power-cycled.
  virtual void power_cycle() = 0;
  // The core alone from reset (a debugger's VECTRESET): the processor, NVIC and SysTick; RAM and
  // the peripherals as they are.
  virtual void reset_core() = 0;
  // The run has ended with the simulator's exit status (a debugger attached is told).
  virtual void finished(int /*status*/) {}
  // The image's code read protection word at 0x2FC (erased for the host build).
  [[nodiscard]] virtual std::uint32_t code_read_protection_word() const { return 0xFFFF'FFFF; }
  // Whether the flash holds valid user code (the vector checksum; always for the host build).
  [[nodiscard]] virtual bool valid_user_code() const { return true; }
  // The boot ROM at a power-up or a system reset: its decision from the flash's code and P2.10
  // (button 5) as they are now, kept for in_isp(). Made here alone, for every kind of reset.
  vboard::Boot boot_rom(const vboard::Board& board) {
    const vboard::PinRef pin = vboard::kButtonPins[5];
    const vboard::Boot decision =
        vboard::boot_decision(valid_user_code(), board.gpio.level(pin.port, pin.bit),
                              vboard::crp_level(code_read_protection_word()));
    set_isp(decision != vboard::Boot::UserCode);
    return decision;
  }
  // The boot ROM's decision at the latest reset: ISP instead of the firmware. Kept here alone.
  virtual void set_isp(bool isp) { isp_ = isp; }
  // UART0's pseudo-terminal, "" without one.
  [[nodiscard]] virtual std::string uart0_path() const { return {}; }
  // The JTAG probe's port, 0 without one.
  [[nodiscard]] virtual std::uint16_t jtag_port() const { return 0; }
  [[nodiscard]] bool in_isp() const { return isp_; }
  // A firmware global's word by its symbol's name (see Machine::global).
  [[nodiscard]] virtual std::optional<std::uint32_t> global(std::string_view name, std::uint32_t index) = 0;
  [[nodiscard]] virtual std::optional<RunFigures> figures() const { return std::nullopt; }
  // Whether this runner runs the LPC1768 image on the emulated core.
  [[nodiscard]] virtual bool runs_image() const { return false; }
  // The GDB server's port, 0 without one.
  [[nodiscard]] virtual std::uint16_t gdb_port() const { return 0; }
  // Where a GDB server's debugger has the core; any thread may ask.
  [[nodiscard]] virtual DebuggerState debugger() const { return DebuggerState::None; }

 protected:
  bool isp_ = false;  // the boot loader waits for a host on UART0; the firmware does not run
};

[[nodiscard]] std::unique_ptr<Runner> native_runner(vboard::Board& board);
// Throws ImageFault when the image cannot be loaded or the boot ROM would refuse it; an
// empty `image` runs what the board's flash holds. With
// `gdb_port`, a GDB server listens there (0: a free port) and the core waits for the debugger.
using ChipOptions = Machine::Chip;
[[nodiscard]] std::unique_ptr<Runner> image_runner(vboard::Board& board, const ChipOptions& chip);

// The machine's runner, for the image runner's back door to its core (image_core.hpp).
struct RunnerAccess {
  // cppcheck-suppress constParameter ; the runner is handed out to be driven, as the machine is
  [[nodiscard]] static Runner& of(Machine& m) { return *m.runner_; }
};

}  // namespace sim
