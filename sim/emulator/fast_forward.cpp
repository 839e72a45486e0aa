// Fast-forward: idle loops recognised as they run and skipped up to the next event.
//
// A loop iteration that comes back to its first block with every register as it was, stored
// nothing and read only RAM and registers the board declares stable between its events
// (vboard/memory_map.hpp) repeats itself exactly until the next event: whole iterations are
// skipped up to it. Two shapes are recognised from their code alone (thumb.hpp): the poll loop
// on itself and the delay loop (subs rN, #1 ... bne back to itself).
#include <unicorn/unicorn.h>

#include <algorithm>

#include "cortex_m3.hpp"
#include "cortex_m3_detail.hpp"
#include "vboard/memory_map.hpp"

namespace sim::emulator {

using namespace detail;

namespace {

constexpr unsigned kWatchBlocks = 32;  // longest loop iteration the idle check follows

constexpr std::array<int, 16> kWatchRegs = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                            UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                            UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                            UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

}  // namespace

// Skips whole passes of a loop, `per` cycles and `instructions` each, up to the deadline and at
// most `most`; the passes skipped. (An exception's return counts its handler's instructions,
// skipped ones included.)
std::uint64_t CortexM3::skip_passes(Time per, std::uint64_t instructions, std::uint64_t most) {
  const std::uint64_t room = deadline_ > cycles_ ? (deadline_ - 1 - cycles_) / per : 0;
  const std::uint64_t k = std::min(room, most);
  cycles_ += k * per;
  instructions_ += k * instructions;
  figures_.fast_forwarded += k * instructions;
  return k;
}

// Called at each block of an idle-eligible shape: skips the poll loop or the delay loop, or
// follows an iteration from its head and compares the registers when it comes back there.
void CortexM3::idle_check(std::uint32_t addr, Block& b, bool fresh) {
  // A poll loop on itself that read, in its last pass, a location no event has changed since:
  // its registers are already the pass's fixed point.
  if (b.shape.poll_base >= 0 && fresh && addr == prev_addr_ && prev_end_ != addr) {
    const std::uint32_t polled = reg(UC_ARM_REG_R0 + b.shape.poll_base) + b.shape.poll_offset;
    const bool memory = polled + 4 <= ElfImage::kFlashSize || in_ram(polled);
    const vboard::StableRegister* stable = memory ? nullptr : vboard::stable_register(polled);
    if (memory || (stable != nullptr && !stable->read_changes)) {
      (void)skip_passes(b.shape.instructions + kBranchCycles + (memory ? 0 : kAccessCycles),
                        b.shape.instructions);
      return;
    }
  }

  if (b.shape.spin_reg >= 0 && addr == prev_addr_ && prev_end_ != addr) {
    const int r = UC_ARM_REG_R0 + b.shape.spin_reg;
    const std::uint32_t count = reg(r);
    const std::uint64_t left = count == 0 ? (std::uint64_t{1} << 32) : count;  // passes until it ends
    const std::uint64_t k = skip_passes(b.shape.instructions + kBranchCycles, b.shape.instructions, left - 1);
    if (k == 0) return;
    const std::uint32_t before_last = count - static_cast<std::uint32_t>(k - 1);
    const std::uint32_t after = count - static_cast<std::uint32_t>(k);
    set_reg(r, after);
    // Flags of the last skipped SUBS: N, Z (never: the loop goes on), C (no borrow), V.
    std::uint32_t nzcv = (after & 0x8000'0000u) | (before_last != 0 ? 0x2000'0000u : 0) |
                         (before_last == 0x8000'0000u ? 0x1000'0000u : 0);
    set_reg(UC_ARM_REG_APSR_NZCV, nzcv);
    return;
  }

  if (watch_.on) {
    if (addr != watch_.head) {
      if (++watch_.blocks > kWatchBlocks) watch_.on = false;
      return;
    }
    watch_.on = false;
    Block& head = b;
    std::array<std::uint32_t, 16> regs{};
    read_watch_regs(regs);
    if (watch_.clean && regs == watch_.regs && cycles_ > watch_.cycles) {
      // One pass as it repeats: entered the way it is entered now (after an exception return
      // the first entry cost no branch).
      const Time per =
          cycles_ - watch_.cycles - watch_.entry_branch + (addr == prev_end_ ? 0 : kBranchCycles);
      (void)skip_passes(per, instructions_ - watch_.instructions);
      head.failures = 0;
    } else {
      head.failures = static_cast<std::uint16_t>(std::min(head.failures + 1, 10));
      head.backoff = static_cast<std::uint16_t>(1u << head.failures);
    }
    return;
  }

  // A backward branch: the start of a loop iteration, unless this head keeps failing. Where an
  // exception returns, the interrupted loop's next iteration starts too.
  if (addr == watch_from_) {
    watch_from_ = 1;
  } else {
    if (addr >= prev_end_) return;  // not a branch back into or before the last block
    if (b.backoff > 0) {
      --b.backoff;
      return;
    }
  }
  watch_.on = true;
  watch_.head = addr;
  watch_.cycles = cycles_;
  watch_.entry_branch = addr == prev_end_ ? 0 : kBranchCycles;
  watch_.instructions = instructions_;
  watch_.blocks = 0;
  watch_.clean = true;
  read_watch_regs(watch_.regs);
}

void CortexM3::read_watch_regs(std::array<std::uint32_t, 16>& out) const {
  std::array<void*, 16> ptrs{};
  for (std::size_t i = 0; i < out.size(); ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kWatchRegs.data()), ptrs.data(), static_cast<int>(out.size()));
}

}  // namespace sim::emulator
