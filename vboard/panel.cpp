/*
 * Decodes the panel's serial input into register changes and pixels. A frame is split into bytes,
 * and the D/C level sends each one to the command or the parameter decoder. A command byte stays
 * current and restarts the parameter count, which together give the following data bytes their
 * meaning. Resets and sleep-out also set a time before which any further command is reported.
 */
#include "panel.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vboard {

namespace {
enum Dcs : std::uint8_t {
  NOP = 0x00,
  SWRESET = 0x01,
  SLPIN = 0x10,
  SLPOUT = 0x11,
  NORON = 0x13,
  INVOFF = 0x20,
  INVON = 0x21,
  DISPOFF = 0x28,
  DISPON = 0x29,
  CASET = 0x2A,
  PASET = 0x2B,
  RAMWR = 0x2C,
  MADCTL = 0x36,
  COLMOD = 0x3A,
};
constexpr Time kResetRecovery = 5 * kCyclesPerMs;  // no command for 5 ms after a reset
constexpr Time kSleepOutRecovery = 5 * kCyclesPerMs;

std::string hex8(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%02X", v);
  return t;
}
}  // namespace

Panel::Panel(Scheduler& sched, Problems& problems)
    : sched_(sched), problems_(problems), gram_(std::size_t{kPhysCols} * kPhysRows, 0) {}

// Frame memory and registers do not survive a loss of supply: the memory reads black (the real
// part's content is undefined) and nothing shows until the driver wakes the panel and switches
// the display on again.
void Panel::power_on() {
  std::fill(gram_.begin(), gram_.end(), std::uint16_t{0});
  ++generation_;
  soft_reset();
  cs_ = dc_ = true;
  in_reset_ = false;
  busy_until_ = sched_.now() + kResetRecovery;
}

// Leaves the frame memory, the line levels and the recovery time alone; callers set those where
// needed.
void Panel::soft_reset() {
  awake_ = display_on_ = false;
  madctl_ = 0;
  colmod_ = 0x66;
  cmd_ = NOP;
  param_ = 0;
  sc_ = 0, ec_ = kPhysCols - 1, sp_ = 0, ep_ = kPhysRows - 1;
  col_ = page_ = 0;
  have_hi_ = false;
}

void Panel::set_reset(bool level) {
  // Acts on edges only: the falling one resets the registers, the rising one starts the recovery
  // time. Repeating a level changes nothing.
  if (!level && !in_reset_) soft_reset();
  if (level && in_reset_) busy_until_ = sched_.now() + kResetRecovery;
  in_reset_ = !level;
}

void Panel::check_ready(std::uint8_t cmd, Time when) {
  // An early command is reported but still carried out; one arriving exactly at `busy_until_` is
  // in time.
  if (when < busy_until_)
    problems_.report("panel command " + hex8(cmd) + " sent within 5 ms of a reset or sleep-out");
}

std::uint16_t Panel::frame_bytes(std::uint16_t data, unsigned bits, Time when) {
  if (cs_ || in_reset_) return 0;
  if (bits == 16) {
    byte(static_cast<std::uint8_t>(data >> 8), when);
    byte(static_cast<std::uint8_t>(data), when);
  } else if (bits == 8) {
    byte(static_cast<std::uint8_t>(data), when);
  } else {
    problems_.report("panel received a " + std::to_string(bits) + "-bit frame");
  }
  return 0;
}

void Panel::byte(std::uint8_t b, Time when) {
  // The listener hears the byte before it takes effect.
  if (on_byte) on_byte(b, !dc_);
  if (!dc_)
    command(b, when);
  else
    parameter(b);
}

void Panel::command(std::uint8_t c, Time when) {
  check_ready(c, when);
  cmd_ = c;
  param_ = 0;
  have_hi_ = false;
  switch (c) {
    case NOP:
    case NORON:
    case INVOFF:
    case INVON:
    case CASET:
    case PASET:
    case MADCTL:
    case COLMOD:
      return;
    case SWRESET:
      // This also puts `cmd_` back to NOP, so data bytes that follow are ignored.
      soft_reset();
      busy_until_ = when + kResetRecovery;
      return;
    case SLPIN:
      awake_ = false;
      return;
    case SLPOUT:
      awake_ = true;
      busy_until_ = when + kSleepOutRecovery;
      return;
    case DISPOFF:
      display_on_ = false;
      // No pixel changed, but the count moves so that a reader watching it notices the display
      // switching.
      ++generation_;
      return;
    case DISPON:
      display_on_ = true;
      ++generation_;
      return;
    case RAMWR:
      col_ = sc_;
      page_ = sp_;
      if (colmod_ != 0x55)
        problems_.report("memory write with pixel format " + hex8(colmod_) + ", not 16 bit");
      return;
    default:
      problems_.report("panel command " + hex8(c) + " not modelled");
  }
}

void Panel::parameter(std::uint8_t p) {
  const unsigned n = param_++;
  switch (cmd_) {
    case MADCTL:
      if (n == 0) madctl_ = p;
      return;
    case COLMOD:
      if (n == 0) colmod_ = p;
      return;
    case CASET:
    case PASET: {
      if (n > 3) return;
      // High byte first: CASET with 00 10 01 3F sets `sc_` to 16 at the second byte and `ec_` to
      // 319 at the fourth.
      staged_ = static_cast<std::uint16_t>(n % 2 == 0 ? p << 8 : staged_ | p);
      if (n % 2 == 0) return;
      std::uint16_t& target = cmd_ == CASET ? (n == 1 ? sc_ : ec_) : (n == 1 ? sp_ : ep_);
      target = staged_;
      return;
    }
    case RAMWR:
      // A lone high byte waits across frames until its low byte comes or a command drops it: F8
      // then 00 stores 0xF800.
      if (!have_hi_) {
        pixel_hi_ = p;
        have_hi_ = true;
        return;
      }
      have_hi_ = false;
      store_pixel(static_cast<std::uint16_t>(pixel_hi_ << 8 | p));
      return;
    default:
      return;
  }
}

}  // namespace vboard
