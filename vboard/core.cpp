/*
 * Holds the pending and the active exceptions as two 64-bit sets and serves the register accesses
 * that look at or change them. Interrupt lines, SysTick ticks and register writes set pending
 * bits. The CPU side picks one with next_exception, moves it to the active set with activate, and
 * calls deactivate on exception return. SysTick has no counter that steps: a scheduler timer marks
 * the next wrap, and the current value is worked out from the time left.
 */
#include "core.hpp"

#include <cmath>
#include <string>

namespace vboard {

namespace {
constexpr std::uint8_t kPriorityMask = 0xF8;  // five implemented priority bits
constexpr std::uint32_t kCtrlEnable = 1, kCtrlTickint = 2, kCtrlClksource = 4, kCtrlCountflag = 1u << 16;
constexpr std::uint32_t kIcsrPendstset = 1u << 26, kIcsrPendstclr = 1u << 25;
}  // namespace

Core::Core(Scheduler& sched, Problems& problems, std::function<double()> cclk_hz)
    : sched_(sched),
      problems_(problems),
      cclk_hz_(std::move(cclk_hz)),
      tick_(sched.make_timer<&Core::on_tick>(*this)) {}

void Core::reset() {
  pending_ = 0;
  active_ = 0;
  line_ = {};
  enabled_ = {};
  irq_priority_ = {};
  shp_ = {};
  ctrl_ = load_ = 0;
  countflag_ = false;
  period_ = 0;
  sched_.cancel(tick_);
}

// A falling line leaves the pending bit set: a latched request stays until activate or a register
// write clears it.
void Core::set_irq_line(int irq, bool level) {
  line_[irq] = level;
  // While its handler runs the line pends nothing; exception return looks at it again.
  if (level && (active_ & bit(16 + irq)) == 0) pending_ |= bit(16 + irq);
}

// Lower values are more urgent. Exceptions below 4 have no priority register and get -1, ahead of
// the lowest configurable value, 0.
int Core::priority(int exception) const {
  if (exception >= 16) return irq_priority_[exception - 16];
  if (exception >= 4) return shp_[exception - 4];
  return -1;
}

int Core::next_exception(int current_priority) const {
  int best = 0;
  int best_prio = current_priority;
  // Scans from the lowest exception number, clearing one bit per turn. The strict comparison below
  // means that equal priority does not pre-empt, and that a tie goes to the lower number: 15 and
  // 16 both at 0x20 give 15.
  for (std::uint64_t ready = pending_ & ~active_; ready != 0; ready &= ready - 1) {
    const int e = __builtin_ctzll(ready);
    if (e >= 16 && !irq_enabled(e - 16)) continue;
    const int p = priority(e);
    if (p < best_prio) {
      best = e;
      best_prio = p;
    }
  }
  return best;
}

void Core::activate(int exception) {
  pending_ &= ~bit(exception);
  active_ |= bit(exception);
}

void Core::deactivate(int exception) {
  active_ &= ~bit(exception);
  // A level interrupt whose line is still asserted pends again on exception return.
  if (exception >= 16 && line_[exception - 16]) pending_ |= bit(exception);
}

void Core::restart_count() {
  sched_.cancel(tick_);
  period_ = 0;
  // With LOAD at 0 the timer stays cancelled, so enabling SysTick then produces no ticks.
  if ((ctrl_ & kCtrlEnable) == 0 || load_ == 0) return;
  if ((ctrl_ & kCtrlClksource) == 0) {
    problems_.report("SysTick clocked from the external reference, which this board does not drive");
    return;
  }
  const double cclk = cclk_hz_();
  // A period is LOAD + 1 core clocks, converted to scheduler time: LOAD 99999 at 100 MHz is 100000
  // clocks, or 1 ms.
  period_ = static_cast<Time>(std::llround((load_ + 1.0) * static_cast<double>(kCyclesPerSecond) / cclk));
  sched_.after(tick_, period_);
}

void Core::on_tick() {
  // The flag is set even with TICKINT off, so firmware can poll for the wrap instead of taking the
  // exception.
  countflag_ = true;
  if ((ctrl_ & kCtrlTickint) != 0) pending_ |= bit(kSysTick);
  sched_.after(tick_, period_);
}

std::uint32_t Core::read(std::uint32_t offset, unsigned width) {
  if (offset >= 0x400 && offset < 0x400 + kIrqCount) {
    const unsigned n = offset - 0x400;
    std::uint32_t v = 0;
    // The second test stops a wide access at the end of the array: a word read at 0x420 starts at
    // interrupt 32 and fills three bytes, leaving the top one 0.
    for (unsigned i = 0; i < width && n + i < kIrqCount; ++i)
      v |= std::uint32_t{irq_priority_[n + i]} << (8 * i);
    return v;
  }
  if (offset >= 0xD18 && offset < 0xD24) {
    const unsigned n = offset - 0xD18;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width && n + i < 12; ++i) v |= std::uint32_t{shp_[n + i]} << (8 * i);
    return v;
  }
  switch (offset) {
    case 0x010: {
      const std::uint32_t v = ctrl_ | (countflag_ ? kCtrlCountflag : 0);
      // Reading the control register clears COUNTFLAG, so the value is taken first.
      countflag_ = false;
      return v;
    }
    case 0x014:
      return load_;
    case 0x018: {
      if (!tick_.armed() || period_ == 0) return 0;
      const double left = static_cast<double>(tick_.when() - sched_.now()) / static_cast<double>(period_);
      // The share of the period left is scaled to LOAD + 1 counts. With LOAD 99999, halfway gives
      // 50000; right after a restart it gives 100000, which the modulo turns into 0 to stay within
      // the counter's range.
      return static_cast<std::uint32_t>(left * (load_ + 1.0)) % (load_ + 1);
    }
    case 0x01C:
      return 0;
    case 0x100:
    case 0x104:
    case 0x180:
    case 0x184:
      return enabled_[(offset & 4) / 4];
    case 0x200:
    case 0x204:
    case 0x280:
    case 0x284:
    case 0x300:
    case 0x304: {
      // Dropping the 16 system exceptions puts interrupt 0 at bit 0; offset bit 2 then selects
      // interrupts 32 and up.
      const std::uint64_t set = (offset >= 0x300 ? active_ : pending_) >> 16;
      return static_cast<std::uint32_t>((offset & 4) != 0 ? set >> 32 : set);
    }
    case 0xD04: {
      std::uint32_t v = (pending_ & bit(kSysTick)) != 0 ? kIcsrPendstset : 0;
      if (active_ != 0) v |= static_cast<std::uint32_t>(63 - __builtin_clzll(active_));
      return v;
    }
    default:
      problems_.report("read of unmodelled system control register at offset " + std::to_string(offset));
      return 0;
  }
}

