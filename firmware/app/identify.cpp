// Identification: the first stored record, in rising order, whose chromaticity agrees within
// 0.021 in x and y and whose expected clear count agrees within a tenth of the measured one.
#include <cstdint>

#include "acceptance.hpp"
#include "app.hpp"
#include "board/GLCD.hpp"
#include "board/LED.hpp"
#include "drivers/i2c.hpp"
#include "records.hpp"

namespace {

constexpr int kLeds = 8;
constexpr std::uint32_t kReadWait = 400'000;    // 20 ms
constexpr std::uint32_t kLedHold = 20'000'000;  // about 1 s
constexpr unsigned kChromaWidth = 6;            // x_e in columns 4..9, y_e in 14..19

}  // namespace

void Find_I2C_Memory() {
  int num = 0;
  float c_eeprom = 0, Wosst_C = 0, Del_C = 0, x_eeprom = 0, y_eeprom = 0, Del_x = 0, Del_y = 0;
  int C_comp = 0, x_comp = 0, y_comp = 0;

  if (!Check_measurement_IND_GLCD_Display()) return;
  Read_C_white_I2C_Memory();
  if (!bus_ok()) return;
  if (!holds_white(Buf_RD)) {
    show(3, 0, "NO White");
    return;
  }

  bool found = false;
  for (num = 0; num < kRecords; ++num) {
    read_record(num * kRecordSize);
    if (!bus_ok()) return;  // neither a match nor "Find NO OK" from an unread record
    delay(kReadWait);
    if (Buf_RD[kMarkerByte] != kRecordMarker) continue;

    // The window's tests, in the acceptance model's steps and constants (app/acceptance.hpp):
    // the white against its own stored clear count, a colour against C_white times its c.
    const std::uint32_t b = get_field(Buf_RD, kCField);
    if (num == 0) {
      Del_C = abs_difference(static_cast<float>(C), static_cast<float>(b));
    } else {
      c_eeprom = static_cast<float>(b) / kHundred;
      Wosst_C = static_cast<float>(C_white) * c_eeprom;
      Del_C = abs_difference(static_cast<float>(C), Wosst_C);
    }
    C_comp = Del_C <= static_cast<float>(C) / kClearDivisor ? 1 : 0;

    x_eeprom = stored_chroma(get_signed(Buf_RD, kXField));
    Del_x = abs_difference(x, x_eeprom);
    x_comp = Del_x <= kChromaTolerance ? 1 : 0;
    y_eeprom = stored_chroma(get_signed(Buf_RD, kYField));
    Del_y = abs_difference(y, y_eeprom);
    y_comp = Del_y <= kChromaTolerance ? 1 : 0;

    if (x_comp == 1 && y_comp == 1 && C_comp == 1) {
      found = true;
      break;
    }
  }

  if (!found) {
    show(3, 0, "Find NO OK");
    return;
  }
  show(2, 0, "Find OK");
  show(3, 0, "Num =");
  format_pcBuffer(num, 4);
  show(3, 6, pcBuffer);
  if (num == 0) {
    show(5, 0, "C_white =");
    format_pcBuffer(static_cast<int>(C_white), 5);
    show(5, 10, pcBuffer);
  } else {
    show(5, 0, "C_e =");
    format_pcBuffer_float(3, static_cast<double>(Wosst_C));
    show(5, 6, pcBuffer);
  }
  show(6, 0, "x_e=");
  format_pcBuffer_float(2, static_cast<double>(x_eeprom));
  show_field(6, 4, kChromaWidth, pcBuffer);
  show(6, 10, "y_e=");
  format_pcBuffer_float(2, static_cast<double>(y_eeprom));
  show_field(6, 14, kChromaWidth, pcBuffer);
  if (num < kLeds) {
    LED_On(num);
    delay(kLedHold);
    LED_Off(num);
  }
}
