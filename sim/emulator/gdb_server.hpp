// A GDB remote-protocol server on the emulated core's debug port, for gdb-multiarch (or any
// client of the protocol) to debug the image without a board. It listens on the loopback
// address only, for one client at a time, for the whole run. The core halts at reset until the debugger
// continues; while the debugger has it halted, virtual time stands still and whoever drives the machine (a
// scenario, a front-end) waits in run_until.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "cortex_m3.hpp"

namespace sim::emulator {

class GdbSession;

// Where the debugger has the core, for other threads to read while the core's thread may be
// blocked serving it (the browser panel's status).
enum class DebuggerState : std::uint8_t { None, Waiting, Halted, Running };

class GdbServer {
 public:
  // Runs the chip to a time while the debugger lets it run: the core, or the boot ROM's loader
  // while the board waits in it (the core's clock following). Throws Fault as the core does.
  using Run = std::function<void(vboard::Time)>;
  // Listens on 127.0.0.1:`port` (0: a free port); throws std::system_error when it cannot.
  // `power_cycle` is `monitor reset`: the board and the core from power-on, through the boot
  // ROM's decision. `run` runs the chip (the core alone when empty).
  GdbServer(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle, Run run = {});
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // Runs the core to `t` under the debugger: the first call waits for it to connect, then
  // halts wherever it asks and serves it until it resumes. Throws Fault when the image faults
  // and the debugger continues, or when the debugger kills the run.
  void run_until(vboard::Time t);
  // The run has ended with `status` (the simulator's exit status): an attached debugger is
  // told, as the target's exit code.
  void finish(int status);
  // Safe from any thread: the core's thread publishes it before it waits for the debugger.
  [[nodiscard]] DebuggerState state() const;

 private:
  std::unique_ptr<GdbSession> session_;
};

}  // namespace sim::emulator
