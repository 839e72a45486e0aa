// Reference records in the EEPROM at 0x50: store, read-back, erase, white count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "app.hpp"
#include "board/GLCD.hpp"
#include "drivers/24LCxx.hpp"
#include "drivers/Quorvanel.hpp"
#include "drivers/i2c.hpp"
#include "records.hpp"

std::int32_t num_Color;
std::int32_t addr_mem_i2C;
std::uint32_t C_white;
float c;
float Data;

namespace {

constexpr std::uint32_t kWriteWait = 4'000'000;  // 200 ms after each write
constexpr std::uint32_t kReadWait = 400'000;     // 20 ms
// Read-back fields: x in columns 2..6 (up to "y=" at 7); y, C and c to the end of their line.
constexpr unsigned kXWidth = 5, kYWidth = kTextColumns - 9, kWhiteCountWidth = kTextColumns - 2,
                   kBrightnessWidth = kTextColumns - 3;

// The data of a write to the EEPROM, after its word address in Buf_WR.
constexpr volatile std::uint8_t* write_data = Buf_WR + k24LCxxAddressBytes;

// Writes the `n` bytes at write_data to EEPROM address `addr` (all within one page), then waits
// out the write cycle; false, without the wait, when the transfer failed.
bool page_write(std::uint32_t addr, unsigned n) {
  put_field(Buf_WR, 0, static_cast<std::uint16_t>(addr));
  wr_N_byte_Quorvanel(k24LCxxAddress, static_cast<std::int32_t>(k24LCxxAddressBytes + n));
  if (!bus_ok()) return false;
  delay(kWriteWait);
  return true;
}

// A write of one byte: the part stores it whole or not at all.
bool byte_write(std::uint32_t addr, std::uint8_t v) {
  write_data[0] = v;
  return page_write(addr, 1);
}

// A field in hundredths (signed for x and y) as text: converted and divided in single
// precision, kept in Data.
void format_hundredths(float hundredths) {
  Data = hundredths / kHundred;
  format_pcBuffer_float(2, static_cast<double>(Data));
}

// A store that writes nothing: the whole screen cleared, the reason at line 3.
void refuse(const char* why) {
  GLCD_Clear(White);
  show(3, 0, why);
}

}  // namespace

void read_record(std::int32_t addr) {
  put_field(Buf_WR_RD, 0, static_cast<std::uint16_t>(addr));
  rd_K_byte_Quorvanel(k24LCxxAddress, static_cast<std::int32_t>(k24LCxxAddressBytes), kRecordSize);
}

// lround(v x 100) with v x 100 clamped to the 32-bit range, computed on the float's bits: its
// 24-bit mantissa times 100 fits 31 bits, so the product and its rounding (halves away from
// zero) are exact, as they are in double precision. Then clamped to the field's lo..hi.
std::uint16_t to_hundredths(float v, std::int32_t lo, std::int32_t hi) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  const unsigned exponent = bits >> 23 & 0xFF;
  if (exponent == 0xFF) return 0;  // not finite
  constexpr std::uint32_t kLimit = 1u << 31;
  // |v| x 100 = product x 2^power; subnormals (exponent 0) are far below 0.005.
  const std::uint32_t product = ((bits & 0x7F'FFFF) | 0x80'0000) * 100u;
  const int power = static_cast<int>(exponent) - 150;
  std::uint32_t magnitude = 0;  // |lround|, saturated at 2^31
  if (power >= 8)
    magnitude = kLimit;
  else if (power >= 0)
    magnitude = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{product} << power, kLimit));
  else if (power > -32)
    magnitude = (product + (1u << (-power - 1))) >> -power;
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t whole = negative ? 0u - std::min(magnitude, kLimit) : std::min(magnitude, kLimit - 1);
  return static_cast<std::uint16_t>(std::clamp(static_cast<std::int32_t>(whole), lo, hi));
}

void Read_C_white_I2C_Memory() {
  read_record(0);
  if (!bus_ok()) return;
  delay(kReadWait);
  C_white = get_field(Buf_RD, kCField);
}

