// The FPB's and DWT's comparators as a probe programs them through the access port, turned into
// the core's hardware breakpoints and watchpoints: an FPB code comparator (enabled, FP_CTRL
// enabled) halts before the instruction at its address (REPLACE 0b10: the upper halfword); a
// DWT comparator with FUNCTION 5, 6 or 7 halts at a read, a write or either of the 2^MASK bytes
// at COMP.
#include "cortex_m3.hpp"

namespace sim::emulator {

void CortexM3::debug_points_changed() {
  for (const ProbePoint& p : probe_points_) {
    if (p.length == 0)
      (void)set_breakpoint(p.addr, true, false);
    else
      (void)set_watchpoint(p.addr, p.length, p.kind, false);
  }
  probe_points_.clear();
  const vboard::Core& core = board_.core;
  if (core.fpb_enabled()) {
    for (int n = 0; n < vboard::Core::kFpbCode; ++n) {
      const std::uint32_t comp = core.fpb_comparator(n);
      if ((comp & 1) == 0) continue;
      const std::uint32_t addr = (comp & 0x1FFF'FFFC) | ((comp >> 30) == 2 ? 2 : 0);
      if (set_breakpoint(addr, true, true)) probe_points_.push_back({addr, 0, WatchKind::Write});
    }
  }
  for (int n = 0; n < vboard::Core::kDwtComparators; ++n) {
    const vboard::Core::Comparator& c = core.dwt_comparator(n);
    const std::uint32_t function = c.function & 0xF;
    if (function < 5 || function > 7) continue;
    const WatchKind kind = function == 5   ? WatchKind::Read
                           : function == 6 ? WatchKind::Write
                                           : WatchKind::Access;
    const std::uint32_t length = 1u << (c.mask & 0xF);
    const std::uint32_t addr = c.comp & ~(length - 1);
    if (set_watchpoint(addr, length, kind, true)) probe_points_.push_back({addr, length, kind});
  }
}

void CortexM3::record_halt(const Halt& h) {
  vboard::Core& core = board_.core;
  if (!core.debug_enabled()) return;  // halted by the GDB server: no probe enabled halting debug
  switch (h.why) {
    case Halt::Why::Breakpoint:
      core.record_debug_event(2);  // DFSR.BKPT
      return;
    case Halt::Why::Watchpoint:
      core.record_debug_event(4);  // DFSR.DWTTRAP
      for (int n = 0; n < vboard::Core::kDwtComparators; ++n) {
        const vboard::Core::Comparator& c = core.dwt_comparator(n);
        const std::uint32_t function = c.function & 0xF;
        const std::uint32_t length = 1u << (c.mask & 0xF);
        if (function >= 5 && function <= 7 && (c.comp & ~(length - 1)) == h.addr) core.dwt_matched(n);
      }
      return;
    case Halt::Why::VectorCatch:
      core.record_debug_event(8);  // DFSR.VCATCH
      return;
    case Halt::Why::Step:
    case Halt::Why::Request:
      core.record_debug_event(1);  // DFSR.HALTED
      return;
  }
}

}  // namespace sim::emulator
