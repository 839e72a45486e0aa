#include "ssp.hpp"

#include <cmath>

#include "vcd.hpp"

namespace vboard {

void Ssp::reset() {
  sched_.cancel(shift_);
  tx_.clear();
  rx_.clear();
  cr0_ = cr1_ = cpsr_ = 0;
  overflow_reported_ = false;
  cache_valid_ = false;
}

double Ssp::bit_rate_hz() const {
  if (cpsr_ < 2) return 0;
  return pclk_hz_() / (static_cast<double>(cpsr_) * ((cr0_ >> 8 & 0xFF) + 1.0));
}

void Ssp::start_frame() {
  if (shift_.armed() || tx_.empty() || (cr1_ & 2) == 0) return;
  if (!cache_valid_) {
    const double rate = bit_rate_hz();
    cycles_per_bit_ = rate > 0 ? static_cast<double>(kCyclesPerSecond) / rate : 0;
    usable_cached_ = usable_();
    cache_valid_ = true;
  }
  if (cycles_per_bit_ <= 0) {
    problems_.report("SSP1 enabled with an invalid clock prescaler");
    return;
  }
  shifting_ = tx_.front();
  tx_.pop_front();
  shifting_bits_ = (cr0_ & 0xF) + 1;
  if (vcd) vcd->spi_frame(sched_.now(), shifting_, shifting_bits_, cycles_per_bit_);
  sched_.after(shift_, static_cast<Time>(shifting_bits_ * cycles_per_bit_ + 0.5));
}

void Ssp::finish_frame() {
  std::uint16_t in = 0;
  if (sink_ && usable_cached_) in = sink_(shifting_, shifting_bits_);
  if (rx_.size() < kFifo) rx_.push_back(in);  // a full receive FIFO drops the frame (overrun)
  start_frame();
}

std::uint32_t Ssp::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x00:
      return cr0_;
    case 0x04:
      return cr1_;
    case 0x08: {
      if (rx_.empty()) return 0;
      const std::uint16_t v = rx_.front();
      rx_.pop_front();
      return v;
    }
    case 0x0C:
      return (tx_.empty() ? 1u : 0) | (tx_.size() < kFifo ? 2u : 0) | (!rx_.empty() ? 4u : 0) |
             (rx_.size() == kFifo ? 8u : 0) | (busy() ? 16u : 0);
    case 0x10:
      return cpsr_;
    default:
      return 0;
  }
}

void Ssp::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  switch (offset) {
    case 0x00:
      cr0_ = value & 0xFFFF;
      return;
    case 0x04:
      cr1_ = value & 0xF;
      cache_valid_ = false;
      start_frame();
      return;
    case 0x08:
      if (tx_.size() >= kFifo) {
        if (!overflow_reported_) problems_.report("SSP1 transmit FIFO written while full; frame lost");
        overflow_reported_ = true;
        return;
      }
      tx_.push_back(static_cast<std::uint16_t>(value));
      start_frame();
      return;
    case 0x10:
      cpsr_ = value & 0xFE;
      return;
    default:
      return;
  }
}

}  // namespace vboard
