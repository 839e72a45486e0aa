/*
 * Turns the bytes of an I2C write into a word address and a page buffer, and moves that buffer
 * into the array only when a timed write cycle ends. The count of bytes received since the start
 * tells address bytes from data. STOP arms the cycle timer, whose expiry runs commit, and while it
 * is armed the device refuses its address.
 */
#include "eeprom.hpp"

#include <filesystem>
#include <system_error>

#include "image_file.hpp"

namespace vboard {

Eeprom::Eeprom(Scheduler& sched, Problems& problems, std::size_t size)
    : I2cTarget(kAddress),
      sched_(sched),
      problems_(problems),
      cycle_(sched.make_timer<&Eeprom::commit>(*this)),
      mem_(size, 0xFF) {}

std::string Eeprom::use_image(const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  std::vector<std::uint8_t> data;
  if (exists) {
    auto read = image_file::read(path, mem_.size());
    if (!read.error.empty()) return read.error + "; left as it is";
    data = std::move(read.bytes);
  }
  // The array and image_ change only after the checks pass, so a refused path leaves the device
  // with its former contents and image.
  if (std::string why = image_file::check_writable(path); !why.empty()) return why;
  if (exists) {
    mem_ = std::move(data);
  } else if (std::string why = image_file::write(path, mem_); !why.empty()) {
    return why;  // a new device: its image is created at once
  }
  image_ = path;
  return "";
}

Eeprom::Replaced Eeprom::replace(const std::vector<std::uint8_t>& image) {
  if (image.size() != mem_.size() || busy()) return Replaced::Refused;
  mem_ = image;
  // On NotSaved the array already holds the new contents; only the file lags behind.
  return save() ? Replaced::Done : Replaced::NotSaved;
}

bool Eeprom::save() const {
  if (image_.empty()) return true;
  const std::string why = image_file::write(image_, mem_);
  if (why.empty()) return true;
  problems_.report("EEPROM image not saved: " + why);
  return false;
}

bool Eeprom::on_address(bool) {
  return !cycle_.armed();
}

bool Eeprom::on_write(std::uint8_t b) {
  ++received_;
  if (received_ == 1) {
    pointer_ = (std::size_t{b} << 8) % mem_.size();
    return true;
  }
  if (received_ == 2) {
    // Bytes 0x12, 0x34 give pointer 0x1234, so page base 0x1220 and offset 20; the 13th data byte
    // then wraps to offset 0.
    pointer_ = ((pointer_ & ~std::size_t{0xFF}) | b) % mem_.size();
    page_base_ = pointer_ - pointer_ % kPage;
    page_offset_ = static_cast<unsigned>(pointer_ % kPage);
    pending_.clear();
    return true;
  }
  const std::size_t addr = page_base_ + page_offset_;
  pending_.emplace_back(addr, b);
  page_offset_ = (page_offset_ + 1) % kPage;  // wraps within the page
  return true;
}

std::uint8_t Eeprom::on_read(bool) {
  const std::uint8_t v = mem_[pointer_];
  pointer_ = (pointer_ + 1) % mem_.size();
  return v;
}

void Eeprom::on_stop() {
  // A write of just the two address bytes sets the read pointer and must not start a cycle.
  if (received_ > 2 && !pending_.empty() && !cycle_.armed()) {
    cycle_start_ = sched_.now();
    sched_.after(cycle_, write_cycle_);
  }
  received_ = 0;
}

void Eeprom::commit() {
  // Applied in arrival order, so when a long write wraps onto the same address the later byte
  // wins.
  for (auto [addr, v] : pending_) mem_[addr] = v;
  pending_.clear();
  ++cycles_done_;
  (void)save();  // a failure is a board problem
}

void Eeprom::power_cycle() {
  if (cycle_.armed()) {
    // Without the cancel the device would stay busy after power returns and the timer would commit
    // again.
    sched_.cancel(cycle_);
    if (sched_.now() - cycle_start_ >= write_cycle_ / 2) commit();
  }
  pending_.clear();
  pointer_ = 0;
  received_ = 0;
}

}  // namespace vboard
