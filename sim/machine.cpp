#include "machine.hpp"

#include "runner/runner.hpp"

namespace sim {

Machine::Machine() : board_(std::make_unique<vboard::Board>()), runner_(native_runner(*board_)) {}

Machine::Machine(const std::string& image, std::optional<std::uint16_t> gdb_port)
    : board_(std::make_unique<vboard::Board>()), runner_(image_runner(*board_, image, gdb_port)) {}

Machine::~Machine() = default;

void Machine::run_until(vboard::Time t) {
  if (t > now()) runner_->run_until(t);
}

bool Machine::run_until(const std::function<bool()>& done, vboard::Time limit, vboard::Time step) {
  if (done()) return true;
  return runner_->run_until(done, now() + limit, step);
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

void Machine::call(const std::function<void()>& fn) {
  runner_->call(fn);
}

emulator::CortexM3* Machine::image_cpu() {
  return runner_->image_cpu();
}

std::uint16_t Machine::gdb_port() const {
  return runner_->gdb_port();
}

void Machine::power_cycle() {
  board_->power_cycle();
  runner_->power_cycle();
}

}  // namespace sim
