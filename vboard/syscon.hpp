// LPC17xx system control block (oscillator, PLL0/PLL1 with their feed sequence and lock, clock
// dividers, peripheral power) and the pin connect block. Computes CCLK and the peripheral
// clocks from what the firmware wrote, and tells the other models whether they are powered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Syscon : public Device {
 public:
  static constexpr double kCrystalHz = 12e6;
  static constexpr double kIrcHz = 4e6;
  static constexpr std::uint32_t kPconpReset = 0x0000'03BE;
  // Peripheral clock selector index (two bits each, PCLKSEL0 then PCLKSEL1).
  enum class Pclk : unsigned { I2c0 = 7, Ssp1 = 10 };

  Syscon(Scheduler& sched, Problems& problems);
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  [[nodiscard]] double cclk_hz() const { return cclk_; }
  [[nodiscard]] double pclk_hz(Pclk p) const;
  [[nodiscard]] bool powered(unsigned pconp_bit) const { return (pconp_ >> pconp_bit & 1) != 0; }
  // Reports a peripheral used while its PCONP bit is clear; returns whether it is powered.
  bool check_powered(unsigned pconp_bit, const char* name);

  void reset();
  // Called after every change of the clock set-up.
  std::function<void()> on_change;

 private:
  struct Pll {
    std::uint32_t con = 0, cfg = 0;            // as written
    std::uint32_t con_live = 0, cfg_live = 0;  // as taken over by the last valid feed
    bool locked = false;
    int feed_state = 0;
  };
  void feed(Pll& pll, const Scheduler::Timer& lock_timer, std::uint32_t value);
  [[nodiscard]] double pll0_out_hz() const;
  [[nodiscard]] bool pll0_connected() const;
  void check_disconnected(const Pll& pll, const char* reg, const char* name);
  void check_flash_timing();
  void update_clock();
  void write_register(std::uint32_t offset, unsigned width, std::uint32_t value);
  [[nodiscard]] double compute_cclk() const;

  Scheduler& sched_;
  Problems& problems_;
  Scheduler::Timer& osc_timer_;
  Scheduler::Timer& pll0_timer_;
  Scheduler::Timer& pll1_timer_;
  Pll pll0_, pll1_;
  std::uint32_t scs_ = 0, clksrcsel_ = 0, cclkcfg_ = 0, usbclkcfg_ = 0, pclksel0_ = 0, pclksel1_ = 0;
  std::uint32_t pconp_ = kPconpReset, flashcfg_ = 0x303A, clkoutcfg_ = 0, pcon_ = 0;
  bool osc_ready_ = false;
  double cclk_ = kIrcHz;
  std::array<bool, 32> unpowered_reported_{};
};

// Pin function select and pin mode registers.
class Pincon : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
  }
  void write(std::uint32_t offset, unsigned, std::uint32_t value) override {
    if (offset / 4 < regs_.size()) regs_[offset / 4] = value;
    if (on_change) on_change();
  }
  std::function<void()> on_change;
  // Function 0..3 of pin Pport.bit.
  [[nodiscard]] unsigned function(unsigned port, unsigned bit) const {
    const unsigned reg = port * 2 + bit / 16;
    return regs_[reg] >> (2 * (bit % 16)) & 3;
  }
  void reset() { regs_ = {}; }

 private:
  std::array<std::uint32_t, 32> regs_{};  // PINSEL0..10 at 0x00.., PINMODE0..9 at 0x40..
};

}  // namespace vboard
