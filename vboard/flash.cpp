/*
 * Holds the flash array in memory and passes each load, erase and program through changed(), which
 * advances the generation, widens the span awaiting take_changed() and rewrites the file if one is
 * set. use_file() does its own bookkeeping, since array and file already agree. The queries read
 * through word().
 */
#include "flash.hpp"

#include <algorithm>
#include <cstring>

#include "image_file.hpp"

namespace vboard {

Flash::Flash(Problems& problems) : problems_(problems), mem_(kFlashSize, 0xFF) {}

std::string Flash::use_file(const std::string& path) {
  // A missing file is created at once, erased.
  if (std::string why = image_file::load_or_create(path, mem_, "a flash image"); !why.empty()) return why;
  // Set only once loading succeeded, so later changes never write to a refused path.
  file_ = path;
  ++generation_;
  changed_ = {0, kFlashSize};
  return "";
}

void Flash::load(std::span<const std::uint8_t> image) {
  std::fill(mem_.begin(), mem_.end(), 0xFF);
  std::copy_n(image.begin(), std::min<std::size_t>(image.size(), mem_.size()), mem_.begin());
  changed();
}

void Flash::erase(unsigned first, unsigned last) {
  const std::uint32_t from = flash_sector(first).base;
  const std::uint32_t to = flash_sector(last).base + flash_sector(last).size;
  std::fill(mem_.begin() + from, mem_.begin() + to, 0xFF);
  changed(from, to);
}

void Flash::program(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  // Programming 0x3C over 0xF0 leaves 0x30; bytes past the end of flash are dropped.
  for (std::size_t i = 0; i < bytes.size() && addr + i < mem_.size(); ++i) mem_[addr + i] &= bytes[i];
  changed(addr, static_cast<std::uint32_t>(std::min<std::size_t>(addr + bytes.size(), mem_.size())));
}

std::optional<std::uint32_t> Flash::first_unerased(unsigned first, unsigned last) const {
  const std::uint32_t to = flash_sector(last).base + flash_sector(last).size;
  for (std::uint32_t a = flash_sector(first).base; a < to; a += 4)
    if (word(a) != 0xFFFF'FFFF) return a;
  return std::nullopt;
}

std::uint32_t Flash::word(std::uint32_t addr) const {
  std::uint32_t v = 0;
  std::memcpy(&v, mem_.data() + addr, 4);
  return v;
}

bool Flash::valid_user_code() const {
  std::uint32_t sum = 0;
  // The sum wraps modulo 2^32, so one word can cancel the other seven.
  for (std::uint32_t i = 0; i < 8; ++i) sum += word(4 * i);
  return sum == 0;
}

std::uint32_t Flash::crp_word() const {
  return word(0x2FC);
}

void Flash::changed(std::uint32_t begin, std::uint32_t end) {
  ++generation_;
  // Merging with a taken span, 0..0, would stretch the result down to address 0. Otherwise the
  // union includes any gap: 0..0x1000 and 0x8000..0x10000 give 0..0x10000.
  changed_ = changed_.begin == changed_.end
                 ? Span{begin, end}
                 : Span{std::min(changed_.begin, begin), std::max(changed_.end, end)};
  if (file_.empty()) return;
  if (const std::string why = image_file::write(file_, mem_); !why.empty())
    problems_.report("flash file not saved: " + why);
}

}  // namespace vboard
