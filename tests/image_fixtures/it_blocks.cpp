// Test fixture, never shipped: ticks taken inside IT blocks. The emulator takes exceptions
// between translated blocks, and a block ends at each 1 KiB page of code, so an IT block that
// straddles a page boundary can be interrupted with its slots still pending. The handler must
// then run outside the block, and the block resume with its own condition.
#include <cstdint>

#include "chip/lpc17xx.hpp"
#include "chip/mmio.hpp"
#include "startup/system_LPC17xx.hpp"

extern "C" {
volatile std::uint32_t ticks;
volatile std::uint32_t wrong;  // IT blocks whose result was not that of their taken slot
volatile std::uint32_t done;
void I2C0_IRQHandler() {}
std::uint32_t it_across_page(std::uint32_t zero);
}

// The tick's first instruction is the load of the counter's address: run under a pending "eq"
// slot, it would be skipped and the store would go to flash.
asm(R"(
  .section .text.fixture_handler,"ax",%progbits
  .thumb_func
  .global SysTick_Handler
SysTick_Handler:
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  bx lr
  .ltorg

  .section .text.fixture_it,"ax",%progbits
  .balign 1024
  .thumb_func
  .global it_across_page
it_across_page:
  .rept 509
  nop
  .endr
  movs r1, #0
  cmp r0, #1
  ite eq
  addeq r1, r1, #16
  addne r1, r1, #1
  mov r0, r1
  bx lr
)");

int main() {
  (void)chip::SysTick_Config(SystemCoreClock / 10'000);
  while (ticks < 200)
    if (it_across_page(0) != 1) wrong = wrong + 1;
  done = 1;
  for (;;) chip::relax();
}
