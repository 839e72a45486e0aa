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
  if (watch_.on && addr != watch_.head) {
    const auto end = watch_.path.begin() + std::min<std::size_t>(watch_.path_length, watch_.path.size());
    if (std::find(watch_.path.begin(), end, addr) == end) {
      if (watch_.path_length < watch_.path.size()) watch_.path[watch_.path_length] = addr;
      ++watch_.path_length;
    }
    watch_stores(b);
  }
  // A poll loop on itself that read, in its last pass, a location no event has changed since:
  // its registers are already the pass's fixed point. The last pass may be the tail of the
  // block before, which ran the same instructions and branched back to them.
  if (b.shape.poll_base >= 0 && fresh && prev_addr_ <= addr && prev_end_ == addr + b.size) {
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
    if (watch_.clean && watch_.fifo_writes == 0 && !watch_.other_writes && regs == watch_.regs &&
        cycles_ > watch_.cycles) {
      // One pass as it repeats: entered the way it is entered now (after an exception return
      // the first entry cost no branch).
      const Time per =
          cycles_ - watch_.cycles - watch_.entry_branch + (addr == prev_end_ ? 0 : kBranchCycles);
      (void)skip_passes(per, instructions_ - watch_.instructions);
      head.failures = 0;
      // A fill's passes differ (its counter) and their loads from RAM are not followed: under a
      // watchpoint each of them runs.
    } else if (const Fill f = data_watches_.empty() ? fill_pass(addr, regs) : Fill::No; f != Fill::No) {
      head.failures = 0;
      if (f == Fill::Chained) return start_watch(addr, b);  // the chain's next pass
    } else {
      fill_.passes = 0;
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
  start_watch(addr, b);
}

void CortexM3::start_watch(std::uint32_t addr, const Block& b) {
  watch_.on = true;
  watch_.head = addr;
  watch_.cycles = cycles_;
  watch_.entry_branch = addr == prev_end_ ? 0 : kBranchCycles;
  watch_.instructions = instructions_;
  watch_.blocks = 0;
  watch_.clean = true;
  watch_.stable_reads = true;
  watch_.path[0] = addr;
  watch_.path_length = 1;
  watch_.stores = 0;
  watch_.fifo_writes = 0;
  watch_.other_writes = false;
  watch_.phase = board_.ssp1.phase(cycles_);
  read_watch_regs(watch_.regs);
  watch_stores(b);
}

// A block of the watched pass: its stores keep the pass clean when they go only to the stack
// below the head's SP (a store through another register may still be a peripheral write,
// which the fill loop counts).
void CortexM3::watch_stores(const Block& b) {
  watch_.stores += b.shape.stores;
  if (b.shape.stores == 0) return;
  if (b.shape.stores_elsewhere || b.shape.moves_sp_otherwise) {
    watch_.clean = false;
    return;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (sp - b.shape.stack_dip < stack_limit_ ||
      static_cast<std::int64_t>(sp) + b.shape.stack_reach > static_cast<std::int64_t>(watch_.regs[13]))
    watch_.clean = false;
}

// The display's fill loop: a pass that writes one frame to SSP1's FIFO, stores nothing else,
// and comes back to its head with every register as it was but a counter one less, closed by
// `subs rN, #1; bne head`, where no other instruction of the pass reads rN. Such passes are
// followed in a chain until the shifter's phase at the head is again what it was at an earlier
// head of the chain, with one frame's time a pass: from there the chain's passes since that head
// repeat exactly, until the counter ends the loop or the next event.
CortexM3::Fill CortexM3::fill_pass(std::uint32_t head, const std::array<std::uint32_t, 16>& regs) {
  // Both ends of the pass entered by the branch back, so that each starts as the next will.
  if (watch_.fifo_writes != 1 || watch_.other_writes || !watch_.stable_reads || watch_.stores != 1 ||
      watch_.path_length > watch_.path.size() || watch_.entry_branch != kBranchCycles || head == prev_end_)
    return Fill::No;
  int counter = -1;
  for (int i = 0; i < 16; ++i) {
    const auto n = static_cast<std::size_t>(i);
    if (regs[n] == watch_.regs[n]) continue;
    if (counter >= 0 || i > 7 || regs[n] != watch_.regs[n] - 1) return Fill::No;
    counter = i;
  }
  const std::uint32_t left = counter < 0 ? 0 : regs[static_cast<std::size_t>(counter)];
  // From 2 to 2^31 - 1 the SUBS leaves the same flags (none but C) and the loop goes on.
  if (left < 2 || left >= 0x8000'0000u) return Fill::No;
  const std::uint32_t closing = prev_end_ - 4;
  const std::int32_t back =
      2 * static_cast<std::int32_t>(static_cast<std::int8_t>(code16(closing + 2) & 0xFF));
  if (code16(closing) != (0x3801 | counter << 8) || (code16(closing + 2) & 0xFF00) != 0xD100 ||
      static_cast<std::uint32_t>(static_cast<std::int32_t>(closing + 6) + back) != head)
    return Fill::No;
  for (unsigned i = 0; i < watch_.path_length; ++i) {
    const std::uint32_t from = watch_.path[i];
    const std::uint32_t size = from + 2 <= ElfImage::kFlashSize ? blocks_[from / 2].size : 0;
    if (size == 0) return Fill::No;
    for (std::uint32_t a = from; a < from + size;) {
      const std::uint16_t h = code16(a);
      const bool wide = thumb::is_wide(h);
      if (a != closing && (thumb::reads(h, wide ? code16(a + 2) : 0) & (1u << counter)) != 0) return Fill::No;
      a += wide ? 4 : 2;
    }
  }

  // A chain goes on from the pass before only when this pass followed it at once, with the
  // same counter and value.
  if (fill_.passes == 0 || fill_.head != head || fill_.counter != counter ||
      fill_.value != watch_.fifo_value || fill_.at[fill_.passes].cycles != watch_.cycles)
    fill_ = {0, head, counter, watch_.fifo_value, {}};
  if (fill_.passes == 0) fill_.at[0] = {watch_.cycles, watch_.instructions, watch_.phase};
  // cppcheck-suppress shadowFunction ; the shifter's phase now, beside the core's time now()
  const vboard::Ssp::Phase now = board_.ssp1.phase(cycles_);
  // The first earlier head of the chain with the shifter where it is now, a frame's time a pass.
  unsigned from = 0;
  while (from <= fill_.passes && (fill_.at[from].phase != now ||
                                  cycles_ - fill_.at[from].cycles != (fill_.passes + 1 - from) * now.frame))
    ++from;
  if (from > fill_.passes || now.to_end == vboard::kNever || now.tx == 0) {
    if (++fill_.passes == fill_.at.size()) {
      fill_.passes = 0;
      return Fill::No;
    }
    fill_.at[fill_.passes] = {cycles_, instructions_, now};
    return Fill::Chained;
  }
  const unsigned period = fill_.passes + 1 - from;  // passes
  const Time per = cycles_ - fill_.at[from].cycles;
  const std::uint64_t instructions = instructions_ - fill_.at[from].instructions;
  fill_.passes = 0;

  const Time limit = std::min(board_.sched.next(), stop_at_);
  const std::uint64_t room = limit > cycles_ ? (limit - 1 - cycles_) / per : 0;
  const std::uint64_t k = std::min<std::uint64_t>(room, (left - 1) / period);
  const std::uint64_t passes = k * period;
  if (k == 0) return Fill::Skipped;
  board_.ssp1.repeat(static_cast<std::uint16_t>(watch_.fifo_value), passes);
  cycles_ += k * per;
  instructions_ += k * instructions;
  figures_.fast_forwarded += k * instructions;
  set_reg(UC_ARM_REG_R0 + counter, left - static_cast<std::uint32_t>(passes));
  return Fill::Skipped;
}

void CortexM3::read_watch_regs(std::array<std::uint32_t, 16>& out) const {
  read_regs(kWatchRegs, out);
}

}  // namespace sim::emulator
