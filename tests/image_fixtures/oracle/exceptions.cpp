// Test image, never shipped: the Cortex-M3 exception model exercised step by step, each result
// appended to a trace in RAM as a (tag, value) pair. It runs unchanged on the LPC1768 emulator
// and on QEMU's Cortex-M3 (MPS2 AN385); a test reads both traces back through the debugger and
// compares them field by field. Where QEMU is known to differ from the chip, nothing is
// recorded: priority bytes are written with their three low bits clear (QEMU implements eight
// priority bits, the LPC1768 five), CPUID and SysTick's CALIB are not traced (QEMU's is r2p1),
// VECTRESET is not used (QEMU ignores it outside halting debug), and SysTick is timed by its
// COUNTFLAG alone (its clock differs).
#include <cstdint>

#include "startup/system_LPC17xx.hpp"

namespace {

struct Trace {
  std::uint32_t magic;  // kMagic once the first boot has started
  std::uint32_t boots;
  std::uint32_t count;  // pairs in `pairs`
  std::uint32_t pairs[2 * 200];
};
constexpr std::uint32_t kMagic = 0x0AC1E0AC;
Trace& trace = *reinterpret_cast<Trace*>(0x2007'C000);

// A vector table copied to RAM for the VTOR case: 51 words, aligned to 256 bytes.
auto* const ram_vectors = reinterpret_cast<std::uint32_t*>(0x2007'C800);

constexpr std::uint32_t tag(const char (&t)[5]) {
  return static_cast<std::uint32_t>(t[0]) | static_cast<std::uint32_t>(t[1]) << 8 |
         static_cast<std::uint32_t>(t[2]) << 16 | static_cast<std::uint32_t>(t[3]) << 24;
}

void put(std::uint32_t t, std::uint32_t v) {
  if (trace.count < 200) {
    trace.pairs[2 * trace.count] = t;
    trace.pairs[2 * trace.count + 1] = v;
    ++trace.count;
  }
}

volatile std::uint32_t& reg(std::uint32_t addr) {
  return *reinterpret_cast<volatile std::uint32_t*>(addr);
}
volatile std::uint8_t& reg8(std::uint32_t addr) {
  return *reinterpret_cast<volatile std::uint8_t*>(addr);
}

constexpr std::uint32_t kIcsr = 0xE000'ED04, kVtor = 0xE000'ED08, kAircr = 0xE000'ED0C, kCcr = 0xE000'ED14,
                        kShcsr = 0xE000'ED24, kCfsr = 0xE000'ED28, kHfsr = 0xE000'ED2C, kShpr2 = 0xE000'ED1C,
                        kShpr3 = 0xE000'ED20, kIser = 0xE000'E100, kIcer = 0xE000'E180, kIspr = 0xE000'E200,
                        kIabr = 0xE000'E300, kIpr = 0xE000'E400, kSysTick = 0xE000'E010;

std::uint32_t ipsr() {
  std::uint32_t v;
  asm volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}

// Globals are never initialised (the reset path sets them): see oracle.ld.
volatile std::uint32_t sequence;  // order in which handlers and the thread's steps ran
volatile int irq0_pends;          // what IRQ0's handler pends: 0 nothing, 1 IRQ1 then IRQ2, 2 IRQ1
volatile bool ticked;

std::uint32_t next() {
  const std::uint32_t n = sequence + 1;
  sequence = n;
  return n;
}

// The handlers' common record: IPSR, the nesting seen through IABR and ICSR, the order.
void entered(std::uint32_t t) {
  put(t, ipsr());
  put(tag("seq "), next());
  put(tag("icsr"), reg(kIcsr) & 0x005F'F9FF);  // VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING
  put(tag("iabr"), reg(kIabr));
  put(tag("ispr"), reg(kIspr));
  put(tag("shcs"), reg(kShcsr));
}

}  // namespace

extern "C" {
[[noreturn]] void Reset_Handler();
void NMI_Handler() {
  entered(tag("NMI "));
}
void HardFault_Handler() {
  entered(tag("HARD"));
  put(tag("hfsr"), reg(kHfsr));
  for (;;) {
  }
}
// SVC: the frame as the core stacked it, EXC_RETURN and the stack's alignment.
[[gnu::used]] void svc_body(const std::uint32_t* frame, std::uint32_t exc_return) {
  entered(tag("SVC "));
  constexpr std::uint32_t kNames[8] = {tag("f.r0"), tag("f.r1"), tag("f.r2"), tag("f.r3"),
                                       tag("f12 "), tag("f.lr"), tag("f.pc"), tag("fpsr")};
  for (int i = 0; i < 8; ++i) put(kNames[i], frame[i]);
  put(tag("excr"), exc_return);
  put(tag("fr&7"), reinterpret_cast<std::uintptr_t>(frame) & 7);
}
[[gnu::naked]] void SVC_Handler() {
  asm("mov r0, sp\n mov r1, lr\n push {r1, lr}\n bl svc_body\n pop {r1, pc}");
}
void svc_from_ram_table() {
  entered(tag("VTOR"));
}
void PendSV_Handler() {
  entered(tag("PSV "));
}
void SysTick_Handler() {
  entered(tag("TICK"));
  reg(kSysTick) = 0;
  ticked = true;
}
void irq0() {
  entered(tag("IRQ0"));
  const int pends = irq0_pends;
  irq0_pends = 0;
  if (pends != 0) {
    reg(kIspr) = 1u << 1;  // pre-empts here when its group priority is higher
    asm volatile("dsb\n isb" ::: "memory");
    put(tag("back"), next());
  }
  if (pends == 1) {
    reg(kIspr) = 1u << 2;  // lower: tail-chained after this handler
    asm volatile("dsb\n isb" ::: "memory");
    put(tag("back"), next());
  }
}
void irq1() {
  entered(tag("IRQ1"));
}
void irq2() {
  entered(tag("IRQ2"));
}
void Default_Handler() {
  entered(tag("DFLT"));
  for (;;) {
  }
}
// The debugger's breakpoint: the trace is complete.
[[gnu::noinline, gnu::used]] void oracle_done() {
  asm volatile("nop" ::: "memory");
}
extern std::uint32_t __stack_top[];
}

extern "C" [[gnu::section(".vectors"), gnu::used]] void (*const vectors[16 + 35])() = {
    reinterpret_cast<void (*)()>(__stack_top),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    nullptr,  // the boot ROM's checksum
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    Default_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    irq0,
    irq1,
    irq2,
};

namespace {

void svc_with_registers(bool misalign) {
  // Known values in the caller-saved registers, and SP 8-byte aligned or not at the SVC.
  asm volatile(
      "mov r0, #0x11\n mov r1, #0x22\n mov r2, #0x33\n mov r3, #0x44\n mov r12, #0x55\n"
      "cmp %0, #0\n beq 1f\n sub sp, #4\n svc #1\n add sp, #4\n b 2f\n"
      "1: svc #2\n 2:\n" ::"r"(misalign)
      : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
}

void pend(int irq) {
  reg(kIspr) = 1u << irq;
  asm volatile("dsb\n isb" ::: "memory");
}

void cases() {
  put(tag("ccr "), reg(kCcr));
  put(tag("aicr"), reg(kAircr));
  put(tag("shp2"), reg(kShpr2));
  put(tag("icsr"), reg(kIcsr));
  put(tag("ipsr"), ipsr());

  // SVC from thread mode, SP aligned and not.
  svc_with_registers(false);
  svc_with_registers(true);

  // PendSV pended from thread mode: taken at once.
  reg(kIcsr) = 1u << 28;
  asm volatile("dsb\n isb" ::: "memory");
  put(tag("aftr"), next());

  // NMI pended by software.
  reg(kIcsr) = 1u << 31;
  asm volatile("dsb\n isb" ::: "memory");

  // Interrupts at 0x80, 0x40, 0xC0: IRQ0 is pre-empted by IRQ1, IRQ2 tail-chains after it.
  reg8(kIpr + 0) = 0x80;
  reg8(kIpr + 1) = 0x40;
  reg8(kIpr + 2) = 0xC0;
  reg(kIser) = 7;
  irq0_pends = 1;
  pend(0);
  put(tag("aftr"), next());

  // PRIMASK holds every configurable exception back; on release the pending one runs.
  asm volatile("cpsid i" ::: "memory");
  pend(1);
  put(tag("held"), reg(kIspr));
  asm volatile("cpsie i\n isb" ::: "memory");
  put(tag("aftr"), next());

  // BASEPRI 0x80: IRQ0 (0x80) waits, IRQ1 (0x40) runs; raised to 0, IRQ0 follows.
  asm volatile("msr basepri, %0" ::"r"(0x80u) : "memory");
  pend(0);
  pend(1);
  put(tag("held"), reg(kIspr));
  asm volatile("msr basepri, %0\n isb" ::"r"(0u) : "memory");
  put(tag("aftr"), next());

  // FAULTMASK holds even priority 0 back.
  reg8(kIpr + 1) = 0x00;
  asm volatile("cpsid f" ::: "memory");
  pend(1);
  put(tag("held"), reg(kIspr));
  asm volatile("cpsie f\n isb" ::: "memory");
  put(tag("aftr"), next());

  // PRIGROUP 6: only bit 7 is the group; IRQ1 (0x00) does not pre-empt IRQ0 (0x40), it follows.
  reg(kAircr) = 0x05FA'0600;
  put(tag("aicr"), reg(kAircr));
  reg8(kIpr + 0) = 0x40;
  irq0_pends = 2;
  pend(0);
  put(tag("aftr"), next());
  reg(kAircr) = 0x05FA'0000;

  // SHPR: SVC at 0x40 and PendSV at 0xC0, read back by byte and word.
  reg8(0xE000'ED1F) = 0x40;
  reg8(0xE000'ED22) = 0xC0;
  put(tag("shp2"), reg(kShpr2));
  put(tag("shp3"), reg(kShpr3));

  // A vector table in RAM through VTOR: the SVC goes to its entry.
  const auto* flash_vectors = reinterpret_cast<const std::uint32_t*>(0);
  for (int i = 0; i < 51; ++i) ram_vectors[i] = flash_vectors[i];
  ram_vectors[11] = reinterpret_cast<std::uint32_t>(svc_from_ram_table);
  reg(kVtor) = reinterpret_cast<std::uint32_t>(ram_vectors);
  asm volatile("dsb\n isb\n svc #3" ::: "memory");
  put(tag("vtor"), reg(kVtor));
  reg(kVtor) = 0;

  // SysTick: LOAD keeps 24 bits; COUNTFLAG sets at the wrap and a read clears it; with
  // TICKINT the wrap pends the exception. The longest period (0.17 s here, 0.67 s on QEMU's
  // 25 MHz clock) keeps QEMU's wall-clock timer from wrapping again between two reads.
  reg(kSysTick + 4) = 0xFFFF'FFFF;
  put(tag("load"), reg(kSysTick + 4));
  reg(kSysTick + 8) = 0;
  reg(kSysTick) = 5;
  std::uint32_t polls = 0;
  while ((reg(kSysTick) & (1u << 16)) == 0 && ++polls < 100'000'000) {
  }
  put(tag("cflg"), polls < 100'000'000 ? 1 : 0);
  put(tag("ctrl"), reg(kSysTick));
  ticked = false;
  reg(kSysTick) = 7;
  while (!ticked && ++polls < 200'000'000) {
  }
  put(tag("tckd"), ticked ? 1 : 0);
  put(tag("ctrl"), reg(kSysTick) & 7);

  // The system handler control and state register's enables.
  reg(kShcsr) = 7u << 16;
  put(tag("shcs"), reg(kShcsr));
  reg(kShcsr) = 0;
  put(tag("cfsr"), reg(kCfsr));
}

}  // namespace

extern "C" [[noreturn]] void Reset_Handler() {
  // The LPC1768 starts SysTick only at its 100 MHz core clock; QEMU's board has no such clock
  // set-up (its CPUID differs).
  if (reg(0xE000'ED00) == 0x412F'C230) SystemInit();
  if (trace.magic != kMagic) {
    trace.magic = kMagic;
    trace.boots = 0;
    trace.count = 0;
  }
  ++trace.boots;
  sequence = 0;
  irq0_pends = 0;
  put(tag("boot"), trace.boots);
  put(tag("ipsr"), ipsr());
  if (trace.boots == 1) {
    cases();
    // A system reset request: the image starts again with the trace kept.
    reg(kAircr) = 0x05FA'0004;
    asm volatile("dsb" ::: "memory");
    for (;;) {
    }
  }
  put(tag("ccr "), reg(kCcr));
  put(tag("shp2"), reg(kShpr2));
  put(tag("iser"), reg(kIser));
  oracle_done();
  for (;;) {
  }
}
