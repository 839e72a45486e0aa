// Test fixture, never shipped: an image that writes a UART register, a peripheral the board
// does not have. On the emulator the run must stop at that access.
#include <cstdint>

#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

int main() {
  constexpr std::uint32_t kUart0Thr = 0x4000'C000;
  chip::port::write32(kUart0Thr, 'A');
  for (;;) chip::relax();
}