void Core::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (offset >= 0x400 && offset < 0x400 + kIrqCount) {
    const unsigned n = offset - 0x400;
    // Unimplemented low bits are dropped, so they read back as 0: writing 0x2D stores 0x28.
    for (unsigned i = 0; i < width && n + i < kIrqCount; ++i)
      irq_priority_[n + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kPriorityMask;
    return;
  }
  if (offset >= 0xD18 && offset < 0xD24) {
    const unsigned n = offset - 0xD18;
    for (unsigned i = 0; i < width && n + i < 12; ++i)
      shp_[n + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kPriorityMask;
    return;
  }
  switch (offset) {
    case 0x010: {
      const bool was_on = (ctrl_ & kCtrlEnable) != 0;
      ctrl_ = value & (kCtrlEnable | kCtrlTickint | kCtrlClksource);
      // Only the change from off to on starts a count; rewriting the register while enabled, say
      // to toggle TICKINT, leaves the running period alone.
      if ((ctrl_ & kCtrlEnable) != 0 && !was_on) {
        const double cclk = cclk_hz_();
        if (std::fabs(cclk - 100e6) > 1.0)
          problems_.report("SysTick started with CCLK at " + std::to_string(cclk / 1e6) +
                           " MHz, not 100 MHz");
        restart_count();
      } else if ((ctrl_ & kCtrlEnable) == 0) {
        sched_.cancel(tick_);
      }
      return;
    }
    case 0x014:
      // Only stored here: the timer keeps its old period until the count is restarted by a write
      // to offset 0x018 or by enabling SysTick again.
      load_ = value & 0x00FF'FFFF;
      return;
    case 0x018:
      countflag_ = false;
      if ((ctrl_ & kCtrlEnable) != 0) restart_count();
      return;
    case 0x100:
    case 0x104:
      enabled_[(offset & 4) / 4] |= value;
      return;
    case 0x180:
    case 0x184:
      enabled_[(offset & 4) / 4] &= ~value;
      return;
    case 0x200:
    case 0x204:
    case 0x280:
    case 0x284:
      for (int b = 0; b < 32; ++b) {
        const int irq = static_cast<int>((offset & 4) / 4 * 32) + b;
        // The second register of each pair has just three real interrupts, 32 to 34; higher bits
        // are ignored, as they would index past the modelled lines.
        if (irq < kIrqCount && (value >> b & 1) != 0) {
          if (offset < 0x280)
            pending_ |= bit(16 + irq);
          else
            pending_ &= ~bit(16 + irq);
        }
      }
      return;
    case 0xD04:
      if ((value & kIcsrPendstset) != 0) pending_ |= bit(kSysTick);
      if ((value & kIcsrPendstclr) != 0) pending_ &= ~bit(kSysTick);
      return;
    default:
      problems_.report("write of unmodelled system control register at offset " + std::to_string(offset));
  }
}

}  // namespace vboard
