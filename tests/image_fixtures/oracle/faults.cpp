// Test image, never shipped: the Cortex-M3's faults taken as exceptions, each handler's view
// appended to a trace in RAM as (tag, value) pairs: which handler ran (IPSR), CFSR, HFSR, BFAR
// when valid, the stacked PC and xPSR, EXC_RETURN. Each handler clears the status it read and
// returns past the faulting instruction. It runs unchanged on the LPC1768 emulator and on
// QEMU's Cortex-M3 (MPS2 AN385); a test compares both traces field by field.
// Where QEMU is known to differ from the chip, nothing is recorded: only faulting loads, never
// stores (a bus error on a store is imprecise on the chip, precise on QEMU), no lockup, no
// MemManage (no MPU here, and QEMU's default-map permissions differ in places), priorities with
// their three low bits clear (QEMU has eight priority bits, the LPC1768 five).
#include <cstdint>

namespace {

struct Trace {
  std::uint32_t magic;
  std::uint32_t boots;
  std::uint32_t count;  // pairs in `pairs`
  std::uint32_t pairs[2 * 200];
};
Trace& trace = *reinterpret_cast<Trace*>(0x2007'C000);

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

constexpr std::uint32_t kCcr = 0xE000'ED14, kShpr1 = 0xE000'ED18, kShcsr = 0xE000'ED24, kCfsr = 0xE000'ED28,
                        kHfsr = 0xE000'ED2C, kBfar = 0xE000'ED38;
constexpr std::uint32_t kDiv0Trp = 1u << 4, kUnalignTrp = 1u << 3;
// Nothing answers here on either board.
constexpr std::uint32_t kNowhere = 0x3000'0000;

// Words to load from at odd offsets (never initialised: written before use).
std::uint32_t words[4];

std::uint32_t ipsr() {
  std::uint32_t v;
  asm volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}

}  // namespace

extern "C" {
[[noreturn]] void Reset_Handler();

// Every fault's handler: the record, the status cleared (write one to clear), and the return.
// An instruction that faulted in flash is skipped (by its width); a fetch that faulted outside
// it returns to the caller (the stacked LR); a frame in ARM state (INVSTATE) resumes where it
// was with the Thumb bit set.
[[gnu::used]] void fault_body(std::uint32_t* frame, std::uint32_t exc_return) {
  put(tag("exc "), ipsr());
  const std::uint32_t cfsr = reg(kCfsr);
  const std::uint32_t hfsr = reg(kHfsr);
  put(tag("cfsr"), cfsr);
  put(tag("hfsr"), hfsr);
  if ((cfsr & (1u << 15)) != 0) put(tag("bfar"), reg(kBfar));
  put(tag("f.pc"), frame[6]);
  put(tag("fpsr"), frame[7]);
  put(tag("excr"), exc_return);
  reg(kCfsr) = cfsr;
  reg(kHfsr) = hfsr;
  const std::uint32_t pc = frame[6];
  if ((frame[7] & (1u << 24)) == 0) {
    frame[7] |= 1u << 24;
  } else if (pc >= 0x8'0000) {
    frame[6] = frame[5] & ~1u;
  } else {
    const auto first = *reinterpret_cast<const std::uint16_t*>(pc);
    frame[6] = pc + ((first >> 11) >= 0x1D ? 4 : 2);
  }
}
[[gnu::naked]] void fault_entry() {
  asm("mov r0, sp\n mov r1, lr\n push {r1, lr}\n bl fault_body\n pop {r1, pc}");
}
void Default_Handler() {
  put(tag("DFLT"), ipsr());
  for (;;) {
  }
}
// The debugger's breakpoint: the trace is complete.
[[gnu::noinline, gnu::used]] void oracle_done() {
  asm volatile("nop" ::: "memory");
}
extern std::uint32_t __stack_top[];
}

extern "C" [[gnu::section(".vectors"), gnu::used]] void (*const vectors[16])() = {
    reinterpret_cast<void (*)()>(__stack_top),
    Reset_Handler,
    Default_Handler,
    fault_entry,  // HardFault
    fault_entry,  // MemManage
    fault_entry,  // BusFault
    fault_entry,  // UsageFault
    nullptr,      // the boot ROM's checksum
    nullptr,
    nullptr,
    nullptr,
    Default_Handler,
    Default_Handler,
    nullptr,
    Default_Handler,
    Default_Handler,
};

namespace {

// The step's name, then what the handler (if any) recorded.
void step(const char (&name)[5]) {
  put(tag(name), ipsr());
}

// A faulting divide leaves its destination as it was. The ISB ends QEMU's translation block:
// QEMU 7.2's trap loses the registers the same block wrote before the divide, the chip does not.
void divide(std::uint32_t divisor) {
  std::uint32_t q = 0x5A, u = 0xA5;
  asm volatile("isb\n sdiv %0, %2, %3\n udiv %1, %2, %3" : "+&r"(q), "+&r"(u) : "r"(77u), "r"(divisor));
  put(tag("quot"), q);
  put(tag("uquo"), u);
}

void loads(std::uint32_t offset) {
  const auto at = reinterpret_cast<std::uintptr_t>(words) + offset;
  std::uint32_t w = 0x11, h = 0x22;
  asm volatile("ldr %0, [%2]\n ldrh %1, [%2]" : "+&r"(w), "+&r"(h) : "r"(at) : "memory");
  put(tag("ldr "), w);
  put(tag("ldrh"), h);
}

void cases() {
  words[0] = 0x4433'2211;
  words[1] = 0x8877'6655;
  words[2] = 0xCCBB'AA99;
  words[3] = 0x00FF'EEDD;

  // At reset every configurable fault is disabled: an undefined instruction escalates to
  // HardFault (HFSR FORCED, CFSR UNDEFINSTR).
  step("udf0");
  asm volatile("udf #1" ::: "memory");

  reg(kShcsr) = 7u << 16;  // MemManage, BusFault, UsageFault enabled
  step("udf1");
  asm volatile("udf #2" ::: "memory");

  // Divide by zero: 0 without the trap, UsageFault DIVBYZERO with it (CCR.DIV_0_TRP).
  step("div ");
  divide(0);
  reg(kCcr) = reg(kCcr) | kDiv0Trp;
  step("divt");
  divide(0);
  divide(7);
  reg(kCcr) = reg(kCcr) & ~kDiv0Trp;

  // Unaligned word and halfword loads: performed without the trap, UsageFault UNALIGNED with it
  // (CCR.UNALIGN_TRP; the halfword at offset 2 is aligned).
  step("unal");
  loads(1);
  reg(kCcr) = reg(kCcr) | kUnalignTrp;
  step("unat");
  loads(1);
  loads(2);
  reg(kCcr) = reg(kCcr) & ~kUnalignTrp;

  // LDRD and LDM fault on an unaligned address whatever CCR says.
  step("ldrd");
  {
    const auto at = reinterpret_cast<std::uintptr_t>(words) + 2;
    std::uint32_t a = 1, b = 2;
    asm volatile("ldrd %0, %1, [%2]" : "+&r"(a), "+&r"(b) : "r"(at) : "memory");
    put(tag("ld.a"), a);
    put(tag("ld.b"), b);
    asm volatile("movs r2, #3\n movs r3, #4\n ldm %2, {r2, r3}\n mov %0, r2\n mov %1, r3"
                 : "=&r"(a), "=&r"(b)
                 : "r"(at)
                 : "r2", "r3", "memory");
    put(tag("lm.a"), a);
    put(tag("lm.b"), b);
  }

  // A branch to an address without the Thumb bit: UsageFault INVSTATE at the target, the
  // stacked xPSR in ARM state.
  step("invs");
  asm volatile(
      "adr r0, 1f\n bx r0\n"
      ".balign 4\n 1:\n" ::
          : "r0", "memory");

  // A load where nothing answers: a precise BusFault with the address in BFAR; a call there: an
  // instruction bus error (no address).
  step("bus ");
  {
    std::uint32_t v = 0x77;
    asm volatile("ldr %0, [%1]" : "+&r"(v) : "r"(kNowhere) : "memory");
    put(tag("bus "), v);
    asm volatile("blx %0" ::"r"(kNowhere | 1) : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
  }

  // A fault whose priority cannot pre-empt: UsageFault at 0x40 under BASEPRI 0x40 escalates.
  step("prio");
  reg(kShpr1) = 0x0040'0000;
  asm volatile("msr basepri, %0\n isb" ::"r"(0x40u) : "memory");
  asm volatile("udf #3" ::: "memory");
  asm volatile("msr basepri, %0\n isb" ::"r"(0u) : "memory");
  reg(kShpr1) = 0;

  // A fault whose handler is disabled again: the bus fault escalates.
  step("dis ");
  reg(kShcsr) = 0;
  {
    std::uint32_t v = 0x66;
    asm volatile("ldr %0, [%1, #8]" : "+&r"(v) : "r"(kNowhere) : "memory");
    put(tag("bus "), v);
  }
  put(tag("shcs"), reg(kShcsr));
  put(tag("cfsr"), reg(kCfsr));
  put(tag("hfsr"), reg(kHfsr));
}

}  // namespace

extern "C" [[noreturn]] void Reset_Handler() {
  trace.magic = 0;
  trace.boots = 1;
  trace.count = 0;
  cases();
  oracle_done();
  for (;;) {
  }
}
