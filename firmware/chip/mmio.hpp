// Register access for the firmware. The build puts one of target/ or host/ on the include path:
// on the LPC1768 a register is a volatile location, on the host the same call reaches the
// virtual board by bus address. Nothing above this layer knows which.
#pragma once

#include <cstdint>
#include <type_traits>

#include "chip_port.hpp"

namespace chip {

// A 32-bit peripheral register at a fixed bus address.
struct Reg32 {
  std::uint32_t addr;

  [[nodiscard]] std::uint32_t read() const { return port::read32(addr); }
  void write(std::uint32_t value) const { port::write32(addr, value); }
  // Read-modify-write helpers; not atomic against interrupts.
  void set_bits(std::uint32_t mask) const { write(read() | mask); }
  void clear_bits(std::uint32_t mask) const { write(read() & ~mask); }
};

// An 8-bit register, such as the byte-wide interrupt priority fields.
struct Reg8 {
  std::uint32_t addr;

  [[nodiscard]] std::uint8_t read() const { return port::read8(addr); }
  void write(std::uint8_t value) const { port::write8(addr, value); }
};

// Bits of an enum class as the raw word a register takes.
template <typename E>
requires std::is_enum_v<E>
[[nodiscard]] constexpr std::uint32_t bits(E e) {
  return static_cast<std::uint32_t>(e);
}

// The one hook every busy-wait calls on each pass: empty on the chip, on the host it lets the
// virtual board's time run on to the next event that could end the wait.
inline void relax() {
  port::relax();
}

// Busy loop of `count` passes of three instructions (about 5 CPU cycles each at 100 MHz).
inline void spin(std::uint32_t count) {
  port::spin(count);
}

}  // namespace chip
