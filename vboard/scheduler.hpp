// One event scheduler for every model of the board. Each model owns timers; the CPU side moves
// time forward with run_until(), which fires due timers in time order (ties in creation order).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "time.hpp"

namespace vboard {

class Scheduler {
 public:
  class Timer {
   public:
    [[nodiscard]] bool armed() const { return when() != kNever; }
    [[nodiscard]] Time when() const { return sched_->when_[id_]; }

   private:
    friend class Scheduler;
    Timer(Scheduler* sched, std::size_t id) : sched_(sched), id_(id) {}
    Scheduler* sched_;
    std::size_t id_;
  };

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Timers live as long as the scheduler; models create theirs at construction.
  Timer& make_timer(std::function<void()> fn) {
    when_.push_back(kNever);
    fns_.push_back(std::move(fn));
    return timers_.emplace_back(Timer(this, when_.size() - 1));
  }

  void at(Timer& t, Time when) {
    const Time w = when < now_ ? now_ : when;
    when_[t.id_] = w;
    if (w < next_) next_ = w;
  }
  void after(Timer& t, Time delay) { at(t, now_ + delay); }
  void cancel(Timer& t) {
    const bool was_next = when_[t.id_] == next_;
    when_[t.id_] = kNever;
    if (was_next) recompute();
  }

  [[nodiscard]] Time now() const { return now_; }
  [[nodiscard]] Time next() const { return next_; }

  // Moves the clock to `t` when nothing falls due before it; false otherwise.
  bool skip_to(Time t) {
    if (t >= next_) return false;
    if (t > now_) now_ = t;
    return true;
  }

  // Fires every timer due at or before `t`, then leaves the clock at `t` (never moves back).
  void run_until(Time t) {
    while (next_ <= t) {
      std::size_t due = 0;
      while (when_[due] != next_) ++due;  // next_ is the time of some timer
      now_ = next_;
      when_[due] = kNever;
      recompute();
      fns_[due]();
    }
    if (t > now_) now_ = t;
  }

  // Every timer idle (a power cycle of the board); the clock runs on, so logs stay in order.
  void cancel_all() {
    for (Time& w : when_) w = kNever;
    next_ = kNever;
  }

 private:
  void recompute() {
    Time n = kNever;
    for (const Time w : when_) n = w < n ? w : n;
    next_ = n;
  }

  Time now_ = 0;
  Time next_ = kNever;
  std::vector<Time> when_;                  // by timer, in creation order
  std::vector<std::function<void()>> fns_;  // likewise
  std::deque<Timer> timers_;                // stable addresses for the models
};

}  // namespace vboard
