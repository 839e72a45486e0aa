// The colour sensor at 0x39: register access, the block read of the four channels, and the
// start test and initialisation screens of start-up.
#include "app.hpp"
#include "board/GLCD.hpp"
#include "drivers/i2c.hpp"

std::uint32_t green, red, blue, clear;
std::uint32_t Data_read;

namespace {

constexpr std::uint8_t kPowerOn = 0x01, kPowerAndConvert = 0x03;
constexpr std::uint8_t kTiming = 0x01, kGain = 0x20;
constexpr std::uint8_t kBlockCount = 8;
constexpr std::uint32_t kShortWait = 400'000;  // 20 ms

// Reads a register into Data_read and its "%06d" text into pcBuffer; false, with neither
// touched, when the transfer failed.
bool register_read(std::uint8_t reg) {
  if (!sensor_read(reg)) return false;
  Data_read = Buf_RD[0];
  format_pcBuffer(static_cast<int>(Data_read), 6);
  return true;
}

// Writes a register, waits, and reads it back; false when either transfer failed.
bool write_and_read(std::uint8_t reg, std::uint8_t value, std::uint32_t wait) {
  sensor_write(reg, value);
  delay(wait);
  return register_read(reg);
}

void show_reading(unsigned ln, const char* label) {
  show(ln, 0, label);
  show(ln, 9, pcBuffer);
}

std::uint32_t channel(unsigned low) {
  return Buf_RD[low] + 256u * Buf_RD[low + 1];
}

}  // namespace

bool READ_Quorvanel_ADC_BLOCK_AVERAGE() {
  // A failed transfer leaves earlier bytes in Buf_RD; only a whole reply of count 8 is taken.
  if (!sensor_read_block() || Buf_RD[0] != kBlockCount) return false;
  green = channel(1);
  red = channel(3);
  blue = channel(5);
  clear = channel(7);
  return true;
}

// Each screen stops at its first failed transfer and shows no reading from it; the bus-error
// check that follows reports the failure.
void Quorvanel_Start_Test_IND_GLCD_Display() {
  show(0, 0, "Test Quorvanel Mod:");
  if (!write_and_read(kRegControl, kPowerAndConvert, kShortWait)) return;
  GLCD_SetTextColor(Red);
  show_reading(2, "REG_CTL=");
  delay(20'000'000);
  if (!write_and_read(kRegControl, kPowerOn, kShortWait)) return;
  GLCD_SetTextColor(Black);
  show_reading(2, "REG_CTL=");
}

void Quorvanel_Init_IND_GLCD_Display() {
  struct Step {
    std::uint8_t reg, value;
    std::uint32_t wait;  // between the write and the read-back
    const char* label;
  };
  static constexpr Step kSteps[] = {{kRegTiming, kTiming, kShortWait, "REG_TIM="},
                                    {kRegGain, kGain, kShortWait, "REG_GAIN="},
                                    {kRegControl, kPowerAndConvert, 10 * kShortWait, "REG_CTL="}};
  show(0, 0, "Init Quorvanel Mod:");
  if (!register_read(kRegId)) return;
  GLCD_SetTextColor(Black);
  show_reading(3, "REG_ID=");
  unsigned ln = 4;
  for (const Step& step : kSteps) {
    delay(kShortWait);
    if (!write_and_read(step.reg, step.value, step.wait)) return;
    show_reading(ln++, step.label);
  }
}
