#include "startup_host.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "startup/default_handlers.hpp"
#include "startup/system_LPC17xx.hpp"

extern "C" {
void SysTick_Handler();
void I2C0_IRQHandler();
// Placed by host_firmware_ram.ld around the firmware library's .data and .bss.
extern char fw_ram_start[];
extern char fw_ram_end[];
// The firmware's main, renamed in the firmware's library by the build: the simulator owns the
// process's main.
int firmware_main();
}

namespace hoststartup {

namespace {

constexpr std::size_t kVectors = 16 + 35;

constexpr std::array<hostcpu::Handler, kVectors> make_vectors() {
  std::array<hostcpu::Handler, kVectors> v{};
  v[2] = NMI_Handler;
  v[3] = HardFault_Handler;
  v[4] = MemManage_Handler;
  v[5] = BusFault_Handler;
  v[6] = UsageFault_Handler;
  v[11] = SVC_Handler;
  v[12] = DebugMon_Handler;
  v[14] = PendSV_Handler;
  v[15] = SysTick_Handler;
  for (std::size_t irq = 0; irq < 35; ++irq) v[16 + irq] = Default_Handler;
  v[16 + 10] = I2C0_IRQHandler;
  return v;
}

constexpr std::array<hostcpu::Handler, kVectors> kTable = make_vectors();

// Byte copies the sanitizer does not check: the region holds its redzones between globals.
[[gnu::no_sanitize_address]] void copy_bytes(char* dst, const char* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    static_cast<volatile char*>(dst)[i] = static_cast<const volatile char*>(src)[i];
}

// The firmware's RAM as the loader left it, before any firmware code ran.
const std::vector<char>& initial_ram() {
  static const std::vector<char> image = [] {
    // cppcheck-suppress comparePointers ; the linker script puts both symbols around one region
    std::vector<char> v(static_cast<std::size_t>(fw_ram_end - fw_ram_start));
    copy_bytes(v.data(), fw_ram_start, v.size());
    return v;
  }();
  return image;
}

}  // namespace

const hostcpu::Handler* vectors() {
  return kTable.data();
}
std::size_t vector_count() {
  return kTable.size();
}

void reset_entry() {
  // The firmware's globals must lie in the region, or a power cycle would not restore them.
  const char* probe = reinterpret_cast<const char*>(&SystemCoreClock);
  // cppcheck-suppress comparePointers ; the linker script puts both symbols around one region
  if (probe < fw_ram_start || probe >= fw_ram_end) {
    std::fprintf(stderr, "host start-up: firmware globals are outside the restored region; check the link\n");
    std::abort();
  }
  const auto& image = initial_ram();
  copy_bytes(fw_ram_start, image.data(), image.size());
  SystemInit();
  firmware_main();
}

}  // namespace hoststartup
