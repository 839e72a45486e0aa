// The instrument on the virtual board: the board, the firmware running on it, and the controls
// a test or the simulator front-end uses to move virtual time and to power-cycle it.
//
// The firmware runs one of two ways (runner/runner.hpp): compiled for the host, or as the
// LPC1768 image on the emulated Cortex-M3 (emulator/cortex_m3.hpp). Either runs only inside
// the run_* calls, so everything is deterministic. A fault of the image (emulator::Fault) is
// thrown out of the run_* calls. Only one host-build Machine may exist at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emulator/cortex_m3.hpp"
#include "screen.hpp"
#include "vboard/board.hpp"

namespace sim {

class Runner;

class Machine {
 public:
  Machine();
  // Runs the LPC1768 image in the ELF file `image` instead; throws emulator::Fault when it
  // cannot be loaded or the boot ROM would refuse it. With `gdb_port`, a GDB server listens
  // there (0: a free port; std::system_error when it cannot) and the first run waits, halted
  // at reset, until a debugger connects and continues.
  explicit Machine(const std::string& image, std::optional<std::uint16_t> gdb_port = std::nullopt);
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
  // interrupts taken as usual while it runs. For calling firmware functions from a test.
  void call(const std::function<void()>& fn);

  // Power-cycles the instrument: chip and firmware RAM from reset, device contents kept.
  void power_cycle();

  // The emulated CPU when the machine runs the image, else nullptr.
  [[nodiscard]] emulator::CortexM3* image_cpu();
  // The GDB server's port, 0 without one.
  [[nodiscard]] std::uint16_t gdb_port() const;

 private:
  std::unique_ptr<vboard::Board> board_;
  std::unique_ptr<Runner> runner_;  // destroyed before the board it runs
};

}  // namespace sim
