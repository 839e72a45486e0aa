/*
 * Derives pin levels from the latch, the direction and what the outside drives, and reports the
 * differences. Code that may move a pin takes the levels before, changes the state, then calls
 * update, which logs each changed bit and tells the listeners. Register accesses do nothing while
 * the block is unpowered.
 */
#include "gpio.hpp"

namespace vboard {

void Gpio::reset() {
  dir_ = mask_ = latch_ = pin_write_changes_ = {};
  last_read_ = {};
  // Inputs keep what the outside drives: a button held through a power cycle stays pressed.
}

void Gpio::update(unsigned port, std::uint32_t before) {
  const std::uint32_t after = pins(port);
  // Bits are reported lowest first: 0101 to 0110 gives bit 0 low, then bit 1 high. The state is
  // already final, so a listener that looks at another pin sees its new level.
  std::uint32_t changed = before ^ after;
  while (changed != 0) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(changed));
    changed &= changed - 1;
    const bool lvl = (after >> bit & 1) != 0;
    if (log_.size() == kLogKept) {
      // Dropping half at once keeps the costly shift rare; log_first_ moves by the same amount so
      // change numbers stay valid.
      log_.erase(log_.begin(), log_.begin() + kLogKept / 2);
      log_first_ += kLogKept / 2;
    }
    log_.push_back({sched_.now(), port, bit, lvl});
    for (const auto& l : listeners_) l(port, bit, lvl);
  }
}

void Gpio::drive_input(unsigned port, unsigned bit, bool level) {
  const std::uint32_t before = pins(port);
  if (level)
    ext_[port] |= 1u << bit;
  else
    ext_[port] &= ~(1u << bit);
  update(port, before);
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned) {
  // Ports are 0x20 apart: offset 0x54 is port 2, register 0x14.
  const unsigned port = offset / 0x20;
  if (port >= kPorts) return 0;
  if (!powered_()) return 0;
  switch (offset % 0x20) {
    case 0x00:
      return dir_[port];
    case 0x10:
      return mask_[port];
    case 0x14:
      last_read_[port] = sched_.now();
      return pins(port) & ~mask_[port];
    case 0x18:
      return latch_[port] & ~mask_[port];
    default:
      return 0;
  }
}

void Gpio::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  const unsigned port = offset / 0x20;
  if (port >= kPorts || !powered_()) return;
  const std::uint32_t before = pins(port);
  const std::uint32_t writable = ~mask_[port];
  switch (offset % 0x20) {
    case 0x00:
      dir_[port] = value;
      break;
    case 0x10:
      mask_[port] = value;
      break;
    case 0x14: {
      const std::uint32_t old_latch = latch_[port];
      // Masked bits keep their latch: latch 0xA5, mask 0xF0 and value 0x5A give 0xAA.
      latch_[port] = (latch_[port] & ~writable) | (value & writable);
      pin_write_changes_[port] |= (old_latch ^ latch_[port]) & dir_[port];
      break;
    }
    case 0x18:
      latch_[port] |= value & writable;
      break;
    case 0x1C:
      latch_[port] &= ~(value & writable);
      break;
    default:
      break;
  }
  // Needed after a direction write too, since switching between latch and outside level can move a
  // pin.
  update(port, before);
}

}  // namespace vboard
