// Test fixture, never shipped: an image that stores into a table in flash. On the emulator the
// run must stop with a flash write that names the table.
#include <cstdint>

#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

extern const std::uint32_t calibration_table[4];
const std::uint32_t calibration_table[4] = {1, 2, 3, 4};

int main() {
  chip::port::write32(reinterpret_cast<std::uintptr_t>(&calibration_table[2]), 7);
  for (;;) chip::relax();
}
