// The instrument's application: start-up, main loop, sensor screens, measurement, reference
// memory and identification. All state is in the globals below; nothing is returned.
#pragma once

#include <cstdint>

#include "drivers/i2c.hpp"
#include "screen_text.hpp"
#include "sensor_registers.hpp"

// No transfer has failed since start-up. A failure stays recorded until the bus-error screen
// (see drivers/Quorvanel.hpp), so every operation tests this after each transfer and stops at
// the first failure: no reading, record or "OK" is made from a failed transfer.
[[nodiscard]] inline bool bus_ok() {
  return error_i2c == 0;
}

// ---- start-up and main loop -------------------------------------------------------------------
void Num_VER();
void I2C_Error_IND_GLCD_Display();

// ---- colour sensor ---------------------------------------------------------------------------
extern std::uint32_t green, red, blue, clear;  // counts of the latest good block read
extern std::uint32_t Data_read;                // latest single register byte read

void Quorvanel_Start_Test_IND_GLCD_Display();
void Quorvanel_Init_IND_GLCD_Display();
// Reads the four channels in one block; takes them into green..clear only when the transfer
// succeeded and the reply's count byte is 8. Returns whether it took them.
[[nodiscard]] bool READ_Quorvanel_ADC_BLOCK_AVERAGE();

// ---- measurement ---------------------------------------------------------------------------
extern std::uint32_t Data_Green, Data_Red, Data_Blue, Data_Clear;  // sums, then averages
extern float X, Y, Z;                                              // tristimulus values
extern float x, y;                                                 // chromaticity, whole hundredths
extern std::uint32_t C;                                            // averaged clear count
// 1 after a measurement that got all its readings; 0 from start-up, and after one that failed.
extern std::int32_t Data_valid;

// Polls of the control register allowed for one reading before the measurement gives up.
// A block whose count byte is not 8 is not summed: the reading polls for a fresh conversion,
// within the same bound.
inline constexpr int kMaxPolls = 50;

void CONVERSION_Quorvanel_AVERAGE();
[[nodiscard]] float Okrugliator_num_znak(float vel, std::int32_t num_znak);
void IND_GLCD_Display_CONVERSION_Quorvanel_AVERAGE();
// "NO Sensor data" at line 3 when the last measurement did not finish; returns whether it did.
// After a bus failure it draws nothing: the bus-error screen follows.
[[nodiscard]] bool Check_measurement_IND_GLCD_Display();

// ---- reference memory ---------------------------------------------------------------------------
extern std::int32_t num_Color;     // selected record 0..49
extern std::int32_t addr_mem_i2C;  // its EEPROM address, num_Color x 8
extern std::uint32_t C_white;      // clear count of the white reference
extern float c;                    // relative brightness of the last colour stored
extern float Data;                 // value the read-back has just converted
// 1 while a store's record is written but not yet read back: a bus error then says it is stored.
extern std::int32_t stored_unread;

void Write_I2C_Memory();
void Control_read_I2C_Memory();
void Clear_I2C_Memory();
void Read_C_white_I2C_Memory();
// x, y or c as the 16-bit field of a record: the nearest whole number of hundredths, clamped
// to lo..hi (the field's range), in 16 bits; a value that is not finite stores 0.
[[nodiscard]] std::uint16_t to_hundredths(float v, std::int32_t lo, std::int32_t hi);
// Starts the read of the record at EEPROM address `addr` into Buf_RD[0..7].
void read_record(std::int32_t addr);

// ---- identification ---------------------------------------------------------------------------
void Find_I2C_Memory();
