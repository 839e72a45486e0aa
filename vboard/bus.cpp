/*
 * Routes each access to the device whose range holds the address, passing on the offset from its
 * base. The SSP window is tested first, then the mapped regions. An address in neither is
 * reported, and reads as 0.
 */
#include "bus.hpp"

#include <cstdio>

#include "ssp.hpp"

namespace vboard {

namespace {
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}
}  // namespace

void Bus::map_ssp(std::uint32_t base, std::uint32_t size, Ssp& ssp) {
  ssp_ = &ssp;
  ssp_base_ = base;
  ssp_size_ = size;
}

Bus::Region* Bus::find(std::uint32_t addr) {
  // Unsigned subtraction checks both ends at once: with base 0x1000, address 0x0FFF gives
  // 0xFFFFFFFF, beyond the size. The index test covers an empty list.
  if (last_ < regions_.size() && addr - regions_[last_].base < regions_[last_].size) return &regions_[last_];
  for (std::size_t i = 0; i < regions_.size(); ++i)
    if (addr - regions_[i].base < regions_[i].size) {
      last_ = i;
      return &regions_[i];
    }
  return nullptr;
}

void Bus::unmapped(const char* access, std::uint32_t addr) {
  problems_.report(std::string(access) + " of unmapped address " + hex(addr));
}

std::uint32_t Bus::read(std::uint32_t addr, unsigned width) {
  // Until map_ssp() runs the size is 0, so this never matches and the null ssp_ isn't used.
  if (addr - ssp_base_ < ssp_size_) return ssp_->read(addr - ssp_base_, width);
  if (Region* r = find(addr)) return r->device->read(addr - r->base, width);
  unmapped("read", addr);
  return 0;
}

void Bus::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
  if (addr - ssp_base_ < ssp_size_) return ssp_->write(addr - ssp_base_, width, value);
  write_elsewhere(addr, width, value);
}

void Bus::write_elsewhere(std::uint32_t addr, unsigned width, std::uint32_t value) {
  if (Region* r = find(addr)) return r->device->write(addr - r->base, width, value);
  unmapped("write", addr);
}

}  // namespace vboard
