#include "bus.hpp"

#include <cstdio>

namespace vboard {

namespace {
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}
}  // namespace

Bus::Region* Bus::find(std::uint32_t addr) {
  if (last_ < regions_.size() && addr - regions_[last_].base < regions_[last_].size) return &regions_[last_];
  for (std::size_t i = 0; i < regions_.size(); ++i)
    if (addr - regions_[i].base < regions_[i].size) {
      last_ = i;
      return &regions_[i];
    }
  return nullptr;
}

std::uint32_t Bus::read(std::uint32_t addr, unsigned width) {
  if (Region* r = find(addr)) return r->device->read(addr - r->base, width);
  problems_.report("read of unmapped address " + hex(addr));
  return 0;
}

void Bus::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
  if (Region* r = find(addr)) return r->device->write(addr - r->base, width, value);
  problems_.report("write of unmapped address " + hex(addr));
}

}  // namespace vboard
