// Test fixture, never shipped: an image that programs flash through the boot ROM's IAP entry, as
// firmware does: the part ID, then prepare, erase, prepare, copy 256 bytes of RAM to the last
// sector, and compare. The test reads the statuses and results the image leaves in its globals.
#include <cstdint>

#include "chip/mmio.hpp"

extern "C" void SysTick_Handler() {}
extern "C" void I2C0_IRQHandler() {}

volatile std::uint32_t status[6];
volatile std::uint32_t part_id;
volatile std::uint32_t done;
alignas(4) std::uint8_t page[256];

namespace {

using Entry = void (*)(std::uint32_t* command, std::uint32_t* result);
constexpr std::uintptr_t kIapEntry = 0x1FFF'1FF1;
constexpr std::uint32_t kLastSector = 29, kLastSectorBase = 0x7'8000, kCclkKhz = 100'000;

std::uint32_t iap(std::uint32_t cmd, std::uint32_t p0 = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                  std::uint32_t p3 = 0) {
  std::uint32_t command[5] = {cmd, p0, p1, p2, p3};
  std::uint32_t result[5] = {};
  reinterpret_cast<Entry>(kIapEntry)(command, result);
  if (cmd == 54) part_id = result[1];
  return result[0];
}

}  // namespace

int main() {
  for (unsigned i = 0; i < sizeof page; ++i) page[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  const auto src = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page));
  status[0] = iap(54);
  status[1] = iap(50, kLastSector, kLastSector);
  status[2] = iap(52, kLastSector, kLastSector, kCclkKhz);
  status[3] = iap(50, kLastSector, kLastSector);
  status[4] = iap(51, kLastSectorBase, src, sizeof page, kCclkKhz);
  status[5] = iap(56, kLastSectorBase, src, sizeof page);
  done = 1;
  for (;;) chip::relax();
}
