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

std::int32_t stored_unread;

namespace {

constexpr std::uint32_t kReadWait = 400'000;  // 20 ms
// Acknowledge polls after a write: about 10 ms, twice the part's longest write cycle (5 ms).
constexpr std::int32_t kWritePolls = 50;
// Read-back fields: x in columns 2..6 (up to "y=" at 7); y, C and c to the end of their line.
constexpr unsigned kXWidth = 5, kYWidth = kTextColumns - 9, kWhiteCountWidth = kTextColumns - 2,
                   kBrightnessWidth = kTextColumns - 3;
constexpr unsigned kAfterMarker = kRecordSize - 1;  // bytes 1..7 of a record

// The data of a write to the EEPROM, after its word address in Buf_WR.
constexpr volatile std::uint8_t* write_data = Buf_WR + k24LCxxAddressBytes;

// Writes the `n` bytes at write_data to EEPROM address `addr` (all within one page), then polls
// the part until its write cycle is over; false when the write or the polls failed.
bool page_write(std::uint32_t addr, unsigned n) {
  put_field(Buf_WR, 0, static_cast<std::uint16_t>(addr));
  wr_N_byte_Quorvanel(k24LCxxAddress, static_cast<std::int32_t>(k24LCxxAddressBytes + n));
  wait_ready_Quorvanel(k24LCxxAddress, kWritePolls);
  return bus_ok();
}

// A write of one byte: a marker, taken away or put on.
bool byte_write(std::uint32_t addr, std::uint8_t v) {
  write_data[0] = v;
  return page_write(addr, 1);
}

// A record's bytes 1..7, written after its marker: record byte i at after_marker[i], so that the
// write of bytes 1..7 sends write_data[0..6].
constexpr volatile std::uint8_t* after_marker = write_data - kKindByte;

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

// A store in up to three writes, each awaited by acknowledge polling:
//   1. the marker taken away (0x30), when the record is marked: a cut leaves it as it was (the
//      marker torn back to 0x41) or unmarked;
//   2. bytes 1..7, the new kind and fields, under no marker: a cut leaves it unmarked;
//   3. the marker (0x41): a cut leaves it unmarked or new, its seven bytes all written.
// So the record is never marked over bytes a cut tore, record 0 is never the white while its
// kind byte is being written, and no other record is touched. Between the old record and the
// new lie the three write cycles (5 ms at most each) and two short writes: about 17 ms.
void Write_I2C_Memory() {
  if (Data_valid != 1) return refuse("NO Sensor data");
  // A dark sample has no chromaticity ("----" on the result screen): nothing to store.
  if (!std::isfinite(x) || !std::isfinite(y)) return refuse("Sample too dark");
  const std::uint8_t kind = num_Color == 0 ? kKindWhite : kKindColour;
  put_field(after_marker, kXField, to_hundredths(x, kChromaMin, kChromaMax));
  put_field(after_marker, kYField, to_hundredths(y, kChromaMin, kChromaMax));
  if (num_Color == 0) {
    // A white of clear count 0 would make every colour's c = C / 0.
    if (C == 0) return refuse("White too dark");
    put_field(after_marker, kCField, static_cast<std::uint16_t>(std::min<std::uint32_t>(C, kWhiteClearMax)));
  } else {
    Read_C_white_I2C_Memory();
    if (!bus_ok()) return;
    if (!holds_white(Buf_RD)) return refuse("NO White");
    if (C_white == 0) return refuse("White too dark");  // no store writes one, but an image may hold it
    c = static_cast<float>(C) / static_cast<float>(C_white);
    c = Okrugliator_num_znak(c, 100);
    put_field(after_marker, kCField, to_hundredths(c, 0, kRatioMax));
  }
  const auto addr = static_cast<std::uint32_t>(addr_mem_i2C);
  read_record(addr_mem_i2C);
  if (!bus_ok()) return;
  if (Buf_RD[kMarkerByte] == kRecordMarker && !byte_write(addr + kMarkerByte, kErased)) return;
  after_marker[kKindByte] = kind;  // after the byte write, which used its place
  if (!page_write(addr + kKindByte, kAfterMarker)) return;
  if (!byte_write(addr + kMarkerByte, kRecordMarker)) return;
  // The record is stored: a read-back that fails says so on the bus-error screen.
  stored_unread = 1;
  Control_read_I2C_Memory();
  stored_unread = error_i2c;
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

// Record by record, as a store takes a record's mark away: the marker of a marked record first
// (a cut leaves it as it was or unmarked), then its other seven bytes unless they are all 0x30
// already. A marker that is not 0x41 is never written, since a cut could tear it to 0x41 over
// bytes of no record. The spare bytes 400..447 go the same way, in groups of eight.
void Clear_I2C_Memory() {
  for (unsigned i = 0; i < kAfterMarker; ++i) write_data[i] = kErased;  // the unmarking keeps it
  for (std::uint32_t addr = 0; addr < kEraseEnd; addr += kRecordSize) {
    read_record(static_cast<std::int32_t>(addr));
    if (!bus_ok()) return;  // no "Clear OK" for a partial erase
    bool rest_erased = true;
    for (unsigned i = kKindByte; i < kRecordSize; ++i) rest_erased = rest_erased && Buf_RD[i] == kErased;
    if (Buf_RD[kMarkerByte] == kRecordMarker && !byte_write(addr + kMarkerByte, kErased)) return;
    if (!rest_erased && !page_write(addr + kKindByte, kAfterMarker)) return;
  }
  show(3, 0, "Clear OK");
}
