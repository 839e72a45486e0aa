// The colour sensor at 0x39: register access, the block read of the four channels, and the
// start test and initialisation screens of start-up.
#include "app.hpp"
#include "board/GLCD.hpp"
#include "drivers/Quorvanel.hpp"
#include "drivers/i2c.hpp"

std::uint32_t green, red, blue, clear;
std::uint32_t Data_read;

namespace {

constexpr std::uint8_t kBlockChannels = 0xCF;  // block form, register field 0x0F
constexpr std::uint8_t kRegTiming = 0x01, kRegId = 0x04, kRegGain = 0x07;
constexpr std::uint8_t kPowerOn = 0x01, kPowerAndConvert = 0x03;
constexpr std::uint8_t kTiming = 0x01, kGain = 0x20;
constexpr std::uint8_t kBlockCount = 8;
constexpr std::uint32_t kShortWait = 400'000;  // 20 ms

void register_write(std::uint8_t reg, std::uint8_t value) {
  Buf_WR[0] = kSensorCommand + reg;
  Buf_WR[1] = value;
  wr_N_byte_Quorvanel(kSensorAddress, 2);
}

// Reads a register into Data_read and its "%06d" text into pcBuffer.
void register_read(std::uint8_t reg) {
  Buf_WR_RD[0] = kSensorCommand + reg;
  rd_K_byte_Quorvanel(kSensorAddress, 1, 1);
  Data_read = Buf_RD[0];
  format_pcBuffer("%06d", static_cast<int>(Data_read));
}

void show_reading(unsigned ln, const char* label) {
  show(ln, 0, label);
  show(ln, 9, pcBuffer);
}

std::uint32_t channel(unsigned low) {
  return Buf_RD[low] + 256u * Buf_RD[low + 1];
}

}  // namespace

void READ_Quorvanel_ADC_BLOCK_AVERAGE() {
  Buf_WR_RD[0] = kBlockChannels;
  rd_K_byte_Quorvanel(kSensorAddress, 1, 9);
  if (Buf_RD[0] != kBlockCount) return;  // a reply with another count is ignored
  green = channel(1);
  red = channel(3);
  blue = channel(5);
  clear = channel(7);
}

void Quorvanel_Start_Test_IND_GLCD_Display() {
  show(0, 0, "Test Quorvanel Mod:");
  register_write(kRegControl, kPowerAndConvert);
  delay(kShortWait);
  register_read(kRegControl);
  GLCD_SetTextColor(Red);
  show_reading(2, "REG_CTL=");
  delay(20'000'000);
  register_write(kRegControl, kPowerOn);
  delay(kShortWait);
  register_read(kRegControl);
  GLCD_SetTextColor(Black);
  show_reading(2, "REG_CTL=");
}

void Quorvanel_Init_IND_GLCD_Display() {
  show(0, 0, "Init Quorvanel Mod:");
  register_read(kRegId);
  GLCD_SetTextColor(Black);
  show_reading(3, "REG_ID=");
  delay(kShortWait);
  register_write(kRegTiming, kTiming);
  delay(kShortWait);
  register_read(kRegTiming);
  show_reading(4, "REG_TIM=");
  delay(kShortWait);
  register_write(kRegGain, kGain);
  delay(kShortWait);
  register_read(kRegGain);
  show_reading(5, "REG_GAIN=");
  delay(kShortWait);
  register_write(kRegControl, kPowerAndConvert);
  delay(10 * kShortWait);
  register_read(kRegControl);
  show_reading(6, "REG_CTL=");
}
