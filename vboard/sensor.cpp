/*
 * Answers I2C transfers from a register file that a self-repeating timer fills with colour counts.
 * A write transfer sets the command and pointer, and a read transfer starts again from that
 * command. convert() and on_read() share regs_ and the script: one stores counts and the valid
 * bit, the other clears the bit and uses up script entries.
 */
#include "sensor.hpp"

#include <algorithm>
#include <cmath>

namespace vboard {

namespace {
constexpr std::uint8_t kPower = 0x01, kEnable = 0x02, kValid = 0x10;
constexpr std::uint8_t kBlockReg = 0x0F, kChannelFirst = 0x10, kChannelLast = 0x17;
}  // namespace

ColourSensor::ColourSensor(Scheduler& sched)
    : I2cTarget(kAddress), sched_(sched), conversion_(sched.make_timer<&ColourSensor::convert>(*this)) {
  // The timer has to exist by now, because power_cycle() cancels it.
  power_cycle();
}

// Registers, the command byte and any conversion are lost with the supply; what lies in front
// of the sensor (the sample, scripted readings not yet taken) and the injected faults stay.
void ColourSensor::power_cycle() {
  regs_ = {};
  regs_[0x04] = kId;
  sched_.cancel(conversion_);
  command_ = 0x80;
  pointer_ = 0;
  first_write_ = true;
  block_ = false;
  block_left_ = -1;
  showing_script_ = false;
}

bool ColourSensor::on_address(bool read) {
  if (read) {
    block_ = (command_ & 0x60) == 0x40;
    pointer_ = command_ & 0x1F;
    // Command 0xCF, for example, is a block read of register 0x0F, and its data come from 0x10
    // onwards.
    if (block_ && pointer_ == kBlockReg) pointer_ = kChannelFirst;
    block_left_ = -1;
  }
  return true;
}

bool ColourSensor::on_write(std::uint8_t b) {
  if (first_write_) {
    first_write_ = false;
    if ((b & 0x80) == 0) return false;  // not a command byte
    command_ = b;
    pointer_ = b & 0x1F;
    return true;
  }
  write_reg(pointer_, b);
  pointer_ = static_cast<std::uint8_t>((pointer_ + 1) & 0x1F);
  return true;
}

std::uint8_t ColourSensor::on_read(bool) {
  if (block_ && block_left_ < 0) {
    // Eight data bytes follow even when wrong_count changes the count that is reported.
    block_left_ = kChannelLast - kChannelFirst + 1;
    return static_cast<std::uint8_t>(wrong_count >= 0 ? wrong_count : block_left_);
  }
  if (block_) {
    if (block_left_ == 0) return 0x00;
    --block_left_;
  }
  // Reads stop at 0x20, whereas the write pointer wraps from 0x1F to 0x00.
  if (pointer_ > 0x1F) return 0x00;
  const std::uint8_t r = pointer_++;
  if (r >= kChannelFirst && r <= kChannelLast && read_clears_valid_)
    regs_[0] &= static_cast<std::uint8_t>(~kValid);
  // The entry is used up with green's low byte; the registers keep its counts for the bytes still
  // to be read.
  if (r == kChannelFirst && showing_script_) {
    script_.pop_front();
    showing_script_ = false;
  }
  return regs_[r];
}

void ColourSensor::write_reg(std::uint8_t r, std::uint8_t v) {
  switch (r) {
    case 0x00: {
      const bool was_running = (regs_[0] & (kPower | kEnable)) == (kPower | kEnable);
      regs_[0] = v & (kPower | kEnable);  // the valid bit restarts with every write
      const bool running = (regs_[0] & (kPower | kEnable)) == (kPower | kEnable);
      if (!running) sched_.cancel(conversion_);
      // Writing 0x03 again while running clears the valid bit but leaves the current conversion's
      // end time alone.
      if (running && !was_running) schedule();
      return;
    }
    case 0x04:
      return;  // the ID is read-only
    default:
      if (r < kChannelFirst) regs_[r] = v;
  }
}

void ColourSensor::schedule() {
  // The timing register is read here, so a later write to it counts from the next conversion on.
  sched_.after(conversion_, conversion_time());
}

void ColourSensor::convert() {
  std::normal_distribution<double> noise(0.0, 1.0);
  auto counts = [&](std::uint16_t nominal) {
    const double v = sigma_ > 0 ? std::round(nominal + sigma_ * noise(rng_)) : nominal;
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
  };
  showing_script_ = !script_.empty();
  const Counts in = showing_script_ ? script_.front() : sample_;
  // Braces evaluate left to right, which fixes the order of the noise draws and keeps runs
  // repeatable.
  const std::array<std::uint16_t, 4> c = {counts(in.green), counts(in.red), counts(in.blue),
                                          counts(in.clear)};
  for (unsigned i = 0; i < 4; ++i) {
    // A green count of 0x1234 puts 0x34 in register 0x10 and 0x12 in 0x11.
    regs_[kChannelFirst + 2 * i] = static_cast<std::uint8_t>(c[i]);
    regs_[kChannelFirst + 2 * i + 1] = static_cast<std::uint8_t>(c[i] >> 8);
  }
  ++conversions_;
  if (!never_valid) regs_[0] |= kValid;
  schedule();
}

}  // namespace vboard
