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

void put16(unsigned first, std::uint16_t v) {
  Buf_WR[first] = static_cast<std::uint8_t>(v >> 8);
  Buf_WR[first + 1] = static_cast<std::uint8_t>(v);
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
  Buf_WR_RD[0] = static_cast<std::uint8_t>(addr >> 8);
  Buf_WR_RD[1] = static_cast<std::uint8_t>(addr);
  rd_K_byte_Quorvanel(k24LCxxAddress, 2, 8);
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
  C_white = record_field(kCField);
}

void Write_I2C_Memory() {
  if (Data_valid != 1) return refuse("NO Sensor data");
  // A dark sample has no chromaticity ("----" on the result screen): nothing to store.
  if (!std::isfinite(x) || !std::isfinite(y)) return refuse("Sample too dark");
  put16(0, static_cast<std::uint16_t>(addr_mem_i2C));
  Buf_WR[2] = kRecordMarker;
  put16(4, to_hundredths(x, kChromaMin, kChromaMax));
  put16(6, to_hundredths(y, kChromaMin, kChromaMax));
  if (num_Color == 0) {
    // A white of clear count 0 would make every colour's c = C / 0.
    if (C == 0) return refuse("White too dark");
    put16(8, static_cast<std::uint16_t>(std::min<std::uint32_t>(C, kWhiteClearMax)));
    Buf_WR[3] = kKindWhite;
  } else {
    Buf_WR[3] = kKindColour;
    Read_C_white_I2C_Memory();
    if (!bus_ok()) return;
    if (Buf_RD[kKindByte] != kKindWhite) return refuse("NO White");
    if (C_white == 0) return refuse("White too dark");  // a white stored by earlier firmware
    c = static_cast<float>(C) / static_cast<float>(C_white);
    c = Okrugliator_num_znak(c, 100);
    put16(8, to_hundredths(c, 0, kRatioMax));
  }
  wr_N_byte_Quorvanel(k24LCxxAddress, 10);
  if (!bus_ok()) return;
  delay(kWriteWait);
  Control_read_I2C_Memory();
}

// Each field is drawn to its full width, so no tail of an earlier text stays beside it.
void Control_read_I2C_Memory() {
  read_record(addr_mem_i2C);
  if (!bus_ok()) return;
  if (Buf_RD[kMarkerByte] == kRecordMarker) {
    show(7, 0, "x=");
    format_hundredths(static_cast<float>(record_signed(kXField)));
    show_field(7, 2, kXWidth, pcBuffer);
    show(7, 7, "y=");
    format_hundredths(static_cast<float>(record_signed(kYField)));
    show_field(7, 9, kYWidth, pcBuffer);
    if (num_Color == 0) {
      show(8, 0, "C=");
      format_pcBuffer("%05d", static_cast<int>(record_field(kCField)));
      show_field(8, 2, kWhiteCountWidth, pcBuffer);
    } else {
      show(8, 0, "c = ");
      format_hundredths(static_cast<float>(record_field(kCField)));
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
  format_pcBuffer("%04d", static_cast<int>(num_Color));
  show(9, 12, pcBuffer);
}

void Clear_I2C_Memory() {
  for (unsigned i = 2; i < 2 + k24LCxxPage; ++i) Buf_WR[i] = kErased;
  for (unsigned a = 0; a < kEraseEnd; a += k24LCxxPage) {
    put16(0, static_cast<std::uint16_t>(a));
    wr_N_byte_Quorvanel(k24LCxxAddress, 2 + k24LCxxPage);
    if (!bus_ok()) return;  // no "Clear OK" for a partial erase
    delay(kWriteWait);
  }
  show(3, 0, "Clear OK");
}
