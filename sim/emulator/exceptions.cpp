// The exception model: entry (the eight-word frame on the main stack, the vector from the table
// VTOR names), return by EXC_RETURN, and the group priorities that decide which pending
// exception pre-empts what runs, from the system control space's model with PRIMASK, BASEPRI
// and FAULTMASK. SVC is taken where it executes. Only the main stack is used.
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
constexpr std::uint32_t kXpsrAlign = 1u << 9;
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

int CortexM3::execution_priority() const {
  int p = active_priority();
  if (mask_interrupts_ || board_.core.mask_interrupts()) p = std::min(p, 0);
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
  if (core.group_priority(core.priority(vboard::Core::kSvCall)) < execution_priority()) {
    core.set_pending(vboard::Core::kSvCall, true);
    enter_exception(vboard::Core::kSvCall, return_addr);
  } else if (execution_priority() > -1) {  // SVC where it cannot be taken: escalated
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
  std::array<void*, 8> ptrs{};
  for (std::size_t i = 0; i < r.size(); ++i) ptrs[i] = &r[i];
  uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), 8);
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
  // The handler starts outside any IT block (the interrupted block's state is in the frame's
  // xPSR; writing UC_ARM_REG_ITSTATE alone does not reach the next translated block), with the
  // exception's number in IPSR: xPSR is written whole, as its IPSR field is written with it.
  // One batch: each register call into the emulator has a fixed cost.
  const std::array<int, 4> entry_ids = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 4> entry = {
      frame, active_.size() > 1 ? kExcReturnHandler : kExcReturnThread,
      (r[7] & ~(kXpsrItBits | kIpsrMask | kXpsrAlign)) | static_cast<std::uint32_t>(exception), vector};
  std::array<const void*, 4> entry_ptrs{};
  for (std::size_t i = 0; i < entry.size(); ++i) entry_ptrs[i] = &entry[i];
  uc_reg_write_batch(uc_, const_cast<int*>(entry_ids.data()), const_cast<void* const*>(entry_ptrs.data()),
                     static_cast<int>(entry.size()));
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
  const std::array<const void*, 9> ptrs = {&f[0], &f[1],    &f[2],    &f[3],   &f[4],
                                           &f[5], &rest[0], &rest[1], &rest[2]};
  uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), const_cast<void* const*>(ptrs.data()), 9);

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
    uc_emu_stop(uc_);
    return;
  }
  switch (intno) {
    case 1:
      record_fault_status(kUndefinstr, {});
      break;
    case 17:
      record_fault_status(kNocp, {});
      break;
    case 18:
      record_fault_status(kInvstate, {});
      break;
    case 22:
      record_fault_status(kUnaligned, {});
      break;
    default:
      break;
  }
  stop(std::string(exception_name(intno)) + " (exception " + std::to_string(intno) + ") at " + hex(pc) +
       where(pc));
}

// The run stops at the fault, but its status reads as the chip records it: the configurable
// fault's bits in CFSR (BFAR with them), and HFSR's FORCED when that fault is disabled (as at
// reset) and so escalates to HardFault.
void CortexM3::record_fault_status(std::uint32_t cfsr, std::optional<std::uint32_t> bfar) {
  vboard::Core& core = board_.core;
  const int fault = (cfsr & 0xFFFF'0000u) != 0 ? vboard::Core::kUsageFault
                    : (cfsr & 0xFF00u) != 0    ? vboard::Core::kBusFault
                                               : vboard::Core::kMemManage;
  core.record_fault(cfsr, core.enabled(fault) ? 0 : kHfsrForced, {}, bfar);
}

}  // namespace sim::emulator
