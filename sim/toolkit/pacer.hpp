// Real-time pace for the interactive front-ends: the wall-clock moment at which virtual time t
// is due, so that the instrument never runs ahead of the wall clock. A host that falls more than
// kGiveUp behind starts afresh from where it is rather than racing to catch up, and so does a
// front-end that was stopped (Ctrl-Z).
#pragma once

#include <chrono>

#include "vboard/time.hpp"

namespace sim {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGiveUp{100};

  explicit Pacer(vboard::Time now) { restart(now); }
  void restart(vboard::Time now) {
    base_ = Clock::now();
    t0_ = now;
  }
  // When the slice that has brought virtual time to `now` should be followed by the next one.
  [[nodiscard]] Clock::time_point due(vboard::Time now) {
    const auto at = base_ + std::chrono::nanoseconds((now - t0_) * vboard::kNsPerCycle);
    if (Clock::now() - at > kGiveUp) {
      restart(now);
      return base_;
    }
    return at;
  }

 private:
  Clock::time_point base_;
  vboard::Time t0_ = 0;
};

}  // namespace sim
