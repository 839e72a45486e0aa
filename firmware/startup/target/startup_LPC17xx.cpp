// Start-up of the LPC1768: the vector table at flash address 0 and the reset path.
// Entry 7 of the table is the boot ROM's checksum; the build stamps it after linking.
#include <cstdint>

#include "chip/mmio.hpp"
#include "startup/default_handlers.hpp"
#include "startup/system_LPC17xx.hpp"

using Handler = void (*)();

// Symbols of the linker script.
extern "C" {
extern std::uint32_t __initial_sp;
extern std::uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end;
extern Handler __init_array_start[], __init_array_end[];
void SysTick_Handler();
void I2C0_IRQHandler();
[[noreturn]] void Reset_Handler();
}

// The application's main, under a name C++ lets the reset path call.
int application_main() __asm__("main");

extern "C" [[noreturn, gnu::section(".text.Reset_Handler")]] void Reset_Handler() {
  SystemInit();
  const std::uint32_t* src = &__data_load;
  // cppcheck-suppress comparePointers ; the linker script's symbols bound one section
  for (std::uint32_t* dst = &__data_start; dst < &__data_end;) *dst++ = *src++;
  // cppcheck-suppress comparePointers ; likewise .bss
  for (std::uint32_t* dst = &__bss_start; dst < &__bss_end;) *dst++ = 0;
  // cppcheck-suppress comparePointers ; likewise .init_array
  for (Handler* init = __init_array_start; init < __init_array_end; ++init) (*init)();
  application_main();
  for (;;) chip::relax();  // main never returns
}

namespace {
constexpr int kIrqs = 35;
}

// The boot ROM's code read protection word at 0x2FC (the linker script's .crp): any value but
// its four protection patterns leaves the debug port and ISP open.
extern "C" [[gnu::section(".crp"), gnu::used]] const std::uint32_t kCodeReadProtection = 0xFFFF'FFFF;

// Exceptions 0..15, then the LPC17xx interrupts 0..34.
extern "C" [[gnu::section(".vectors"), gnu::used]] const Handler __Vectors[16 + kIrqs] = {
    reinterpret_cast<Handler>(&__initial_sp),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,  // boot ROM checksum of entries 0-6, stamped after linking
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    // IRQ 0..9: WDT, TIMER0-3, UART0-3, PWM1
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    // IRQ 10: I2C0
    I2C0_IRQHandler,
    // IRQ 11..34
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
};
