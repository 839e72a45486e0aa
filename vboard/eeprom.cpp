#include "eeprom.hpp"

#include "image_file.hpp"

// The rules of the part's datasheet (24LC64: 64 Kbit, 32-byte pages) that the model follows:
// - A write's data bytes go into the page buffer; the STOP that ends the write starts the
//   internally timed write cycle, which programs the bytes received into their page. A START
//   before that STOP (or a loss of power) ends the write without a cycle: the buffer is dropped.
// - During the cycle the part does not acknowledge its control byte, in either direction; a
//   master polls it with START and the control byte until it does ("acknowledge polling").
// - The cycle, byte or page, takes at most 5 ms (TWC); the model takes that maximum, so a master
//   that waits less than the datasheet allows finds the part still busy.
// - The datasheet promises nothing for a cycle cut short by a power loss: the bytes being
//   written are then undefined. The model gives each of them a value of a seeded generator,
//   old, new or neither. The other bytes of the page keep what they held: a cycle erases and
//   programs only the cells of the bytes loaded into the page buffer (a byte write changes
//   one byte of its page); the datasheet's endurance counts every cycle against the whole page,
//   which wears it, but does not make its other bytes part of the write. A model that tore
//   the whole page would also tear records that no write named, which the part does not do.

namespace vboard {

namespace {

// splitmix64: one well-mixed 64-bit value per input.
[[nodiscard]] std::uint64_t mix(std::uint64_t v) {
  v += 0x9E37'79B9'7F4A'7C15ULL;
  v = (v ^ (v >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
  v = (v ^ (v >> 27)) * 0x94D0'49BB'1331'11EBULL;
  return v ^ (v >> 31);
}

}  // namespace

Eeprom::Eeprom(Scheduler& sched, Problems& problems, std::size_t size)
    : I2cTarget(kAddress),
      sched_(sched),
      problems_(problems),
      cycle_(sched.make_timer<&Eeprom::commit>(*this)),
      mem_(size, 0xFF) {}

std::string Eeprom::use_image(const std::string& path, std::string_view holder) {
  std::string locked;
  auto lock = image_file::Lock::take(path, holder, locked);
  if (!lock) return locked;
  // A new device: its image is created at once.
  if (std::string why = image_file::load_or_create(path, mem_, "an EEPROM image"); !why.empty()) return why;
  image_ = path;
  lock_ = std::move(lock);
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
  problems_.report(std::string(kNotSaved) + ": " + why);
  return false;
}

void Eeprom::on_start() {
  received_ = 0;
  if (!cycle_.armed()) pending_.clear();  // a write that no STOP ended is dropped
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
  if (received_ > 2 && !pending_.empty() && !cycle_.armed()) sched_.after(cycle_, write_cycle_);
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
  torn_.clear();
  if (cycle_.armed()) {
    sched_.cancel(cycle_);
    // The values depend on the seed, the cycle and the address alone: a sweep that cuts the same
    // cycle twice sees the same bytes.
    const std::uint64_t cycle_key = mix(tear_seed_ ^ mix(cycles_done_));
    for (const auto& written : pending_) {
      const std::size_t addr = written.first;
      mem_[addr] = static_cast<std::uint8_t>(mix(cycle_key ^ addr) >> 56);
      torn_.push_back(addr);
    }
    (void)save();
  }
  pending_.clear();
  pointer_ = 0;
  received_ = 0;
}

}  // namespace vboard
