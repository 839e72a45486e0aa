// The instrument on the virtual board: the board, the firmware running on it, and the controls
// a test or the simulator front-end uses to move virtual time and to power-cycle it.
//
// The firmware runs one of two ways (runner/runner.hpp): compiled for the host, or as the
// LPC1768 image on the emulated Cortex-M3. Either runs only inside the run_* calls, so
// everything is deterministic. A fault of the image (ImageFault) is thrown out of the run_*
// calls. Only one host-build Machine may exist at a time. Whatever a
// front-end, the log or a tool reads of the firmware (its globals, the run's figures, the boot
// ROM's decision) it reads here, alike for both builds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "measurement_log.hpp"
#include "screen.hpp"
#include "vboard/board.hpp"
#include "vboard/boot_rom.hpp"

namespace sim {

class Runner;
struct RunnerAccess;  // runner/runner.hpp

// The image stopped, or could not run at all: a bad image, a write to flash, an unmapped
// access, an undefined instruction, a stack overflow, ... The message says what, where (PC and
// symbol) and at which address.
class ImageFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a GDB server's debugger has the image's core: none attached (or no server), waiting
// for one at reset, halted by it, or running on its continue.
enum class DebuggerState : std::uint8_t { None, Waiting, Halted, Running };

// An interrupt handler's figures on the image: how often it ran and for how many instructions.
struct HandlerFigures {
  std::uint64_t invocations = 0;
  std::uint64_t instructions = 0;  // the handler's own, without handlers that pre-empted it
  std::uint64_t worst = 0;
  [[nodiscard]] double mean() const {
    return invocations == 0 ? 0.0 : static_cast<double>(instructions) / static_cast<double>(invocations);
  }
};

// What a run of the image measured, over every power cycle.
struct RunFigures {
  std::uint32_t stack_size = 0;  // bytes from the stack's lower limit to the initial SP
  std::uint32_t stack_peak = 0;  // deepest use seen by the paint
  HandlerFigures systick;
  HandlerFigures i2c0;
  std::uint64_t instructions = 0;          // retired, idle loops fast-forwarded included
  std::uint64_t handler_instructions = 0;  // of those, in exception handlers
  std::uint64_t fast_forwarded = 0;        // instructions skipped by the fast-forward
  std::uint64_t boot_loader_bytes = 0;     // from a host on UART0, in the boot loader
  vboard::Time boot_loader_busy = 0;       // on the line and in flash commands
  [[nodiscard]] double load() const {
    return instructions == 0 ? 0.0
                             : static_cast<double>(handler_instructions) / static_cast<double>(instructions);
  }
};

class Machine {
 public:
  Machine();
  // Runs the LPC1768 image in the ELF file `image` instead; throws ImageFault when it
  // cannot be loaded or the boot ROM would refuse it. With `gdb_port`, a GDB server listens
  // there (0: a free port; std::system_error when it cannot) and the first run waits, halted
  // at reset, until a debugger connects and continues.
  explicit Machine(const std::string& image, std::optional<std::uint16_t> gdb_port = std::nullopt);
  // The emulated chip as a board brings it up: its flash kept in `flash_file` (when not empty;
  // std::invalid_argument saying why it cannot be), `image` (when not empty) programmed into it,
  // then the boot ROM's decision at power-up.
  struct Chip {
    std::string image;
    std::string flash_file;
    std::optional<std::uint16_t> gdb_port;
    bool uart0_pty = false;  // UART0 on a pseudo-terminal (std::system_error when none can be had)
    std::optional<std::uint16_t> jtag_port;  // OpenOCD's remote_bitbang (0: a free port)
  };
  explicit Machine(const Chip& chip);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  vboard::Board& board() { return *board_; }
  [[nodiscard]] vboard::Time now() const { return board_->now(); }

  // Runs the instrument until virtual time `t` (or for `dt`).
  void run_until(vboard::Time t);
  void run_for(vboard::Time dt) { run_until(now() + dt); }
  // Runs until `done` holds, checking every `step`; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, vboard::Time limit,
                 vboard::Time step = vboard::kCyclesPerMs);

  // Runs until the screen satisfies `done`, looking at it each time the panel has been
  // written and then left alone for a millisecond (the first look also only after a quiet
  // millisecond); false when `limit` passed first.
  bool run_until_screen(const std::function<bool(const Screen&)>& done, vboard::Time limit);

  // Runs `fn` in the firmware's own context, as a debugger's injected call would: at thread
  // level between two of its steps (time runs on until the firmware is in thread mode), with
  // interrupts taken as usual while it runs. For calling firmware functions from a test, on
  // the host build alone: the image runs no host code, so on the image it refuses with
  // std::logic_error before anything runs (read the image's firmware through global()).
  void call(const std::function<void()>& fn);

  // Power-cycles the instrument: chip, firmware RAM, panel and sensor from reset; the EEPROM keeps
  // its contents.
  void power_cycle();
  // A core-only reset (a debugger's reset of the core, VECTRESET): the processor, NVIC and
  // SysTick from reset and the firmware from its reset vector; the peripherals keep their state,
  // PLL0 still running the CPU. The boot ROM does not run.
  void reset_core();

  // The boot ROM's decisions at the latest power-up: the image's code read protection (none
  // for the host build), and whether it stayed in the boot loader (P2.10, button 5, held low, or
  // no valid user code in flash) instead of starting the firmware, which it reports as a board
  // problem.
  [[nodiscard]] vboard::Crp code_read_protection() const;
  [[nodiscard]] bool in_isp() const;

  // The measurement log, looked at every millisecond of virtual time from its start on; the
  // same log on later calls.
  MeasurementLog& start_log();
  // The log once started, else nullptr.
  [[nodiscard]] MeasurementLog* log() { return log_.get(); }

  // A firmware global by the name the image's symbol table gives it, as a 32-bit word (a float's
  // bits; `index` words further for an array): the host build's own variable or the image's RAM.
  // nullopt for a name the build does not have.
  [[nodiscard]] std::optional<std::uint32_t> global(std::string_view name, std::uint32_t index = 0);
  // Whether the firmware runs as the LPC1768 image (else compiled for the host).
  [[nodiscard]] bool runs_image() const;
  // The image's figures so far; nullopt for the host build, which measures none.
  [[nodiscard]] std::optional<RunFigures> figures() const;
  // The GDB server's port, 0 without one.
  [[nodiscard]] std::uint16_t gdb_port() const;
  // Where the GDB server's debugger has the core (None without one); any thread may ask, even
  // while the core's thread waits for the debugger.
  [[nodiscard]] DebuggerState debugger() const;
  // UART0's pseudo-terminal (the boot loader's line to a host), "" without one.
  [[nodiscard]] std::string uart0_path() const;
  // The JTAG probe's port, 0 without one.
  [[nodiscard]] std::uint16_t jtag_port() const;
  // The run has ended with `status`, the simulator's exit status: a debugger still attached
  // is told, as the target's exit code.
  void finished(int status);

 private:
  static constexpr vboard::Time kLogStep = vboard::kCyclesPerMs;
  void advance_to(vboard::Time t);
  void boot();  // the boot ROM: at the first run after power-up, and at each power cycle

  std::unique_ptr<vboard::Board> board_;
  std::unique_ptr<Runner> runner_;  // destroyed before the board it runs
  bool boot_pending_ = true;
  std::unique_ptr<MeasurementLog> log_;
  ScreenReader screen_reader_;  // the screen as the latest run_until_screen read it

  friend struct RunnerAccess;  // the emulator's own tests reach the image's core (image_core.hpp)
};

}  // namespace sim
