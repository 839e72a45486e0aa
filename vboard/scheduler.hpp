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
    [[nodiscard]] bool armed() const { return when_ != kNever; }
    [[nodiscard]] Time when() const { return when_; }

   private:
    friend class Scheduler;
    explicit Timer(std::function<void()> fn) : fn_(std::move(fn)) {}
    Time when_ = kNever;
    std::function<void()> fn_;
  };

  // Timers live as long as the scheduler; models create theirs at construction.
  Timer& make_timer(std::function<void()> fn) {
    Timer& t = storage_.emplace_back(Timer(std::move(fn)));
    timers_.push_back(&t);
    return t;
  }

  void at(Timer& t, Time when) {
    t.when_ = when < now_ ? now_ : when;
    if (t.when_ < next_) next_ = t.when_;
  }
  void after(Timer& t, Time delay) { at(t, now_ + delay); }
  void cancel(Timer& t) {
    const bool was_next = t.when_ == next_;
    t.when_ = kNever;
    if (was_next) recompute();
  }

  [[nodiscard]] Time now() const { return now_; }
  [[nodiscard]] Time next() const { return next_; }

  // Fires every timer due at or before `t`, then leaves the clock at `t` (never moves back).
  void run_until(Time t) {
    while (next_ <= t) {
      auto it = timers_.begin();
      while ((*it)->when_ != next_) ++it;  // next_ is the time of some timer
      Timer* due = *it;
      now_ = due->when_;
      due->when_ = kNever;
      recompute();
      due->fn_();
    }
    if (t > now_) now_ = t;
  }

  // Every timer idle (a power cycle of the board); the clock runs on, so logs stay in order.
  void cancel_all() {
    for (Timer* timer : timers_) timer->when_ = kNever;
    next_ = kNever;
  }

 private:
  void recompute() {
    next_ = kNever;
    for (const Timer* timer : timers_)
      if (timer->when_ < next_) next_ = timer->when_;
  }

  Time now_ = 0;
  Time next_ = kNever;
  std::deque<Timer> storage_;   // stable addresses
  std::vector<Timer*> timers_;  // in creation order
};

}  // namespace vboard
