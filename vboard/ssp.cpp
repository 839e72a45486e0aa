/*
 * Simulates a serial port by timestamps, with no timer of its own: the frame being shifted has an
 * end time, and accesses or the scheduler's wake query first settle the frames that ended by then.
 * Each finished frame goes to the panel, its reply to the receive FIFO, and the next starts at the
 * same instant. Bit timing is cached, so register writes that affect it must drop the cache.
 */
#include "ssp.hpp"

#include <cmath>

#include "panel.hpp"
#include "vcd.hpp"

namespace vboard {

Ssp::Ssp(Scheduler& sched, Problems& problems, std::function<double()> pclk_hz, std::function<bool()> usable)
    : sched_(sched), problems_(problems), pclk_hz_(std::move(pclk_hz)), usable_(std::move(usable)) {
  sched_.set_wake_source(&Ssp::next_change, this);
}

void Ssp::reset() {
  shift_end_ = kNever;
  tx_.clear();
  rx_.clear();
  cr0_ = cr1_ = cpsr_ = 0;
  overflow_reported_ = false;
  cache_valid_ = false;
  update_status();
}

// For example, a 100 MHz clock with prescaler 2 and 0x0107 in cr0_ (divider field 1) gives 100 /
// (2 * 2) = 25 MHz. A prescaler below 2 yields 0, which prepare_timing() reports as invalid.
double Ssp::bit_rate_hz() const {
  if (cpsr_ < 2) return 0;
  return pclk_hz_() / (static_cast<double>(cpsr_) * ((cr0_ >> 8 & 0xFF) + 1.0));
}

bool Ssp::prepare_timing(unsigned bits) {
  if (!cache_valid_) {
    const double rate = bit_rate_hz();
    cycles_per_bit_ = rate > 0 ? static_cast<double>(kCyclesPerSecond) / rate : 0;
    usable_cached_ = usable_();
    cache_valid_ = true;
    cached_bits_ = 0;
  }
  if (cycles_per_bit_ <= 0) {
    problems_.report("SSP1 enabled with an invalid clock prescaler");
    return false;
  }
  // Rounds the whole frame, not each bit: 16 bits at 2.1 cycles take 34 cycles, where rounded bits
  // would give 32.
  frame_cycles_ = static_cast<Time>(std::llround(bits * cycles_per_bit_));
  cached_bits_ = bits;
  return true;
}

// Hands over every frame that has ended by `now`; each next frame starts as the one before ends.
// The pixels of a memory write, unobserved, go straight to the panel's memory; every other frame
// through hand_over().
void Ssp::finish_frames(Time now) {
  // The first pass doesn't test the time, so a frame must be shifting on entry. The loop ends once
  // the next frame ends after `now` or none has started.
  do {
    const Time end = shift_end_;
    std::uint16_t in = 0;
    const bool pixel = vcd == nullptr && observer_ == nullptr && usable_cached_ && panel_ != nullptr &&
                       panel_->take_pixel(shifting_, shifting_bits_);
    // A refused take_pixel() has changed nothing, so the same frame can still go through
    // hand_over().
    if (!pixel) [[unlikely]]
      in = hand_over(end);
    if (rx_.size() < kFifo) rx_.push_back(in);  // a full receive FIFO drops the frame (overrun)
    shift_end_ = kNever;
    start_frame(end);
  } while (shift_end_ <= now);
  update_status();
}

std::uint16_t Ssp::hand_over(Time end) {
  if (vcd != nullptr) vcd->spi_frame(shift_start_, shifting_, shifting_bits_, cycles_per_bit_);
  if (!usable_cached_ || panel_ == nullptr) return 0;
  if (observer_ != nullptr) observer_(observer_context_, {shift_start_, end, shifting_, shifting_bits_});
  return panel_->frame(shifting_, shifting_bits_, end);
}

void Ssp::repeat(std::uint16_t value, std::uint64_t frames) {
  for (std::uint64_t i = 0; i < frames && shifting(); ++i) {
    // The argument is the current frame's own end, so the frame queued behind it stays in flight.
    finish_frames(shift_end_);
    tx_.push_back(value);
  }
  update_status();
}

Time Ssp::next_change(void* self, Time now) {
  auto& ssp = *static_cast<Ssp*>(self);
  ssp.catch_up(now);
  return ssp.shift_end_;
}

void Ssp::write_slow(std::uint32_t offset, unsigned width, std::uint32_t value) {
  const Time now = sched_.now();
  // Must precede the FIFO test: frames already over may have made room.
  catch_up(now);
  if (offset == 0x08 && tx_.size() < kFifo) {
    tx_.push_back(static_cast<std::uint16_t>(value));
    if (!shifting()) start_frame(now);
    update_status();
    return;
  }
  write_register(offset, width, value);
}

std::uint32_t Ssp::read_register(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x00:
      return cr0_;
    case 0x04:
      return cr1_;
    case 0x08: {
      if (rx_.empty()) return 0;
      const std::uint16_t v = rx_.front();
      rx_.pop_front();
      update_status();
      return v;
    }
    case 0x10:
      return cpsr_;
    default:
      return 0;
  }
}

void Ssp::write_register(std::uint32_t offset, unsigned, std::uint32_t value) {
  const Time now = sched_.now();
  switch (offset) {
    case 0x00:
      // A change of the low byte alone keeps the cache, as prepare_timing() takes the frame's bits
      // separately.
      if (((value ^ cr0_) & 0xFF00) != 0) cache_valid_ = false;  // SCR: the bit rate
      cr0_ = value & 0xFFFF;
      return;
    case 0x04:
      cr1_ = value & 0xF;
      cache_valid_ = false;
      start_frame(now);
      update_status();
      return;
    case 0x08:  // only with the FIFO full: write() takes the others
      if (!overflow_reported_) problems_.report("SSP1 transmit FIFO written while full; frame lost");
      // Reported once, until reset() rearms it.
      overflow_reported_ = true;
      return;
    case 0x10:
      // Bit 0 is dropped: 5 is stored as 4, and 1 as 0, which stops the bit clock.
      cpsr_ = value & 0xFE;
      cache_valid_ = false;
      return;
    default:
      return;
  }
}

}  // namespace vboard
