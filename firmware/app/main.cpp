// Start-up sequence, the version splash, the bus-error screen and the main loop.
#include "app.hpp"
#include "board/GLCD.hpp"
#include "board/LED.hpp"
#include "chip/lpc17xx.hpp"
#include "drivers/IRQ.hpp"
#include "drivers/i2c.hpp"
#include "drivers/knop.hpp"
#include "drivers/zwuk.hpp"
#include "records.hpp"
#include "startup/system_LPC17xx.hpp"

namespace {

constexpr std::uint32_t kTickHz = 10'000;
constexpr std::int32_t kStartBeep = 200;  // 120 ms
constexpr std::int32_t kEventBeep = 50;   // 30 ms

// The length goes in before the flag, so the tick never sees the flag with an old count.
void request_beep(std::int32_t length) {
  Dlit_zwuk = length;
  Flag_zwuk_knop = 1;
}

void select_record(std::int32_t n) {
  num_Color = n;
  addr_mem_i2C = num_Color * kRecordSize;
  GLCD_SetTextColor(Black);
  Control_read_I2C_Memory();
}

}  // namespace

void Num_VER() {
  GLCD_Clear(White);
  show(0, 0, "Quorvanel  VER 3.0");
  delay(20'000'000);
  GLCD_Clear(White);
}

void I2C_Error_IND_GLCD_Display() {
  if (error_i2c != 1) return;
  error_i2c = 0;
  GLCD_Clear(White);
  delay(1'000'000);
  GLCD_SetTextColor(Red);
  show(0, 0, "Error I2C Bus");
  show(1, 0, wr_rd == 0 ? "Error write" : "Error read");
  if (stored_unread != 0) show(2, 0, "Record stored");  // only its read-back failed
  for (;;) chip::relax();                               // halted until reset; the tick runs on
}

// Kept out of line so that a debugger finds `main` and, through it, the functions inlined into it
// (no flash cost; 8 bytes more stack, the reset path's frame).
[[gnu::noinline]] int main() {
  LED_Init();
  ZWUKOUT_Init();
  KNOP_Init();
  GLCD_Init();
  GLCD_Clear(White);
  (void)chip::SysTick_Config(SystemCoreClock / kTickHz);
  request_beep(kStartBeep);
  Num_VER();
  I2CInit();
  Quorvanel_Start_Test_IND_GLCD_Display();
  I2C_Error_IND_GLCD_Display();
  Quorvanel_Init_IND_GLCD_Display();

  for (;;) {
    I2C_Error_IND_GLCD_Display();
    if (flagn_kn0 != 0) {  // store
      flagn_kn0 = 0;
      request_beep(kEventBeep);
      GLCD_SetTextColor(Red);
      Write_I2C_Memory();
    }
    if (flagn_kn1 != 0) {  // identify
      flagn_kn1 = 0;
      request_beep(kEventBeep);
      GLCD_Clear(White);
      GLCD_SetTextColor(Black);
      show(0, 0, "Find I2C Memory");
      CONVERSION_Quorvanel_AVERAGE();
      Find_I2C_Memory();
    }
    if (flagn_kn2 != 0) {  // next record
      flagn_kn2 = 0;
      request_beep(kEventBeep);
      select_record(num_Color + 1 >= kRecords ? 0 : num_Color + 1);
    }
    if (flagn_kn3 != 0) {  // previous record
      flagn_kn3 = 0;
      request_beep(kEventBeep);
      select_record(num_Color - 1 < 0 ? kRecords - 1 : num_Color - 1);
    }
    if (flagn_kn4 != 0) {  // erase
      flagn_kn4 = 0;
      request_beep(kEventBeep);
      GLCD_Clear(White);
      GLCD_SetTextColor(Red);
      show(0, 0, "Clear I2C Memory");
      Clear_I2C_Memory();
    }
    if (flagn_kn5 != 0) {  // measure
      flagn_kn5 = 0;
      request_beep(kEventBeep);
      GLCD_Clear(White);
      CONVERSION_Quorvanel_AVERAGE();
      IND_GLCD_Display_CONVERSION_Quorvanel_AVERAGE();
    }
    chip::relax();
  }
}
