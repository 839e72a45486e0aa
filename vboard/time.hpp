// Virtual time of the board: 100 MHz CPU cycles (10 ns each) since power-up.
#pragma once

#include <cstdint>
#include <limits>

namespace vboard {

using Time = std::uint64_t;

inline constexpr Time kNever = std::numeric_limits<Time>::max();
inline constexpr Time kCyclesPerSecond = 100'000'000;
inline constexpr Time kCyclesPerMs = kCyclesPerSecond / 1000;
inline constexpr Time kCyclesPerUs = kCyclesPerSecond / 1'000'000;
inline constexpr Time kNsPerCycle = 1'000'000'000 / kCyclesPerSecond;  // for pacing to the wall clock

[[nodiscard]] constexpr double to_ms(Time t) {
  return static_cast<double>(t) / kCyclesPerMs;
}

}  // namespace vboard
