/*
 * Runs firmware against the virtual board by charging register accesses and waits to Cpu::advance,
 * which enters advance_through_events when something may fall due. Handlers called from there
 * access registers too, so advance is re-entered from within itself. attach must come first,
 * because board_ starts out null.
 */
#include "host_cpu.hpp"

#include <algorithm>

#include "chip_port.hpp"

namespace hostcpu {

namespace {
Cpu g_cpu;
}

Cpu& cpu() {
  return g_cpu;
}

void Cpu::attach(vboard::Board* board, const Handler* vectors, std::size_t count) {
  board_ = board;
  vectors_ = vectors;
  vector_count_ = count;
  reset();
}

void Cpu::advance_through_events(vboard::Time target) {
  vboard::Scheduler& sched = board_->sched;
  for (;;) {
    // Halting at the nearest of the three lets an exception be taken when it falls due, not at
    // target.
    sched.run_until(std::min({target, sched.next(), stop_at}));
    if (board_->core.anything_pending()) take_exceptions();
    if (sched.now() >= stop_at && at_stop) at_stop();
    if (sched.now() >= target) return;
  }
}

void Cpu::relax() {
  const vboard::Scheduler& sched = board_->sched;
  const vboard::Time now = sched.now();
  const vboard::Time until = std::min({sched.next_wake(), stop_at, now + kIdleStep});
  // A wake or stop point already reached still costs one cycle, so a polling loop cannot freeze
  // time.
  advance(until > now ? until - now : 1);
}

void Cpu::take_exceptions() {
  vboard::Core& core = board_->core;
  while (const int e = core.next_exception(current_priority_)) {
    const int saved = current_priority_;
    core.activate(e);
    // Set before the entry cycles pass: advance can come back here, and next_exception must then
    // judge by the new level.
    current_priority_ = core.priority(e);
    advance(kEntryCycles);
    const Handler h = static_cast<std::size_t>(e) < vector_count_ ? vectors_[e] : nullptr;
    if (h != nullptr) h();
    advance(kExitCycles);
    core.deactivate(e);
    current_priority_ = saved;
  }
}

}  // namespace hostcpu

namespace chip::port {

std::uint32_t read32(std::uint32_t addr) {
  auto& c = hostcpu::cpu();
  // Read before the cycles are charged, so a handler run by advance cannot alter the value
  // returned.
  const std::uint32_t v = c.board().bus.read(addr, 4);
  c.advance(hostcpu::Cpu::kAccessCycles);
  return v;
}

void write32(std::uint32_t addr, std::uint32_t v) {
  auto& c = hostcpu::cpu();
  c.board().bus.write(addr, 4, v);
  c.advance(hostcpu::Cpu::kAccessCycles);
}

std::uint8_t read8(std::uint32_t addr) {
  auto& c = hostcpu::cpu();
  const auto v = static_cast<std::uint8_t>(c.board().bus.read(addr, 1));
  c.advance(hostcpu::Cpu::kAccessCycles);
  return v;
}

void write8(std::uint32_t addr, std::uint8_t v) {
  auto& c = hostcpu::cpu();
  c.board().bus.write(addr, 1, v);
  c.advance(hostcpu::Cpu::kAccessCycles);
}

void relax() {
  hostcpu::cpu().relax();
}

void spin(std::uint32_t count) {
  hostcpu::cpu().advance(hostcpu::Cpu::kSpinCycles * count);
}

}  // namespace chip::port
