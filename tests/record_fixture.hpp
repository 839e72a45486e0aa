// Reference records as the tests use them: the worked examples' bytes, named once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace test {

using Record = std::array<std::uint8_t, 8>;

// The white tile stored as the white reference, record 0: x 0.31, y 0.33, clear count 3150.
inline constexpr Record kWhite = {0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E};
// A colour stored against that white: x 0.45, y 0.41, clear count 1260, so c 0.40.
inline constexpr Record kColour = {0x41, 0x30, 0x00, 0x2D, 0x00, 0x29, 0x00, 0x28};
// A record as the erase leaves it, and as a new part's never-written bytes read.
inline constexpr Record kErasedRecord = {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30};
inline constexpr Record kBlankRecord = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// `r` with its bytes from `first` on replaced by `bytes`.
[[nodiscard]] constexpr Record with(Record r, std::size_t first, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) r.at(first++) = b;
  return r;
}

}  // namespace test
