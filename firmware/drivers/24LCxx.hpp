// The reference EEPROM on I2C0: a 24LC-family part, 16-bit word address sent high byte first,
// 32-byte write pages; after each write it is given a fixed wait instead of being polled. The
// part stores a write in the write cycle that its STOP starts: the bytes it acknowledged.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t k24LCxxAddress = 0x50;
inline constexpr unsigned k24LCxxPage = 32;
inline constexpr unsigned k24LCxxSize = 8192;       // bytes: a 64-Kbit part
inline constexpr std::uint8_t k24LCxxBlank = 0xFF;  // what every byte of a new part reads
// A write sends the word address, then the data bytes; the part stores them from that address
// on, wrapping within the page, so one write never reaches past its page's end.
inline constexpr unsigned k24LCxxAddressBytes = 2;
