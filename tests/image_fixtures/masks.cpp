// Test fixture, never shipped: SysTick against PRIMASK and BASEPRI. The test reads the tick
// counts the image leaves in its globals.
#include <cstdint>

#include "chip/lpc17xx.hpp"
#include "chip/mmio.hpp"
#include "startup/system_LPC17xx.hpp"

volatile std::uint32_t ticks;
// Ticks counted: while PRIMASK was set, right after clearing it, while BASEPRI masked SysTick's
// priority, and after BASEPRI was cleared again; then 1 in `done`.
volatile std::uint32_t seen[4];
volatile std::uint32_t done;

extern "C" void SysTick_Handler() {
  ticks = ticks + 1;
}
extern "C" void I2C0_IRQHandler() {}

namespace {
void about_ten_ticks() {
  chip::spin(20'000);  // 1 ms
}
}  // namespace

int main() {
  (void)chip::SysTick_Config(SystemCoreClock / 10'000);
  asm volatile("cpsid i" ::: "memory");
  about_ten_ticks();
  seen[0] = ticks;
  asm volatile("cpsie i" ::: "memory");
  seen[1] = ticks;                                          // the tick that was held pending is taken at once
  asm volatile("msr basepri, %0" ::"r"(0xF8u) : "memory");  // SysTick's own priority: masked
  const std::uint32_t before = ticks;
  about_ten_ticks();
  seen[2] = ticks - before;
  asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
  about_ten_ticks();
  seen[3] = ticks;
  done = 1;
  for (;;) chip::relax();
}
