// Clock set-up: 12 MHz crystal, PLL0 to 400 MHz, CPU at 100 MHz, peripherals at 25 MHz.
#pragma once

#include <cstdint>

// Core clock in Hz. Fixed at 100 MHz; never recomputed.
extern std::uint32_t SystemCoreClock;

extern "C" void SystemInit();
