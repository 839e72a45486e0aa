// Test fixture, never shipped: a loop that sums the local SRAM's last words upwards and runs
// past its end, where nothing answers. On the emulator the run must stop at that load, with the
// same report and at the same time however the loop is run.
#include <cstdint>

#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

volatile std::uint32_t g_sum;

int main() {
  std::uint32_t sum = 0;
  for (std::uintptr_t a = 0x1000'7E00;; a += 4) {
    sum += chip::port::read32(a);
    g_sum = sum;
  }
}
