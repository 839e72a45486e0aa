// One event scheduler for every model of the board. Each model owns timers; the CPU side moves
// time forward with run_until(), which fires due timers in time order (ties in creation order).
//
// Models whose registers change at known times without anything to run (the SSP's frames, worked
// out from timestamps when next accessed) name those times through a wake source instead of a
// timer: busy-waits stop there, so the firmware sees each change when it happens.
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

  // A direct call: `fn(context)`, without the cost of a std::function.
  using Callback = void (*)(void* context);
  // The earliest time after `now` at which the source's state changes, kNever for none.
  using WakeSource = Time (*)(void* context, Time now);

  Scheduler() = default;
  ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Timers live as long as the scheduler; models create theirs at construction.
  Timer& make_timer(Callback fn, void* context) {
    when_.push_back(kNever);
    calls_.push_back({fn, context});
    return timers_.emplace_back(Timer(this, when_.size() - 1));
  }
  // A timer calling `(object.*Method)()`.
  template <auto Method, class T>
  Timer& make_timer(T& object) {
    return make_timer([](void* p) { (static_cast<T*>(p)->*Method)(); }, &object);
  }
  // A timer calling any callable (for tests and rare events).
  Timer& make_timer(std::function<void()> fn) {
    std::function<void()>& kept = functions_.emplace_back(std::move(fn));
    return make_timer([](void* p) { (*static_cast<std::function<void()>*>(p))(); }, &kept);
  }

  void at(const Timer& t, Time when) {
    const Time w = when < now_ ? now_ : when;
    when_[t.id_] = w;
    if (w < next_) next_ = w;
  }
  void after(const Timer& t, Time delay) { at(t, now_ + delay); }
  void cancel(const Timer& t) {
    const bool was_next = when_[t.id_] == next_;
    when_[t.id_] = kNever;
    if (was_next) recompute();
  }

  // The board has one such model (the display's SSP); a second would need a list here.
  void set_wake_source(WakeSource fn, void* context) { wake_ = {fn, context}; }

  [[nodiscard]] Time now() const { return now_; }
  [[nodiscard]] Time next() const { return next_; }
  // The next timer or wake-source time: where a busy-wait next has something to look at.
  [[nodiscard]] Time next_wake() const {
    if (wake_.fn == nullptr) return next_;
    const Time w = wake_.fn(wake_.context, now_);
    return w < next_ ? w : next_;
  }

  // Moves the clock on to `t` (not before now) when nothing falls due before it; false otherwise.
  bool skip_to(Time t) {
    if (t >= next_) return false;
    now_ = t;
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
      calls_[due].fn(calls_[due].context);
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

  struct Call {
    Callback fn;
    void* context;
  };
  struct Wake {
    WakeSource fn;
    void* context;
  };

  Time now_ = 0;
  Time next_ = kNever;
  std::vector<Time> when_;   // by timer, in creation order
  std::vector<Call> calls_;  // likewise
  Wake wake_{nullptr, nullptr};
  std::deque<Timer> timers_;                     // stable addresses for the models
  std::deque<std::function<void()>> functions_;  // the callables of make_timer(std::function)
};

}  // namespace vboard
