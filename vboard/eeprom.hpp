// Serial EEPROM of the 24LC family at 0x50, as its datasheet describes the part: 16-bit word
// address sent high byte first, 32-byte pages (a long write wraps within its page), sequential
// reads that roll over at the end of the array, a write cycle that starts at STOP and during
// which the device does not acknowledge its address. A new device reads 0xFF. With an image
// file (see image_file.hpp) the whole array replaces it when each write cycle ends, so nothing
// acknowledged is lost if the simulator dies, and the file always holds one whole array.
//
// Power loss: a write not yet ended by STOP changes nothing. During a write cycle the bytes
// being written are undefined: each takes a value of a seeded generator (the same cut, the same
// values), and the other bytes of their page keep what they held (see eeprom.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i2c.hpp"
#include "image_file.hpp"
#include "scheduler.hpp"

namespace vboard {

class Eeprom : public I2cTarget {
 public:
  static constexpr std::uint8_t kAddress = 0x50;
  static constexpr std::size_t kPage = 32;
  // How a board problem that the image file was not written begins; the reason follows.
  static constexpr std::string_view kNotSaved = "EEPROM image not saved";

  Eeprom(Scheduler& sched, Problems& problems, std::size_t size = 8192);

  // Loads the image and keeps it up to date from now on; a missing file is a new device and is
  // created at once. Returns why `path` cannot serve as the image, or "" when it can; the file
  // is then left exactly as it was: not a regular file, unreadable or not to be replaced, or not
  // of the device's size (a file of another size is not an EEPROM image, so it is never written).
  // The image is locked for the device's life (image_file::Lock, as `holder`): a second
  // program on the same file is refused, naming the first.
  [[nodiscard]] std::string use_image(const std::string& path, std::string_view holder = "a simulator");
  void set_write_cycle(Time t) { write_cycle_ = t; }
  [[nodiscard]] Time write_cycle() const { return write_cycle_; }
  [[nodiscard]] const std::vector<std::uint8_t>& contents() const { return mem_; }
  void poke(std::size_t addr, std::uint8_t v) { mem_.at(addr) = v; }
  // Replaces the whole array (and the image file) with `image`; refused, changing nothing, when
  // it is not of the device's size or a write cycle is under way.
  enum class Replaced { Done, Refused, NotSaved };
  [[nodiscard]] Replaced replace(const std::vector<std::uint8_t>& image);
  [[nodiscard]] bool busy() const { return cycle_.armed(); }
  [[nodiscard]] unsigned write_cycles() const { return cycles_done_; }
  // Power loss (see above), then power back.
  void power_cycle();
  // The seed of the values that a power loss leaves in the bytes being written.
  void set_tear_seed(std::uint64_t seed) { tear_seed_ = seed; }
  // The addresses that the latest power loss left undefined (none when no cycle ran).
  [[nodiscard]] const std::vector<std::size_t>& torn() const { return torn_; }

 protected:
  void on_start() override;
  bool on_address(bool read) override;
  bool on_write(std::uint8_t b) override;
  std::uint8_t on_read(bool master_acks) override;
  void on_stop() override;

 private:
  void commit();
  [[nodiscard]] bool save() const;  // false, and reported, when the image file was not written

  Scheduler& sched_;
  Problems& problems_;
  Scheduler::Timer& cycle_;
  std::vector<std::uint8_t> mem_;
  std::vector<std::pair<std::size_t, std::uint8_t>> pending_;  // the page buffer
  std::string image_;
  std::optional<image_file::Lock> lock_;
  Time write_cycle_ = 5 * kCyclesPerMs;
  std::uint64_t tear_seed_ = 0x5EED'0000'2406'4ULL;
  std::vector<std::size_t> torn_;
  std::size_t pointer_ = 0;
  std::size_t page_base_ = 0;
  unsigned page_offset_ = 0;
  int received_ = 0;  // bytes written since the address byte
  unsigned cycles_done_ = 0;
};

}  // namespace vboard
