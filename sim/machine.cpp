#include "machine.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "chip/host/host_cpu.hpp"
#include "startup/host/startup_host.hpp"

namespace sim {

namespace {
// Thrown inside the firmware's context to unwind it: power cycle or end of the machine.
struct PowerCycle {};
struct Shutdown {};

bool g_machine_exists = false;
}  // namespace

Machine::Machine() : board_(std::make_unique<vboard::Board>()) {
  if (g_machine_exists) throw std::logic_error("only one Machine at a time");
  g_machine_exists = true;
  auto& cpu = hostcpu::cpu();
  cpu.attach(board_.get(), hoststartup::vectors(), hoststartup::vector_count());
  cpu.stop_at = 0;
  cpu.at_stop = [this] { park(); };
  thread_ = std::thread([this] { firmware_thread(); });
  parked_.acquire();  // the firmware thread waits at reset
}

Machine::Machine(const std::string& image)
    : board_(std::make_unique<vboard::Board>()),
      image_(std::make_unique<emulator::CortexM3>(*board_, image)) {}

Machine::~Machine() {
  if (image_) return;
  command_ = Command::Shutdown;
  go_.release();
  thread_.join();
  auto& cpu = hostcpu::cpu();
  cpu.at_stop = nullptr;
  cpu.stop_at = vboard::kNever;
  g_machine_exists = false;
}

// Firmware side: hand control back, wait for the next command.
void Machine::park() {
  auto& cpu = hostcpu::cpu();
  board_->sync();
  if (watch_ && !watch_()) {
    cpu.stop_at = std::min(watch_end_, board_->now() + watch_step_);
    return;
  }
  for (;;) {
    parked_.release();
    go_.acquire();
    if (command_ == Command::PowerCycle) throw PowerCycle{};
    if (command_ == Command::Shutdown) throw Shutdown{};
    if (command_ != Command::Call) return;
    const vboard::Time stop = cpu.stop_at;
    cpu.stop_at = vboard::kNever;  // the call runs to its end
    call_();
    cpu.stop_at = stop < board_->now() ? board_->now() : stop;
  }
}

void Machine::call(const std::function<void()>& fn) {
  if (image_) throw std::logic_error("calls into the firmware need the host build");
  // A handler that never returns would keep the call waiting: a second is far past any of them.
  const vboard::Time end = now() + vboard::kCyclesPerSecond;
  while (hostcpu::cpu().current_priority() != vboard::Core::kThreadPriority) {
    if (now() >= end) throw std::logic_error("call: the firmware did not return to thread mode");
    run_for(vboard::kCyclesPerUs);
  }
  call_ = fn;
  command_ = Command::Call;
  go_.release();
  parked_.acquire();
  call_ = nullptr;
}

void Machine::firmware_thread() {
  try {
    // Parked at reset until the first command; a power cycle before any time has passed finds
    // the chip still at reset and parks again.
    for (;;) {
      try {
        park();
        break;
      } catch (const PowerCycle&) {
        command_ = Command::Run;
      }
    }
    for (;;) {
      try {
        hostcpu::cpu().reset();
        if (isp_)
          for (;;) hostcpu::cpu().relax();  // the boot loader waits for a host on UART0
        hoststartup::reset_entry();
        for (;;) hostcpu::cpu().relax();  // main returned: nothing more runs
      } catch (const PowerCycle&) {
        command_ = Command::Run;
      }
    }
  } catch (const Shutdown&) {
  }
}

vboard::Crp Machine::code_read_protection() const {
  if (!image_) return vboard::Crp::None;
  const auto& flash = image_->image().flash();
  std::uint32_t word = 0xFFFF'FFFF;  // erased flash
  if (flash.size() >= vboard::kCrpAddress + 4) std::memcpy(&word, &flash[vboard::kCrpAddress], 4);
  return vboard::crp_level(word);
}

void Machine::boot() {
  boot_pending_ = false;
  const vboard::PinRef pin = vboard::kButtonPins[5];
  isp_ = vboard::enters_isp(board_->gpio.level(pin.port, pin.bit), code_read_protection());
  if (isp_) board_->problems.report(vboard::kIspEntered);
}

void Machine::run_until(vboard::Time t) {
  if (t <= now()) return;
  if (boot_pending_) boot();
  if (image_ && isp_) {
    board_->sched.run_until(t);
    return;
  }
  if (image_) {
    image_->run_until(t);
    board_->sync();  // the lazily completed SSP frames, before anyone looks at the panel
    return;
  }
  hostcpu::cpu().stop_at = t;
  command_ = Command::Run;
  go_.release();
  parked_.acquire();
}

bool Machine::run_until(const std::function<bool()>& done, vboard::Time limit, vboard::Time step) {
  if (done()) return true;
  const vboard::Time end = now() + limit;
  if (image_) {
    while (now() < end) {
      run_until(std::min(end, now() + step));
      if (done()) return true;
    }
    return false;
  }
  bool met = false;
  watch_ = [&] {
    met = done();
    return met || board_->now() >= end;
  };
  watch_step_ = step;
  watch_end_ = end;
  run_until(std::min(end, now() + step));
  watch_ = nullptr;
  return met;
}

bool Machine::run_until_screen(const std::function<bool(const Screen&)>& done, vboard::Time limit) {
  const vboard::Panel& panel = board_->panel;
  // The first look comes only after a step in which the panel was seen quiet: a screen being
  // drawn when the wait starts is never matched half-drawn.
  std::uint64_t looked_at = ~std::uint64_t{0};
  std::uint64_t last = ~std::uint64_t{0};
  return run_until(
      [&] {
        const std::uint64_t now_gen = panel.generation();
        const bool quiet = now_gen == last;
        last = now_gen;
        if (!quiet || now_gen == looked_at) return false;
        looked_at = now_gen;
        return done(Screen(panel));
      },
      limit);
}

void Machine::power_cycle() {
  board_->power_cycle();
  boot();  // P2.10 as it is at the reset
  if (image_) return image_->reset();
  command_ = Command::PowerCycle;
  go_.release();
  parked_.acquire();  // parked again at the new reset, no time has passed
}

void Machine::reset_core() {
  board_->core.reset();
  if (image_) return image_->reset();
  command_ = Command::PowerCycle;  // the firmware's thread unwinds to its reset entry
  go_.release();
  parked_.acquire();
}

}  // namespace sim
