#include "eeprom.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vboard {

Eeprom::Eeprom(Scheduler& sched, Problems& problems, std::size_t size)
    : I2cTarget(kAddress),
      sched_(sched),
      problems_(problems),
      cycle_(sched.make_timer<&Eeprom::commit>(*this)),
      mem_(size, 0xFF) {}

std::string Eeprom::use_image(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) {
    if (fs::is_directory(st)) return path + " is a directory";
    if (!fs::is_regular_file(st)) return path + " is not a regular file";
    const auto size = fs::file_size(path, ec);
    if (ec || size != mem_.size())
      return path + " holds " + std::to_string(size) + " bytes: not an EEPROM image of " +
             std::to_string(mem_.size()) + " bytes; left as it is";
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data(mem_.size());
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
      return "cannot read " + path;
    if (!std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out))  // opened, not truncated
      return "cannot write " + path;
    mem_ = std::move(data);
  } else {
    std::ofstream out(path, std::ios::binary);
    if (!out.write(reinterpret_cast<const char*>(mem_.data()), static_cast<std::streamsize>(mem_.size())))
      return "cannot create " + path;
  }
  image_ = path;
  return "";
}

Eeprom::Replaced Eeprom::replace(const std::vector<std::uint8_t>& image) {
  if (image.size() != mem_.size() || busy()) return Replaced::Refused;
  mem_ = image;
  return save() ? Replaced::Done : Replaced::NotSaved;
}

bool Eeprom::save() const {
  if (image_.empty()) return true;
  std::ofstream out(image_, std::ios::binary | std::ios::trunc);
  if (out.write(reinterpret_cast<const char*>(mem_.data()), static_cast<std::streamsize>(mem_.size())))
    return true;
  problems_.report("EEPROM image " + image_ + " could not be written");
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
  if (received_ > 2 && !pending_.empty() && !cycle_.armed()) {
    cycle_start_ = sched_.now();
    sched_.after(cycle_, write_cycle_);
  }
  received_ = 0;
}

void Eeprom::commit() {
  for (auto [addr, v] : pending_) mem_[addr] = v;
  pending_.clear();
  ++cycles_done_;
  (void)save();  // a failure is a board problem
}

void Eeprom::power_cycle() {
  if (cycle_.armed()) {
    sched_.cancel(cycle_);
    if (sched_.now() - cycle_start_ >= write_cycle_ / 2) commit();
  }
  pending_.clear();
  pointer_ = 0;
  received_ = 0;
}

}  // namespace vboard
