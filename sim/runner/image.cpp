// The LPC1768 image, executed instruction by instruction by the emulator on the board. The
// emulator stops between blocks of instructions, so it needs no thread; a fault of the image
// (the emulator's Fault) leaves the run calls as the machine's ImageFault, so that nothing
// above the runner sees the emulator. With a GDB server, the server runs the core:
// it halts it for the debugger and serves it while time stands still.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "boot_loader.hpp"
#include "runner.hpp"
#include "sim/emulator/cortex_m3.hpp"
#include "sim/emulator/fault.hpp"
#include "sim/emulator/gdb_server.hpp"
#include "sim/emulator/jtag_server.hpp"
#include "sim/image_core.hpp"
#include "uart0_pty.hpp"
#include "vboard/boot_rom.hpp"

namespace sim {

namespace {

// Runs `f`, a fault of the image leaving it as the machine's own type.
template <class F>
decltype(auto) translating_faults(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const emulator::Fault& e) {
    throw ImageFault(e.what());
  }
}

[[nodiscard]] DebuggerState machine_state(emulator::DebuggerState s) {
  switch (s) {
    case emulator::DebuggerState::None:
      return DebuggerState::None;
    case emulator::DebuggerState::Waiting:
      return DebuggerState::Waiting;
    case emulator::DebuggerState::Halted:
      return DebuggerState::Halted;
    case emulator::DebuggerState::Running:
      return DebuggerState::Running;
  }
  return DebuggerState::None;
}

class ImageRunner final : public Runner {
 public:
  ImageRunner(vboard::Board& board, const ChipOptions& chip)
      : board_(board),
        cpu_holder_(chip.image.empty() ? std::make_unique<emulator::CortexM3>(board)
                                       : std::make_unique<emulator::CortexM3>(board, chip.image)),
        cpu_(*cpu_holder_),
        uart0_(chip.uart0_pty ? std::make_unique<Uart0Pty>() : nullptr),
        boot_loader_(board, cpu_.boot_rom_memory(), uart0_.get()) {
    // cppcheck-suppress shadowFunction ; the port asked for, before the server says which it took
    const std::optional<std::uint16_t> gdb_port = chip.gdb_port;
    // `monitor reset` powers the board up as the supply would: the boot ROM decides again, so
    // that an image the debugger loaded into an erased flash starts.
    if (gdb_port)
      gdb_ = std::make_unique<emulator::GdbServer>(
          cpu_, *gdb_port,
          [this] {
            board_.power_cycle();
            cpu_.reset();
            (void)boot_rom(board_);
          },
          [this](vboard::Time t) { advance(t); });
    if (chip.jtag_port) {
      jtag_ = std::make_unique<emulator::JtagServer>(cpu_, *chip.jtag_port, [this] { system_reset(); });
      jtag_->dap().set_locked(locked());
    }
  }

  void run_until(vboard::Time t) override {
    translating_faults([&] {
      if (jtag_) return run_with_probe(t);
      run_slice(t);
    });
  }

  // With a JTAG probe: its requests served between slices of a millisecond, virtual time paced
  // to the wall clock (the probe works in real time), and while the core is halted, time stands
  // still until the probe resumes it. The pace holds across calls (a scenario's `until` runs a
  // millisecond a call); it starts again after a halt, or when the run fell behind the wall
  // clock, so that virtual time never races to catch up.
  void run_with_probe(vboard::Time t) {
    using Clock = Pace::Clock;
    constexpr auto kBehind = std::chrono::milliseconds(100);
    const auto due = [this] {  // when the wall clock reaches virtual time
      return pace_->wall + std::chrono::milliseconds((board_.now() - pace_->at) / vboard::kCyclesPerMs);
    };
    while (board_.now() < t) {
      if (!pace_ || Clock::now() > due() + kBehind) pace_ = Pace{Clock::now(), board_.now()};
      // Served until the wall clock has caught up with virtual time (a busy probe's requests
      // end each wait early).
      const auto caught_up = due();
      do {
        const auto ahead = std::chrono::ceil<std::chrono::milliseconds>(caught_up - Clock::now()).count();
        jtag_->serve(static_cast<int>(std::clamp<std::int64_t>(ahead, 0, 10)));
      } while (Clock::now() < caught_up);
      if (const auto r = board_.core.take_reset_request()) {
        if (*r == vboard::Core::ResetRequest::System)
          system_reset();
        else
          cpu_.reset_core();
        continue;
      }
      if (isp_ && cpu_.halt_pending()) {  // the debugger takes the core from the boot loader
        isp_ = false;
        cpu_.halt_in_boot_rom();
      }
      if (cpu_.halted()) {
        isp_ = false;  // the debugger holds the core (a vector catch at reset, too)
        pace_.reset();
        (void)cpu_.take_halt();
        jtag_->serve(10);
        continue;
      }
      run_slice(std::min(t, board_.now() + vboard::kCyclesPerMs));
    }
  }

  // SRST, or SYSRESETREQ: the chip but its debug logic from reset, then the boot ROM's decision.
  void system_reset() {
    board_.system_reset();
    boot_rom(board_);
    if (jtag_) jtag_->dap().set_locked(locked());
    cpu_.reset_core();
  }

