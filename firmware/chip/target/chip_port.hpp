// Register access on the LPC1768 itself: plain volatile memory-mapped I/O.
#pragma once

#include <cstdint>

namespace chip::port {

inline std::uint32_t read32(std::uint32_t addr) {
  return *reinterpret_cast<volatile std::uint32_t*>(addr);
}
inline void write32(std::uint32_t addr, std::uint32_t v) {
  *reinterpret_cast<volatile std::uint32_t*>(addr) = v;
}
inline std::uint8_t read8(std::uint32_t addr) {
  return *reinterpret_cast<volatile std::uint8_t*>(addr);
}
inline void write8(std::uint32_t addr, std::uint8_t v) {
  *reinterpret_cast<volatile std::uint8_t*>(addr) = v;
}

inline void relax() {}

inline void spin(std::uint32_t count) {
  if (count == 0) return;
  // subs (1 cycle), nop (1), taken bne (2-3 with the pipeline refill): about 5 cycles a pass.
  asm volatile(
      "1: subs %0, %0, #1\n"
      "   nop\n"
      "   bne 1b\n"
      : "+l"(count)
      :
      : "cc");
}

}  // namespace chip::port
