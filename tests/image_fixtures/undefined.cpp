// Test fixture, never shipped: an image that executes a permanently undefined instruction. On
// the emulator the run must stop there.
#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

int main() {
  asm volatile("udf #0");
  for (;;) chip::relax();
}