  [[nodiscard]] bool locked() const {
    const vboard::Crp crp = vboard::crp_level(board_.flash.crp_word());
    return board_.flash.valid_user_code() &&
           (crp == vboard::Crp::Crp1 || crp == vboard::Crp::Crp2 || crp == vboard::Crp::Crp3);
  }

  // A GDB server runs the chip between the debugger's halts, the boot loader included: a board
  // waiting there waits for the debugger too.
  void run_slice(vboard::Time t) {
    if (gdb_)
      gdb_->run_until(t);
    else
      advance(t);
    board_.sync();  // the lazily completed SSP frames, before anyone looks at the panel
  }

  // The chip to `t`: the boot loader while the boot ROM waits in it, the image otherwise.
  void advance(vboard::Time t) {
    while (board_.now() < t) {
      // A debugger resumed the core elsewhere than the loader's idle loop (after a `load`, a
      // `jump`): it runs from there, as on the chip.
      if (isp_ && gdb_ && !cpu_.in_boot_loader()) isp_ = false;
      if (isp_) {  // the boot loader: the image does not run
        boot_loader_.run_until(t);
        cpu_.idle_until(board_.now());
        const auto go = boot_loader_.take_go();
        if (!go) break;
        isp_ = false;  // G: the code at the address runs from here
        cpu_.set_debug_register(15, *go | 1);
        continue;
      }
      cpu_.run_until(t);
      if (!cpu_.take_isp_request()) break;
      set_isp(true);  // the image reinvoked ISP through IAP
    }
  }

  void set_isp(bool isp) override {
    isp_ = isp;
    if (!isp) return;
    boot_loader_.enter();
    if (gdb_) cpu_.enter_boot_loader();  // where the debugger finds the core
  }
  [[nodiscard]] std::string uart0_path() const override { return uart0_ ? uart0_->path() : std::string(); }

  bool run_until(const std::function<bool()>& done, vboard::Time end, vboard::Time step) override {
    while (board_.now() < end) {
      run_until(std::min(end, board_.now() + step));
      if (done()) return true;
    }
    return false;
  }

  void call(const std::function<void()>&) override {
    throw std::logic_error(
        "Machine::call: the LPC1768 image runs no host code (calls into the firmware need the host "
        "build; the image's globals read through Machine::global)");
  }

  void power_cycle() override {
    translating_faults([&] {
      cpu_.reset();
      if (isp_ && gdb_) cpu_.enter_boot_loader();  // the boot ROM's decision came first
    });
  }
  void reset_core() override {
    translating_faults([&] { cpu_.reset_core(); });
  }
  void finished(int status) override {
    if (gdb_) gdb_->finish(status);
  }

  [[nodiscard]] std::uint32_t code_read_protection_word() const override { return board_.flash.crp_word(); }
  [[nodiscard]] bool valid_user_code() const override { return board_.flash.valid_user_code(); }

  [[nodiscard]] std::optional<std::uint32_t> global(std::string_view name, std::uint32_t index) override {
    const auto addr = cpu_.image().symbol(std::string(name));
    if (!addr) return std::nullopt;
    return cpu_.ram_word(*addr + 4 * index);
  }

  [[nodiscard]] std::optional<RunFigures> figures() const override {
    const emulator::Figures f = cpu_.figures();
    const auto handler = [](const emulator::HandlerFigures& h) {
      return HandlerFigures{.invocations = h.invocations, .instructions = h.instructions, .worst = h.worst};
    };
    return RunFigures{.stack_size = f.stack_size,
                      .stack_peak = f.stack_peak,
                      .systick = handler(f.systick),
                      .i2c0 = handler(f.i2c0),
                      .instructions = f.instructions,
                      .handler_instructions = f.handler_instructions,
                      .fast_forwarded = f.fast_forwarded,
                      .boot_loader_bytes = boot_loader_.bytes_received(),
                      .boot_loader_busy = boot_loader_.busy()};
  }

  [[nodiscard]] bool runs_image() const override { return true; }
  [[nodiscard]] emulator::CortexM3& core() { return cpu_; }
  [[nodiscard]] std::uint16_t gdb_port() const override { return gdb_ ? gdb_->port() : 0; }
  [[nodiscard]] DebuggerState debugger() const override {
    return gdb_ ? machine_state(gdb_->state()) : DebuggerState::None;
  }
  [[nodiscard]] std::uint16_t jtag_port() const override { return jtag_ ? jtag_->port() : 0; }

 private:
  vboard::Board& board_;
  std::unique_ptr<emulator::CortexM3> cpu_holder_;
  emulator::CortexM3& cpu_;
  std::unique_ptr<Uart0Pty> uart0_;
  BootLoader boot_loader_;
  std::unique_ptr<emulator::GdbServer> gdb_;  // ends before the core it serves
  std::unique_ptr<emulator::JtagServer> jtag_;
  struct Pace {
    using Clock = std::chrono::steady_clock;
    Clock::time_point wall;  // when virtual time was `at`
    vboard::Time at = 0;
  };
  std::optional<Pace> pace_;
};

}  // namespace

std::unique_ptr<Runner> image_runner(vboard::Board& board, const ChipOptions& chip) {
  return translating_faults([&] { return std::make_unique<ImageRunner>(board, chip); });
}

emulator::CortexM3* image_core(Machine& m) {
  auto* image = dynamic_cast<ImageRunner*>(&RunnerAccess::of(m));
  return image != nullptr ? &image->core() : nullptr;
}

}  // namespace sim
