// The panel's RGB565 pixels as 8 bits a channel, the top bits repeated into the bottom ones so
// that full scale stays full scale (0x1F -> 0xFF).
#pragma once

#include <array>
#include <cstdint>

namespace sim {

[[nodiscard]] constexpr std::array<std::uint8_t, 3> rgb888(std::uint16_t p) {
  const unsigned r = p >> 11 & 0x1Fu, g = p >> 5 & 0x3Fu, b = p & 0x1Fu;
  return {static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
          static_cast<std::uint8_t>(b << 3 | b >> 2)};
}
static_assert(rgb888(0xFFFF) == std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF});
static_assert(rgb888(0xF800) == std::array<std::uint8_t, 3>{0xFF, 0, 0});

}  // namespace sim
