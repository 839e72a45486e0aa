// RGBC colour sensor at 0x39. Command byte: bit 7 = 1, bits 6-5 form (00 byte, 01 word,
// 10 block), bits 4-0 register. Registers: 0x00 control (bit 0 power, bit 1 conversions on,
// bit 4 set by the sensor when a result is valid), 0x01 timing, 0x04 ID, 0x07 gain,
// 0x10..0x17 green, red, blue, clear (low byte first).
//
// Reads: the byte form returns the register and then the following ones; the word form the
// same; the block form first a count byte (8 for the channel block, 0x0F/0x10) and then the
// bytes; bytes clocked past the end of the register file or of a block read 0x00.
//
// Conversions run while powered and on; each takes 10 ms x (timing + 1) (20 ms with the 0x01
// the firmware writes) and sets the valid bit. The counts are the sample's nominal counts plus
// seeded Gaussian noise (sigma 0 by default, so results are exact), clamped to 0..65535. By
// default reading any channel byte clears the valid bit, so each of a measurement's readings
// waits for a fresh conversion, as averaging needs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "i2c.hpp"
#include "scheduler.hpp"

namespace vboard {

class ColourSensor : public I2cTarget {
 public:
  static constexpr std::uint8_t kAddress = 0x39;
  static constexpr std::uint8_t kId = 0x11;

  struct Counts {
    std::uint16_t green = 0, red = 0, blue = 0, clear = 0;
  };

  explicit ColourSensor(Scheduler& sched);

  void set_sample(Counts c) { sample_ = c; }
  [[nodiscard]] Counts sample() const { return sample_; }
  void set_noise(double sigma) { sigma_ = sigma; }
  // Results for the next readings, one per conversion that is read out; after them the
  // sample's counts again. A conversion that nobody reads keeps offering the same entry.
  void script_readings(std::vector<Counts> readings) { script_.assign(readings.begin(), readings.end()); }
  void set_read_clears_valid(bool on) { read_clears_valid_ = on; }
  [[nodiscard]] Time conversion_time() const { return 10 * kCyclesPerMs * (regs_[1] + 1u); }
  [[nodiscard]] std::uint8_t reg(unsigned r) const { return regs_[r & 0x1F]; }
  [[nodiscard]] unsigned conversions() const { return conversions_; }

  // Faults of this device besides the bus-level ones.
  int wrong_count = -1;      // block replies carry this count byte instead of 8
  bool never_valid = false;  // conversions never set the valid bit

  // Supply lost and back: registers at reset, no conversion running.
  void power_cycle();

 protected:
  bool on_address(bool read) override;
  bool on_write(std::uint8_t b) override;
  std::uint8_t on_read(bool master_acks) override;
  void on_start() override { first_write_ = true; }

 private:
  void write_reg(std::uint8_t r, std::uint8_t v);
  void schedule();
  void convert();

  Scheduler& sched_;
  Scheduler::Timer& conversion_;
  std::array<std::uint8_t, 32> regs_{};
  Counts sample_;
  double sigma_ = 0;
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the noise is the same on every run on purpose
  std::mt19937 rng_{12345};
  bool read_clears_valid_ = true;
  bool first_write_ = true;
  std::uint8_t command_ = 0x80;
  std::uint8_t pointer_ = 0;
  int block_left_ = -1;  // bytes of a block reply still to come; -1 before the count byte
  bool block_ = false;
  unsigned conversions_ = 0;
  std::deque<Counts> script_;
  bool showing_script_ = false;  // the data registers hold script_.front()
};

}  // namespace vboard
