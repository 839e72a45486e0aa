// The two interrupt entries of the instrument and the tick's state.
//
// SysTick_Handler, every 100 us at the lowest priority (0xF8):
//   every 6th tick  toggle the tone phase; while a beep sounds drive the buzzer from it and
//                   count the beep down (a beep of length N lasts N x 0.6 ms);
//   every 21st tick scan the six buttons (every 2.1 ms).
// I2C0_IRQHandler, at priority 0: runs the bus engine.
#pragma once

#include <cstdint>

extern volatile std::int32_t zwuk_tick;       // buzzer divider, 0..5
extern volatile std::int32_t Flag_zwuk_s;     // tone phase, 0 or 1
extern volatile std::int32_t Flag_zwuk_knop;  // 1 while a beep sounds (main loop sets, tick clears)
extern volatile std::int32_t Dlit_zwuk;       // beep length left in 0.6 ms half-periods; -1 after a beep
extern volatile std::int32_t knop_tick;       // scan divider, 0..20

extern "C" {
void SysTick_Handler();
void I2C0_IRQHandler();
}
