// A 240 x 320 TFT panel controller on a 4-wire serial bus (chip select, data/command, clock,
// data in), speaking the MIPI DCS command set: SWRESET, SLPIN/SLPOUT, DISPOFF/DISPON, MADCTL,
// COLMOD, CASET, PASET, RAMWR, NOP. It is mounted in landscape: the viewer sees a 320 x 240
// picture whose pixel (x, y) is the panel's memory row x, column y, so a driver sets the
// row/column exchange bit (MADCTL MV) to address it as 320 columns by 240 rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Panel {
 public:
  static constexpr unsigned kWidth = 320;  // as the viewer sees it
  static constexpr unsigned kHeight = 240;

  Panel(Scheduler& sched, Problems& problems);

  // The serial bus: a frame of 8 or 16 bits, sent most significant bit first, taken at `when`
  // (its last bit; the panel's timing rules are checked against it). Pixel data in 16-bit frames
  // go straight to the memory.
  std::uint16_t frame(std::uint16_t data, unsigned bits, Time when) {
    if (take_pixel(data, bits)) return 0;
    return frame_bytes(data, bits, when);
  }
  // The common case of frame(): a 16-bit frame of a memory write, stored (true); false, and
  // nothing done, for any other frame.
  bool take_pixel(std::uint16_t data, unsigned bits) {
    if (bits != 16 || cmd_ != kRamwr || !dc_ || cs_ || in_reset_ || have_hi_ || on_byte) return false;
    store_pixel(data);
    return true;
  }
  std::uint16_t frame(std::uint16_t data, unsigned bits) { return frame(data, bits, sched_.now()); }
  void set_cs(bool level) { cs_ = level; }
  void set_dc(bool level) { dc_ = level; }
  void set_reset(bool level);
  [[nodiscard]] bool cs() const { return cs_; }
  [[nodiscard]] bool dc() const { return dc_; }

  [[nodiscard]] std::uint16_t pixel(unsigned x, unsigned y) const { return gram_[x * kPhysCols + y]; }
  // The viewer's column x, its kHeight pixels top to bottom, as the memory holds them.
  [[nodiscard]] const std::uint16_t* column(unsigned x) const { return &gram_[std::size_t{x} * kPhysCols]; }
  // Whether the viewer sees the memory: out of sleep and display on.
  [[nodiscard]] bool showing() const { return awake_ && display_on_; }
  // Counts pixel writes: a reader need look again only when it has moved.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::uint8_t madctl() const { return madctl_; }
  [[nodiscard]] std::uint8_t colmod() const { return colmod_; }
  // Supply on (also after a power cycle): a blank memory, registers at reset, display off.
  void power_on();
  // Hears each byte the panel takes in while selected: the byte, and whether D/C marked it a command.
  std::function<void(std::uint8_t byte, bool command)> on_byte;

 private:
  static constexpr unsigned kPhysCols = 240;
  static constexpr unsigned kPhysRows = 320;
  static constexpr std::uint8_t kRamwr = 0x2C;
  std::uint16_t frame_bytes(std::uint16_t data, unsigned bits, Time when);
  void byte(std::uint8_t b, Time when);
  void command(std::uint8_t c, Time when);
  void parameter(std::uint8_t p);
  void soft_reset();
  void store_pixel(std::uint16_t rgb) {
    if (madctl_ == kMadctlMV && col_ < kPhysRows && page_ < kPhysCols && col_ < ec_) {
      gram_[col_ * kPhysCols + page_] = rgb;  // landscape, the common case
      ++generation_;
      ++col_;
      return;
    }
    unsigned pcol = (madctl_ & kMadctlMV) != 0 ? page_ : col_;
    unsigned prow = (madctl_ & kMadctlMV) != 0 ? col_ : page_;
    if ((madctl_ & kMadctlMX) != 0) pcol = kPhysCols - 1 - pcol;
    if ((madctl_ & kMadctlMY) != 0) prow = kPhysRows - 1 - prow;
    if (pcol < kPhysCols && prow < kPhysRows) gram_[prow * kPhysCols + pcol] = rgb;
    ++generation_;
    if (col_ < ec_) {
      ++col_;
    } else {
      col_ = sc_;
      page_ = page_ < ep_ ? static_cast<std::uint16_t>(page_ + 1) : sp_;
    }
  }
  void check_ready(std::uint8_t cmd, Time when);
  static constexpr std::uint8_t kMadctlMY = 0x80, kMadctlMX = 0x40, kMadctlMV = 0x20;

  Scheduler& sched_;
  Problems& problems_;
  std::vector<std::uint16_t> gram_;
  bool cs_ = true, dc_ = true, in_reset_ = false;
  bool awake_ = false, display_on_ = false;
  std::uint8_t madctl_ = 0, colmod_ = 0x66;
  std::uint8_t cmd_ = 0;
  unsigned param_ = 0;
  std::uint16_t sc_ = 0, ec_ = 239, sp_ = 0, ep_ = 319, col_ = 0, page_ = 0;
  std::uint16_t staged_ = 0;  // column/page parameters as they arrive
  std::uint8_t pixel_hi_ = 0;
  bool have_hi_ = false;
  Time busy_until_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace vboard
