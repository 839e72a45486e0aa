/*
 * Joins a virtual board to a Runner, which executes the firmware either natively or as an image,
 * and forwards most calls to it. What is added here is the boot decision before the first run, the
 * log's stepping and the wait for a settled screen. Absolute-time runs without a log go through
 * advance_to; the others go through the run_until that takes a predicate.
 */
#include "machine.hpp"

#include <algorithm>
#include <stdexcept>

#include "runner/runner.hpp"

namespace sim {

Machine::Machine() : board_(std::make_unique<vboard::Board>()), runner_(native_runner(*board_)) {}

Machine::Machine(const std::string& image, std::optional<std::uint16_t> gdb_port)
    : board_(std::make_unique<vboard::Board>()),
      runner_(image_runner(*board_, Chip{image, "", gdb_port, false, std::nullopt})) {}

Machine::Machine(const Chip& chip) : board_(std::make_unique<vboard::Board>()) {
  // The flash file is attached before the runner is made, since the runner works on this board's
  // flash; a refused file throws before any runner exists.
  if (!chip.flash_file.empty())
    if (const std::string why = board_->flash.use_file(chip.flash_file); !why.empty())
      throw std::invalid_argument(why);
  runner_ = image_runner(*board_, chip);
}

// Defined here because the header only declares Runner, and unique_ptr needs the complete type to
// destroy it.
Machine::~Machine() = default;

vboard::Crp Machine::code_read_protection() const {
  return vboard::crp_level(runner_->code_read_protection_word());
}

// Clearing the flag first means that a power cycle before the first run settles the decision, and
// that run does not take it again.
void Machine::boot() {
  boot_pending_ = false;
  const vboard::Boot decision = runner_->boot_rom(*board_);
  if (decision == vboard::Boot::IspPin) board_->problems.report(vboard::kIspEntered);
  if (decision == vboard::Boot::NoUserCode) board_->problems.report(vboard::kNoUserCode);
}

MeasurementLog& Machine::start_log() {
  if (!log_) log_ = std::make_unique<MeasurementLog>();
  return *log_;
}

void Machine::run_until(vboard::Time t) {
  // A target already reached changes nothing, and a pending boot stays pending.
  if (t <= now()) return;
  // With the log, time runs in its steps, with the log looking at the instrument after each.
  if (log_) {
    // The predicate never holds, so this runs to its limit, which is a span: from 3 ms to a target
    // of 10 ms it is 7 ms.
    run_until([] { return false; }, t - now(), kLogStep);
    return;
  }
  advance_to(t);
}

void Machine::advance_to(vboard::Time t) {
  if (boot_pending_) boot();
  runner_->run_until(t);
}

// `done` is asked once before time moves or the boot happens. With a log, the step is capped at
// kLogStep, so `done` may be asked more often than `step` says, each time after the log has
// observed that moment.
bool Machine::run_until(const std::function<bool()>& done, vboard::Time limit, vboard::Time step) {
  if (done()) return true;
  if (boot_pending_) boot();
  if (!log_) return runner_->run_until(done, now() + limit, step);
  return runner_->run_until(
      [&] {
        log_->observe(*this);
        return done();
      },
      now() + limit, std::min(step, kLogStep));
}

bool Machine::run_until_screen(const std::function<bool(const Screen&)>& done, vboard::Time limit) {
  const vboard::Panel& panel = board_->panel;
  // The first look comes only after a step in which the panel was seen quiet: a screen being
  // drawn when the wait starts is never matched half-drawn.
  std::uint64_t looked_at = ~std::uint64_t{0};
  std::uint64_t last = ~std::uint64_t{0};
  // The check made before time moves only notes the generation. If later steps see 7, 8, 8, 8, the
  // screen is read at the second 8 alone: the earlier ones differ from their predecessor, and the
  // last was already looked at.
  return run_until(
      [&] {
        const std::uint64_t now_gen = panel.generation();
        const bool quiet = now_gen == last;
        last = now_gen;
        if (!quiet || now_gen == looked_at) return false;
        looked_at = now_gen;
        return done(screen_reader_.read(panel));
      },
      limit);
}

void Machine::call(const std::function<void()>& fn) {
  runner_->call(fn);
}

bool Machine::in_isp() const {
  return runner_->in_isp();
}

std::optional<std::uint32_t> Machine::global(std::string_view name, std::uint32_t index) {
  return runner_->global(name, index);
}

bool Machine::runs_image() const {
  return runner_->runs_image();
}

std::optional<RunFigures> Machine::figures() const {
  return runner_->figures();
}

std::uint16_t Machine::jtag_port() const {
  return runner_->jtag_port();
}

std::string Machine::uart0_path() const {
  return runner_->uart0_path();
}

void Machine::finished(int status) {
  runner_->finished(status);
}

std::uint16_t Machine::gdb_port() const {
  return runner_->gdb_port();
}

DebuggerState Machine::debugger() const {
  return runner_->debugger();
}

// The board is reset first so that the boot decision reads its new state, and the runner restarts
// last, once that decision is made.
void Machine::power_cycle() {
  board_->power_cycle();
  boot();  // P2.10 as it is at the reset
  if (log_) log_->power_cycled();
  runner_->power_cycle();
}

void Machine::reset_core() {
  runner_->reset_core();
}

}  // namespace sim
