// What the emulator's parts (core, exception model, fast-forward) share: the memory map it
// owns, the cycle model's costs and small helpers. Not for use outside sim/emulator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vboard/time.hpp"

namespace sim::emulator::detail {

using vboard::Time;

constexpr std::uint32_t kRamBase = 0x1000'0000, kRamSize = 32 * 1024;
constexpr std::uint32_t kAhbRamBase = 0x2007'C000, kAhbRamSize = 32 * 1024;

// The boot ROM, and the block of its IAP entry (0x1FFF'1FF1, Thumb).
constexpr std::uint32_t kBootRomBase = 0x1FFF'0000, kBootRomSize = 8 * 1024;
constexpr std::uint32_t kIapBlock = 0x1FFF'1FF0;

constexpr Time kBranchCycles = 2, kAccessCycles = 2, kEntryCycles = 12, kExitCycles = 10;

[[nodiscard]] constexpr bool in_ram(std::uint32_t addr) {
  return addr >= kRamBase && addr < kRamBase + kRamSize;
}

inline std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
  return text;
}

inline std::uint32_t word(const std::vector<std::uint8_t>& mem, std::uint32_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, mem.data() + offset, 4);
  return v;
}

}  // namespace sim::emulator::detail
