// Test fixture, never shipped: an image whose recursion runs through its 512-byte stack into
// the globals below it. On the emulator the run must stop with a stack overflow.
#include <cstdint>

#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

volatile std::int32_t g_depth_reached;

namespace {
// Each level keeps a frame of its own; 40 levels need well over 512 bytes.
[[gnu::noinline]] std::int32_t descend(std::int32_t depth) {
  volatile std::int32_t frame[4] = {depth, depth, depth, depth};
  g_depth_reached = depth;
  return depth == 0 ? frame[0] : descend(depth - 1) + frame[3];
}
}  // namespace

int main() {
  g_depth_reached = descend(40);
  for (;;) chip::relax();
}
