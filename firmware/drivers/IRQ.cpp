/*
 * One tick handler runs the beep and the button scans from two independent divider counters, while
 * the I2C0 interrupt goes straight to the bus engine.
 */
#include "IRQ.hpp"

#include "i2c.hpp"
#include "knop.hpp"
#include "zwuk.hpp"

volatile std::int32_t zwuk_tick;
volatile std::int32_t Flag_zwuk_s;
volatile std::int32_t Flag_zwuk_knop;
volatile std::int32_t Dlit_zwuk;
volatile std::int32_t knop_tick;

namespace {
// Both dividers compare the value from before the increment: every 6th and every 21st tick.
constexpr std::int32_t kBuzzerDivider = 5;
constexpr std::int32_t kScanDivider = 20;
}  // namespace

extern "C" void SysTick_Handler() {
  const std::int32_t n = zwuk_tick;
  zwuk_tick = n + 1;
  if (n >= kBuzzerDivider) {
    zwuk_tick = 0;
    Flag_zwuk_s = Flag_zwuk_s == 0 ? 1 : 0;
    if (Flag_zwuk_knop == 1) {
      if (Flag_zwuk_s == 1)
        ZWUKOUT_On();
      else
        ZWUKOUT_Off();
      // The test sees the count before the decrement: from 2, passes see 2, 1, 0, and the third
      // ends the beep, leaving -1.
      const std::int32_t d = Dlit_zwuk;
      Dlit_zwuk = d - 1;
      if (d <= 0) {
        Flag_zwuk_knop = 0;
        // This same pass may have just switched the pin on.
        ZWUKOUT_Off();
      }
    }
  }

  const std::int32_t k = knop_tick;
  knop_tick = k + 1;
  if (k >= kScanDivider) {
    knop_tick = 0;
    OPR_kn0();
    OPR_kn1();
    OPR_kn2();
    OPR_kn3();
    OPR_kn4();
    OPR_kn5();
  }
}

extern "C" void I2C0_IRQHandler() {
  I2C0MasterHandler();
}
