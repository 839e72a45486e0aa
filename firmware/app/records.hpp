// Layout of a reference record (8 bytes at EEPROM address 8n), shared by the store, the
// read-back and the identification.
//   0 marker 0x41 ("A") when it holds data     1 kind: 0x45 ("E") white (record 0), 0x30 colour
//   2-3 x x 100    4-5 y x 100                 6-7 record 0: white clear count; else c x 100
// 16-bit fields high byte first: x and y signed (-327.68..327.67, as strongly red samples
// give negative chromaticity), c and the white count unsigned (0..655.35, 0..65535). Values
// are clamped to their field's range when stored. A cleared record is seven bytes 0x30 after a
// marker other than 0x41 (0x30 unless the record was never marked). The white reference is
// record 0 marked and of kind 0x45.
//
// A power cut during a write cycle leaves the bytes being written undefined, so the marker is
// written alone, only to take a marked record's mark away (0x41 -> 0x30) or to mark a record
// whose other seven bytes are all written; no other write touches a marker. A record is
// therefore either as it was, unmarked, or marked over seven whole bytes (see memory.cpp).
#pragma once

#include <cstdint>

inline constexpr std::uint8_t kRecordMarker = 0x41;
inline constexpr std::uint8_t kKindWhite = 0x45;
inline constexpr std::uint8_t kKindColour = 0x30;
inline constexpr std::int32_t kRecords = 50;
inline constexpr std::int32_t kRecordSize = 8;
inline constexpr float kHundred = 100.0f;  // scale of the hundredths fields

// Byte offsets in a record.
inline constexpr unsigned kMarkerByte = 0;
inline constexpr unsigned kKindByte = 1;
inline constexpr unsigned kXField = 2;
inline constexpr unsigned kYField = 4;
inline constexpr unsigned kCField = 6;  // record 0: the white's clear count; else c

// Field ranges: x and y are signed hundredths (the low 16 bits of the signed value), c unsigned
// hundredths, the white's clear count an unsigned count.
inline constexpr std::int32_t kChromaMin = -32768;
inline constexpr std::int32_t kChromaMax = 32767;
inline constexpr std::int32_t kRatioMax = 65535;
inline constexpr std::int32_t kWhiteClearMax = 65535;

// The erase writes kErased over records 0..49 and the spare bytes 400..447; the rest of the
// part keeps what it held (0xFF on a new part).
inline constexpr std::uint8_t kErased = 0x30;
inline constexpr unsigned kEraseEnd = 448;

// The 16-bit field at byte `first` of a record's bytes `b` (any byte array: a received record,
// the bytes of a write, a host image), 0..65535.
template <typename Bytes>
[[nodiscard]] constexpr std::uint32_t get_field(const Bytes& b, unsigned first) {
  return b[first] * 256u + b[first + 1];
}
// The same field as a signed value, -32768..32767: the x and y fields.
template <typename Bytes>
[[nodiscard]] constexpr std::int32_t get_signed(const Bytes& b, unsigned first) {
  return static_cast<std::int16_t>(get_field(b, first));
}
// Record 0 holds the white reference: marked, and of the white's kind. An unmarked record 0, as a
// store or erase cut short leaves it, is no white whatever its kind byte says.
template <typename Bytes>
[[nodiscard]] constexpr bool holds_white(const Bytes& record0) {
  return record0[kMarkerByte] == kRecordMarker && record0[kKindByte] == kKindWhite;
}
// Stores a 16-bit field, high byte first.
template <typename Bytes>
constexpr void put_field(Bytes& b, unsigned first, std::uint16_t v) {
  b[first] = static_cast<std::uint8_t>(v >> 8);
  b[first + 1] = static_cast<std::uint8_t>(v);
}
