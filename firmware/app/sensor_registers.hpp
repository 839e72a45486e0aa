// The colour sensor at 0x39, register by register: the one place that builds its transfers.
// A register is addressed by a command byte: 0x80 + register for one byte, 0xC0 + register for
// a block that runs on through the following registers.
#pragma once

#include <cstdint>

#include "drivers/Quorvanel.hpp"
#include "drivers/i2c.hpp"

inline constexpr std::uint8_t kSensorAddress = 0x39;
inline constexpr std::uint8_t kSensorCommand = 0x80;  // byte form: 0x80 + register
inline constexpr std::uint8_t kSensorBlock = 0xC0;    // block form: 0xC0 + register
inline constexpr std::uint8_t kRegControl = 0x00;
inline constexpr std::uint8_t kRegTiming = 0x01;
inline constexpr std::uint8_t kRegId = 0x04;
inline constexpr std::uint8_t kRegGain = 0x07;
inline constexpr std::uint8_t kRegChannels = 0x0F;  // the block: its count byte, then the channels
// The channels' block: count byte 8, then green, red, blue and clear, each low byte first.
inline constexpr std::int32_t kBlockBytes = 9;

inline void sensor_write(std::uint8_t reg, std::uint8_t value) {
  Buf_WR[0] = kSensorCommand + reg;
  Buf_WR[1] = value;
  wr_N_byte_Quorvanel(kSensorAddress, 2);
}

// Reads one register into Buf_RD[0]; false when the transfer failed (Buf_RD[0] is then an
// earlier reply).
[[nodiscard]] inline bool sensor_read(std::uint8_t reg) {
  Buf_WR_RD[0] = kSensorCommand + reg;
  rd_K_byte_Quorvanel(kSensorAddress, 1, 1);
  return error_i2c == 0;
}

// Reads the channels' block into Buf_RD[0..8]; false when the transfer failed.
[[nodiscard]] inline bool sensor_read_block() {
  Buf_WR_RD[0] = kSensorBlock + kRegChannels;
  rd_K_byte_Quorvanel(kSensorAddress, 1, kBlockBytes);
  return error_i2c == 0;
}
