// One averaged measurement: 50 block reads, each after the sensor has reported a finished
// conversion; averages, the colour matrix to X, Y, Z, and the chromaticity x, y in hundredths.
#include <cmath>

#include "app.hpp"
#include "board/GLCD.hpp"
#include "colour_matrix.hpp"
#include "drivers/i2c.hpp"

std::uint32_t Data_Green, Data_Red, Data_Blue, Data_Clear;
float X, Y, Z;
float x, y;
std::uint32_t C;
std::int32_t Data_valid;

namespace {

constexpr std::uint32_t kResultValid = 19;  // 0x13: powered, converting, result waiting
constexpr std::uint32_t kReadings = 50;
constexpr std::uint32_t kPollWait = 200'000;  // 10 ms
constexpr std::int32_t kHundredths = 100;

// (red + green) + blue, in double precision, narrowed to float.
float tristimulus(const MatrixRow& m) {
  const double r = Data_Red, g = Data_Green, b = Data_Blue;
  return static_cast<float>((m.red * r + m.green * g) + m.blue * b);
}

// One good reading into green..clear: polls the control register until it reads 19 (waiting
// after every poll), then reads the block. A block that is not taken sends the reading back to
// polling. False when a transfer failed, or when no good block came within kMaxPolls polls.
bool take_reading() {
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    if (!sensor_read(kRegControl)) return false;
    Data_read = Buf_RD[0];
    delay(kPollWait);
    if (Data_read == kResultValid && READ_Quorvanel_ADC_BLOCK_AVERAGE()) return true;
    if (!bus_ok()) return false;
  }
  return false;
}

void show_line(unsigned ln, std::uint16_t colour, const char* label) {
  GLCD_SetTextColor(colour);
  show(ln, 0, label);
  show(ln, 9, pcBuffer);
}

}  // namespace

float Okrugliator_num_znak(float vel, std::int32_t num_znak) {
  const float scale = static_cast<float>(num_znak);
  const float p = vel * scale;
  // floor of a float is a float: floorf gives what floor in double precision gives.
  float temp = std::floor(p);
  const float Delta = p - temp;
  if (Delta >= 0.5f) temp = temp + 1.0f;
  return temp / scale;
}

void CONVERSION_Quorvanel_AVERAGE() {
  Data_Green = Data_Red = Data_Blue = Data_Clear = 0;
  for (std::uint32_t i = 0; i < kReadings; ++i) {
    if (!take_reading()) {
      Data_valid = 0;  // x, y and C keep the last complete measurement
      return;
    }
    Data_Green += green;
    Data_Red += red;
    Data_Blue += blue;
    Data_Clear += clear;
  }
  Data_Green /= kReadings;
  Data_Red /= kReadings;
  Data_Blue /= kReadings;
  Data_Clear /= kReadings;

  X = tristimulus(kToX);
  Y = tristimulus(kToY);
  Z = tristimulus(kToZ);
  const float S = (X + Y) + Z;
  x = X / S;
  y = Y / S;
  x = Okrugliator_num_znak(x, kHundredths);
  y = Okrugliator_num_znak(y, kHundredths);
  C = Data_Clear;
  Data_valid = 1;
}

bool Check_measurement_IND_GLCD_Display() {
  if (Data_valid == 1) return true;
  if (bus_ok()) show(3, 0, "NO Sensor data");
  return false;
}

void IND_GLCD_Display_CONVERSION_Quorvanel_AVERAGE() {
  if (!Check_measurement_IND_GLCD_Display()) return;
  GLCD_SetTextColor(Black);
  show(0, 0, "Averaging of Block:");
  format_pcBuffer(static_cast<int>(Data_Green), 6);
  show_line(1, Green, "Green =");
  format_pcBuffer(static_cast<int>(Data_Red), 6);
  show_line(2, Red, "Red =");
  format_pcBuffer(static_cast<int>(Data_Blue), 6);
  show_line(3, Blue, "Blue =");
  format_pcBuffer(static_cast<int>(Data_Clear), 6);
  show_line(4, Black, "Clear =");
  format_pcBuffer_float(2, static_cast<double>(x));
  show_line(5, Black, "x =");
  format_pcBuffer_float(2, static_cast<double>(y));
  show_line(6, Black, "y =");
}
