#include "boot_loader.hpp"

#include <algorithm>
#include <utility>

#include "vboard/boot_rom.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long one byte takes on the wire: a start bit, 8 data bits, a stop bit.
vboard::Time byte_time(unsigned baud) {
  return vboard::kCyclesPerSecond * 10 / baud;
}

}  // namespace

void BootLoader::enter() {
  session_ =
      std::make_unique<vboard::IspSession>(board_.iap, memory_, vboard::crp_level(board_.flash.crp_word()));
  busy_until_ = board_.now();
}

std::optional<std::uint32_t> BootLoader::take_go() {
  return std::exchange(go_, std::nullopt);
}

void BootLoader::run_until(vboard::Time t) {
  vboard::Scheduler& sched = board_.sched;
  if (line_ == nullptr || !session_) {
    sched.run_until(t);
    return;
  }
  auto wall = Clock::now();
  while (board_.now() < t) {
    if (busy_until_ > board_.now()) {  // receiving, sending or programming: the line waits
      sched.run_until(std::min(t, busy_until_));
      continue;
    }
    const vboard::Time left = t - board_.now();
    const auto wait = std::chrono::milliseconds(std::min<vboard::Time>(20, left / vboard::kCyclesPerMs));
    const std::string in = line_->receive(wait);
    const auto now = Clock::now();
    const auto elapsed =
        static_cast<vboard::Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - wall).count()) /
        vboard::kNsPerCycle;
    wall = now;
    if (in.empty()) {
      sched.run_until(std::min(t, board_.now() + std::max<vboard::Time>(elapsed, 1)));
      continue;
    }
    // cppcheck-suppress shadowFunction ; the time this exchange kept the boot loader busy
    vboard::Time busy = 0;
    const std::string out = session_->receive(in, busy);
    const unsigned baud = session_->baud() != 0 ? session_->baud() : line_->baud();
    const vboard::Time cost = (in.size() + out.size()) * byte_time(baud) + busy;
    received_ += in.size();
    busy_total_ += cost;
    busy_until_ = board_.now() + cost;
    line_->send(out);
    if ((go_ = session_->take_go())) return;  // the runner starts the code there
  }
}

}  // namespace sim
