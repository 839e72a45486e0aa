// The exception model: entry (the eight-word frame on the main stack, the vector from the table
// VTOR names), return by EXC_RETURN, and the group priorities that decide which pending
// exception pre-empts what runs, from the system control space's model with PRIMASK, BASEPRI
// and FAULTMASK. SVC is taken where it executes, and faults as the chip takes them: by their
// configurable handler, or escalated to HardFault. Only the main stack is used.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>

#include "cortex_m3.hpp"
#include "cortex_m3_detail.hpp"

namespace sim::emulator {

using namespace detail;

namespace {

constexpr int kSysTick = vboard::Core::kSysTick, kI2c0 = 16 + vboard::kI2c0Irq;
constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1, kExcReturnThread = 0xFFFF'FFF9;
constexpr std::uint32_t kXpsrAlign = 1u << 9, kXpsrThumb = 1u << 24;
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kHfsrForced = 1u << 30;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00;  // EPSR IT[1:0] at 26:25, IT[7:2] at 15:10

const char* exception_name(std::uint32_t intno) {
  switch (intno) {
    case 1:
      return "undefined instruction";
    case 3:
      return "instruction fetch from a non-executable address";
    case 4:
      return "data abort";
    case 7:
      return "breakpoint instruction";
    case 17:
      return "coprocessor instruction (the Cortex-M3 has none)";
    case 18:
      return "branch to ARM state (no Thumb bit)";
    case 22:
      return "unaligned access";
    default:
      return "processor exception";
  }
}

}  // namespace

int CortexM3::active_priority() const {
  const vboard::Core& core = board_.core;
  int p = vboard::Core::kThreadPriority;
  for (const Active& a : active_) p = std::min(p, core.group_priority(core.priority(a.exception)));
  return p;
}

int CortexM3::execution_priority(bool debugger_mask) const {
  int p = active_priority();
  if (debugger_mask && (mask_interrupts_ || board_.core.mask_interrupts())) p = std::min(p, 0);
  if ((reg(UC_ARM_REG_FAULTMASK) & 1) != 0) return std::min(p, -1);
  if ((reg(UC_ARM_REG_PRIMASK) & 1) != 0) return std::min(p, 0);
  if (const auto basepri = static_cast<int>(reg(UC_ARM_REG_BASEPRI) & 0xFF); basepri != 0)
    p = std::min(p, board_.core.group_priority(basepri));
  return p;
}

std::uint32_t CortexM3::vector(int exception) const {
  const std::uint32_t at = board_.core.vtor() + 4 * static_cast<std::uint32_t>(exception);
  if (at + 4 <= ElfImage::kFlashSize) return word(flash_, at);
  if (in_ram(at) && at + 4 <= kRamBase + kRamSize) return word(ram_, at - kRamBase);
  if (at >= kAhbRamBase && at + 4 <= kAhbRamBase + kAhbRamSize) return word(ahb_ram_, at - kAhbRamBase);
  return 0;
}

void CortexM3::take_svc(std::uint32_t return_addr) {
  vboard::Core& core = board_.core;
  const int running = execution_priority(false);  // a debugger's interrupt mask holds no SVC back
  if (core.group_priority(core.priority(vboard::Core::kSvCall)) < running) {
    core.set_pending(vboard::Core::kSvCall, true);
    enter_exception(vboard::Core::kSvCall, return_addr);
  } else if (running > -1) {  // SVC where it cannot be taken: escalated
    core.record_fault(0, kHfsrForced);
    enter_exception(vboard::Core::kHardFault, return_addr);
  } else {
    stop("lockup: SVC at " + hex(return_addr - 2) + where(return_addr - 2) + " with HardFault's priority");
  }
}

void CortexM3::enter_exception(int exception, std::uint32_t return_addr) {
  watch_.on = false;
  std::array<std::uint32_t, 8> r{};  // r0-r3, r12, lr, sp, xpsr
  const std::array<int, 8> ids = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                  UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  read_regs(ids, r);
  const std::uint32_t sp = r[6];
  // Eight words on an 8-byte aligned frame; xPSR bit 9 says whether a word was skipped.
  const bool align = (sp & 4) != 0;
  const std::uint32_t frame = (sp - 32) & ~std::uint32_t{4};
  std::uint8_t* const at = stack_memory(frame, 32);
  if (at == nullptr || (sp & 3) != 0) {
    stop("exception " + std::to_string(exception) + " taken with SP " + hex(sp) + " outside RAM, at " +
         hex(return_addr) + where(return_addr));
    return;
  }
  if (frame < stack_limit_) {
    stop("stack overflow: exception " + std::to_string(exception) + " stacks its frame at " + hex(frame) +
         where(frame) + ", below the stack's limit " + hex(stack_limit_) + ", taken at " + hex(return_addr) +
         where(return_addr));
    return;
  }
  const std::array<std::uint32_t, 8> words = {
      r[0], r[1], r[2], r[3], r[4], r[5], return_addr, (r[7] & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
  std::memcpy(at, words.data(), 32);

  // cppcheck-suppress shadowFunction ; the entry read by the member function of that name
  const std::uint32_t vector = this->vector(exception);
  if ((vector & 1) == 0) {
    stop("vector of exception " + std::to_string(exception) + " is " + hex(vector) +
         ", without the Thumb bit");
    return;
  }
  board_.core.activate(exception);
  active_.push_back({exception, instructions_});
  // The handler starts in Thumb state (the vector's bit 0; the frame keeps an INVSTATE fault's
  // ARM state), outside any IT block (the interrupted block's state is in the frame's
  // xPSR; writing UC_ARM_REG_ITSTATE alone does not reach the next translated block), with the
  // exception's number in IPSR: xPSR is written whole, as its IPSR field is written with it.
  // One batch: each register call into the emulator has a fixed cost.
  const std::array<int, 4> entry_ids = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 4> entry = {
      frame, active_.size() > 1 ? kExcReturnHandler : kExcReturnThread,
      (r[7] & ~(kXpsrItBits | kIpsrMask | kXpsrAlign)) | kXpsrThumb | static_cast<std::uint32_t>(exception),
      vector};
  write_regs(entry_ids, entry);
  cycles_ += kEntryCycles;
  prev_addr_ = prev_end_ = vector & ~1u;
  irq_check_ = true;  // a higher priority may still be pending
}

void CortexM3::return_from_exception(std::uint32_t exc_return) {
  if (active_.empty()) {
    stop("exception return (" + hex(exc_return) + ") in thread mode");
    return;
  }
  const bool to_thread = exc_return == kExcReturnThread;
  if (!(to_thread && active_.size() == 1) && !(exc_return == kExcReturnHandler && active_.size() > 1)) {
    stop("exception return with EXC_RETURN " + hex(exc_return) + " from exception " +
         std::to_string(active_.back().exception) +
         " does not match the nesting (only the main stack is used)");
    return;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const std::uint8_t* const at = stack_memory(sp, 32);
  if (at == nullptr || (sp & 3) != 0) {
    stop("exception return with SP " + hex(sp) + " outside RAM");
    return;
  }
  std::array<std::uint32_t, 8> f{};
  std::memcpy(f.data(), at, 32);
  if ((f[7] & (1u << 24)) == 0) {
    stop("exception return to a frame without the Thumb bit (xPSR " + hex(f[7]) + ")");
    return;
  }
  const std::array<std::uint32_t, 3> rest = {sp + 32 + ((f[7] & kXpsrAlign) != 0 ? 4 : 0), f[7] & ~kXpsrAlign,
                                             f[6] | 1};
  const std::array<int, 9> ids = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                                  UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                                  UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 9> values = {f[0], f[1], f[2], f[3], f[4], f[5], rest[0], rest[1], rest[2]};
  write_regs(ids, values);

  const Active done = active_.back();
  active_.pop_back();
  const std::uint64_t total = instructions_ - done.instructions_at_entry;
  const std::uint64_t own = total - done.nested;
  if (active_.empty())
    figures_.handler_instructions += total;
  else
    active_.back().nested += total;
  HandlerFigures* h = done.exception == kSysTick ? &figures_.systick
                      : done.exception == kI2c0  ? &figures_.i2c0
                                                 : nullptr;
  if (h != nullptr) {
    ++h->invocations;
    h->instructions += own;
    h->worst = std::max(h->worst, own);
  }
  board_.core.deactivate(done.exception);
  watch_from_ = f[6] & ~1u;
  cycles_ += kExitCycles;
  prev_addr_ = prev_end_ = f[6] & ~1u;
  irq_check_ = true;
}

void CortexM3::on_interrupt(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  // A branch to EXC_RETURN: in handler mode Unicorn raises its exception-exit, otherwise the
  // fetch from the non-executable address faults; either way the return is ours to do.
  if ((intno == 3 || intno == 8) && pc >= 0xFFFF'FF00) {
    return_from_exception(pc | 1);
    return;
  }
  if (intno == 2) {  // SVC: PC is past the instruction, where the handler returns to
    take_svc(pc);
    return;
  }
  if (intno == 7 && board_.core.debug_enabled()) {  // BKPT under halting debug: the core halts on it
    board_.core.record_debug_event(2);              // DFSR.BKPT
    halt_ = Halt{Halt::Why::Breakpoint, pc, {}};
    stop_core();
    return;
  }
  // Unicorn raises its undefined instruction for code run in ARM state (a branch to an even
  // address): the M profile's INVSTATE.
  if (intno == 1 && (reg(UC_ARM_REG_XPSR) & kXpsrThumb) == 0) intno = 18;
  const std::uint32_t cfsr = intno == 1    ? kUndefinstr
                             : intno == 17 ? kNocp
                             : intno == 18 ? kInvstate
                             : intno == 22 ? kUnaligned
                                           : 0;
  std::string report = std::string(exception_name(intno)) + " (exception " + std::to_string(intno) + ") at " +
                       hex(pc) + where(pc);
  if (cfsr == 0) return stop(std::move(report));
  take_fault(cfsr, {}, pc, std::move(report));
}

void CortexM3::take_fault(std::uint32_t cfsr, std::optional<std::uint32_t> bfar,
                          std::optional<std::uint32_t> at, std::string report) {
  vboard::Core& core = board_.core;
  const int fault = (cfsr & 0xFFFF'0000u) != 0 ? vboard::Core::kUsageFault
                    : (cfsr & 0xFF00u) != 0    ? vboard::Core::kBusFault
                                               : vboard::Core::kMemManage;
  // A fault pre-empts what runs by its group priority; a debugger's interrupt mask holds none
  // back. Disabled, or unable to pre-empt, it escalates to HardFault; HardFault itself cannot
  // pre-empt HardFault, NMI or FAULTMASK: lockup.
  const int running = execution_priority(false);
  int taken = fault;
  std::uint32_t hfsr = 0;
  if (!core.enabled(fault) || core.group_priority(core.priority(fault)) >= running) {
    taken = vboard::Core::kHardFault;
    hfsr = kHfsrForced;
  }
  core.record_fault(cfsr, hfsr, {}, bfar);
  if (taken == vboard::Core::kHardFault && running <= -1) return stop("lockup: " + report);
  if (at && vector_caught(taken, cfsr)) {  // the core halts on the handler's first instruction
    enter_exception(taken, *at);
    halt_requested_ = vector_caught_ = true;
    deadline_ = 0;
    return;
  }
  if (!at || handler_spins(vector(taken))) {
    fault_at_ = at;
    return stop(std::move(report));
  }
  enter_exception(taken, *at);
}

// DEMCR's fault vector catches under halting debug: VC_HARDERR (bit 10), VC_BUSERR (8),
// VC_STATERR (7: UNDEFINSTR, INVSTATE, INVPC), VC_CHKERR (6: UNALIGNED, DIVBYZERO), VC_NOCPERR
// (5), VC_MMERR (4).
bool CortexM3::vector_caught(int exception, std::uint32_t cfsr) const {
  const vboard::Core& core = board_.core;
  if (!core.debug_enabled()) return false;
  const std::uint32_t demcr = core.demcr();
  const auto on = [demcr](unsigned bit) { return (demcr >> bit & 1) != 0; };
  switch (exception) {
    case vboard::Core::kHardFault:
      return on(10);
    case vboard::Core::kBusFault:
      return on(8);
    case vboard::Core::kMemManage:
      return on(4);
    case vboard::Core::kUsageFault:
      return ((cfsr & 0x0007'0000u) != 0 && on(7)) || ((cfsr & 0x0300'0000u) != 0 && on(6)) ||
             ((cfsr & 0x0008'0000u) != 0 && on(5));
    default:
      return false;
  }
}

bool CortexM3::handler_spins(std::uint32_t vector) const {
  // Followed for a few instructions: back at one already seen is a spin. (A plain loop: a
  // std::find here made the compiler move the fast-forward's own out of line.)
  std::array<std::uint32_t, 8> seen{};
  std::uint32_t a = vector & ~1u;
  for (std::size_t n = 0; n < seen.size(); ++n) {
    for (std::size_t i = 0; i < n; ++i)
      if (seen[i] == a) return true;
    seen[n] = a;
    const std::uint16_t h = code16(a);
    if ((h & 0xFF0F) == 0xBF00 && (h & 0xF0) <= 0x40) {  // NOP, YIELD, WFE, WFI, SEV
      a += 2;
    } else if ((h & 0xF800) == 0xE000) {  // B, 16-bit: to PC + 4 + imm11 * 2
      const auto imm = static_cast<std::int32_t>(static_cast<std::uint32_t>(h & 0x7FF) << 21) >> 20;
      a = a + 4 + static_cast<std::uint32_t>(imm);
    } else {
      return false;
    }
  }
  return false;
}

namespace {
// SDIV (FB9n, then a halfword with 1111 in bits 15-12 and 7-4) or UDIV (FBBn, likewise).
constexpr bool is_divide(std::uint16_t h, std::uint16_t h2) {
  return (h & 0xFFD0) == 0xFB90 && (h2 & 0xF0F0) == 0xF0F0;
}
// LDM, STM, LDRD, STRD or an exclusive (32-bit, base below SP), or a 16-bit LDM or STM.
constexpr bool is_multiple(std::uint16_t h) {
  return thumb::is_wide(h) ? (h & 0xFE00) == 0xE800 && (h & 0xF) < 13 : (h & 0xF000) == 0xC000;
}
}  // namespace

// Unicorn implements neither of CCR's traps. While one is enabled, the instructions it makes
// fault are hooked and checked before they run: each SDIV and UDIV in flash for DIV_0_TRP (found
// by their encoding; a match in data never runs; all code in RAM), every instruction for
// UNALIGN_TRP.
struct TrapHooks {
  static void divide(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (cpu.trap_ || cpu.halt_ || !is_divide(cpu.code16(addr), cpu.code16(addr + 2))) return;
    const unsigned rm = cpu.code16(addr + 2) & 0xF;
    if (rm >= 13 || cpu.reg(UC_ARM_REG_R0 + static_cast<int>(rm)) != 0) return;
    cpu.trap_ = CortexM3::Trap{CortexM3::kDivbyzero, addr};
    uc_emu_stop(uc);
  }
  // LDM, STM, LDRD, STRD and the exclusives through a base other than SP (always word-aligned)
  // or PC: they fault on an unaligned address whatever CCR says, which Unicorn lets pass.
  static void multiple(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (cpu.trap_ || cpu.halt_) return;
    const std::uint16_t h = cpu.code16(addr);
    if (!is_multiple(h)) return;  // code in RAM changed since it was hooked
    const int base = thumb::is_wide(h) ? h & 0xF : (h >> 8) & 7;
    if (cpu.reg(UC_ARM_REG_R0 + base) % 4 == 0) return;
    cpu.trap_ = CortexM3::Trap{CortexM3::kUnaligned, addr};
    uc_emu_stop(uc);
  }
  static void access(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (cpu.trap_ || cpu.halt_) return;
    const std::uint16_t h = cpu.code16(addr);
    const std::uint16_t h2 = thumb::is_wide(h) ? cpu.code16(addr + 2) : 0;
    std::array<std::uint32_t, 16> r{};
    r[15] = addr;
    const std::uint32_t length = thumb::access(h, h2, r).length;
    if (length != 2 && length != 4) return;  // bytes, multiples (always checked), or no access
    for (int i = 0; i < 13; ++i) r[static_cast<std::size_t>(i)] = cpu.reg(UC_ARM_REG_R0 + i);
    r[13] = cpu.reg(UC_ARM_REG_SP);
    r[14] = cpu.reg(UC_ARM_REG_LR);
    if (thumb::access(h, h2, r).address % length == 0) return;
    cpu.trap_ = CortexM3::Trap{CortexM3::kUnaligned, addr};
    uc_emu_stop(uc);
  }
};

bool CortexM3::hook_multiples(std::uint32_t addr, std::uint32_t size) {
  bool added = false;
  for (std::uint32_t a = addr; a < addr + size;) {
    const std::uint16_t h = code16(a);
    const bool wide = thumb::is_wide(h);
    if (is_multiple(h) && !std::binary_search(multiples_.begin(), multiples_.end(), a)) {
      uc_hook hook = 0;
      if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(TrapHooks::multiple), this, a, a) !=
          UC_ERR_OK)
        throw Fault("emulator: cannot hook a multiple load or store");
      multiples_.insert(std::upper_bound(multiples_.begin(), multiples_.end(), a), a);
      added = true;
    }
    a += wide ? 4 : 2;
  }
  return added;
}

void CortexM3::follow_traps() {
  const std::uint32_t want = board_.core.ccr() & (kDiv0Trp | kUnalignTrp);
  if (want != traps_) hook_traps(want);
}

void CortexM3::hook_traps(std::uint32_t ccr) {
  for (const std::size_t h : trap_hooks_) uc_hook_del(uc_, h);
  trap_hooks_.clear();
  traps_ = ccr;
  const auto add = [&](void* callback, std::uint64_t begin, std::uint64_t end) {
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, callback, this, begin, end) != UC_ERR_OK)
      throw Fault("emulator: cannot hook CCR's traps");
    trap_hooks_.push_back(h);
  };
  if ((ccr & kUnalignTrp) != 0) add(reinterpret_cast<void*>(TrapHooks::access), 1, 0);
  if ((ccr & kDiv0Trp) != 0) {
    for (std::uint32_t a = 0; a + 4 <= ElfImage::kFlashSize; a += 2)
      if (is_divide(code16(a), code16(a + 2))) add(reinterpret_cast<void*>(TrapHooks::divide), a, a);
    // Code in RAM may change: every instruction there is looked at.
    add(reinterpret_cast<void*>(TrapHooks::divide), kRamBase, kRamBase + kRamSize - 1);
    add(reinterpret_cast<void*>(TrapHooks::divide), kAhbRamBase, kAhbRamBase + kAhbRamSize - 1);
  }
  drop_translations();  // the hooks reach code translated before
}

}  // namespace sim::emulator
