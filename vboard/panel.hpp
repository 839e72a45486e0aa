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

  // The serial bus: a frame of 8 or 16 bits, sent most significant bit first.
  std::uint16_t frame(std::uint16_t data, unsigned bits);
  void set_cs(bool level) { cs_ = level; }
  void set_dc(bool level) { dc_ = level; }
  void set_reset(bool level);

  [[nodiscard]] std::uint16_t pixel(unsigned x, unsigned y) const { return gram_[x * kPhysCols + y]; }
  // Whether the viewer sees the memory: out of sleep and display on.
  [[nodiscard]] bool showing() const { return awake_ && display_on_; }
  // Counts pixel writes: a reader need look again only when it has moved.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::uint8_t madctl() const { return madctl_; }
  [[nodiscard]] std::uint8_t colmod() const { return colmod_; }
  void power_on();
  // Hears each byte the panel takes in while selected: the byte, and whether D/C marked it a command.
  std::function<void(std::uint8_t byte, bool command)> on_byte;

 private:
  static constexpr unsigned kPhysCols = 240;
  static constexpr unsigned kPhysRows = 320;
  void byte(std::uint8_t b);
  void command(std::uint8_t c);
  void parameter(std::uint8_t p);
  void soft_reset();
  void store_pixel(std::uint16_t rgb);
  void check_ready(std::uint8_t cmd);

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