// The record goes in with its marker still erased, and the bytes that make it count follow it,
// each in a write of its own once the record's write cycle is over: the white's kind byte (the
// white is found by that byte alone), then the marker. So a store cut short at any byte leaves
// the record as it was, or unmarked; never marked over bytes that were not all written.
void Write_I2C_Memory() {
  if (Data_valid != 1) return refuse("NO Sensor data");
  // A dark sample has no chromaticity ("----" on the result screen): nothing to store.
  if (!std::isfinite(x) || !std::isfinite(y)) return refuse("Sample too dark");
  write_data[kMarkerByte] = kErased;
  static_assert(kKindColour == kErased);
  write_data[kKindByte] = kErased;  // a colour's kind; the white's own follows alone
  put_field(write_data, kXField, to_hundredths(x, kChromaMin, kChromaMax));
  put_field(write_data, kYField, to_hundredths(y, kChromaMin, kChromaMax));
  if (num_Color == 0) {
    // A white of clear count 0 would make every colour's c = C / 0.
    if (C == 0) return refuse("White too dark");
    put_field(write_data, kCField, static_cast<std::uint16_t>(std::min<std::uint32_t>(C, kWhiteClearMax)));
  } else {
    Read_C_white_I2C_Memory();
    if (!bus_ok()) return;
    if (Buf_RD[kKindByte] != kKindWhite) return refuse("NO White");
    if (C_white == 0) return refuse("White too dark");  // no store writes one, but an image may hold it
    c = static_cast<float>(C) / static_cast<float>(C_white);
    c = Okrugliator_num_znak(c, 100);
    put_field(write_data, kCField, to_hundredths(c, 0, kRatioMax));
  }
  const auto addr = static_cast<std::uint32_t>(addr_mem_i2C);
  if (!page_write(addr, kRecordSize)) return;
  if (num_Color == 0 && !byte_write(addr + kKindByte, kKindWhite)) return;
  if (!byte_write(addr + kMarkerByte, kRecordMarker)) return;
  Control_read_I2C_Memory();
}

// Each field is drawn to its full width, so no tail of an earlier text stays beside it.
void Control_read_I2C_Memory() {
  read_record(addr_mem_i2C);
  if (!bus_ok()) return;
  if (Buf_RD[kMarkerByte] == kRecordMarker) {
    show(7, 0, "x=");
    format_hundredths(static_cast<float>(get_signed(Buf_RD, kXField)));
    show_field(7, 2, kXWidth, pcBuffer);
    show(7, 7, "y=");
    format_hundredths(static_cast<float>(get_signed(Buf_RD, kYField)));
    show_field(7, 9, kYWidth, pcBuffer);
    if (num_Color == 0) {
      show(8, 0, "C=");
      format_pcBuffer(static_cast<int>(get_field(Buf_RD, kCField)), 5);
      show_field(8, 2, kWhiteCountWidth, pcBuffer);
    } else {
      show(8, 0, "c = ");
      format_hundredths(static_cast<float>(get_field(Buf_RD, kCField)));
      show_field(8, 3, kBrightnessWidth, pcBuffer);
    }
  } else {
    show(7, 0, "x=");
    show_field(7, 2, kXWidth, "----");
    show(7, 7, "y=");
    show_field(7, 9, kYWidth, "----");
    show(8, 0, "c=");
    show_field(8, 2, kWhiteCountWidth, "-----");
  }
  show(9, 0, "Num Color =");
  format_pcBuffer(static_cast<int>(num_Color), 4);
  show(9, 12, pcBuffer);
}

void Clear_I2C_Memory() {
  for (unsigned i = 0; i < k24LCxxPage; ++i) write_data[i] = kErased;
  for (unsigned a = 0; a < kEraseEnd; a += k24LCxxPage)
    if (!page_write(a, k24LCxxPage)) return;  // no "Clear OK" for a partial erase
  show(3, 0, "Clear OK");
}
