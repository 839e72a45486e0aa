// The GDB server's run state, between its transport (gdb_transport), its framing (gdb_framing)
// and its packet table (gdb_packets.cpp): who is attached, whether the core runs or is halted,
// why it last stopped, and what the handlers may do to it. Not for use outside sim/emulator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cortex_m3.hpp"
#include "gdb_framing.hpp"
#include "gdb_server.hpp"
#include "gdb_transport.hpp"

namespace sim::emulator {

// How interrupts are masked while the debugger runs the core (as `cortex_m maskisr` names the
// choices): StepOnly masks them for a step; Auto lets the pending ones run before the step (the
// core runs until it is back where it stood), then steps masked; On masks them for continues
// too; Off never.
enum class MaskIsr { Auto, On, Off, StepOnly };

inline constexpr std::size_t kGdbPacketSize = 4096;  // announced: the longest packet accepted

// The packet table's dispatch (gdb_packets.cpp): the reply, or nullopt when there is none now.
class GdbSession;
std::optional<std::string> gdb_dispatch(GdbSession& s, std::string_view packet);

class GdbSession {
 public:
  GdbSession(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle, GdbServer::Run run);
  ~GdbSession();
  GdbSession(const GdbSession&) = delete;
  GdbSession& operator=(const GdbSession&) = delete;

  [[nodiscard]] std::uint16_t port() const { return transport_.port(); }
  void run_until(vboard::Time t);
  // The run has ended with `status`: an attached debugger is told (W).
  void finish(int status);

  // --- What the handlers reach ---
  CortexM3& cpu() { return cpu_; }
  [[nodiscard]] const std::string& last_stop() const { return last_stop_; }
  // nullopt: the core runs; the reply comes at the next stop. A faulted core stays halted: the
  // fault's cause again, and its stop reply.
  std::optional<std::string> continue_run();
  // nullopt: the core was left running (maskisr auto's handlers did not come back in time).
  std::optional<std::string> step_once();
  void detach_client();
  [[noreturn]] void kill_run();
  void power_cycle();
  void reset_core();
  // Text for gdb's console, sent before the reply (O packets).
  void console(std::string_view text);
  void start_no_ack() { no_ack_requested_ = true; }
  [[nodiscard]] MaskIsr mask_isr() const { return mask_isr_; }
  void set_mask_isr(MaskIsr m) { mask_isr_ = m; }
  [[nodiscard]] DebuggerState published() const { return published_.load(std::memory_order_relaxed); }

 private:
  enum class State { Waiting, Halted, Running, Detached };

  static std::string stop_reply(const CortexM3::Halt& h);
  void attach();
  void halt(std::string reply);
  void on_fault(const std::string& why);
  [[nodiscard]] std::optional<std::string> serve_pending();
  void serve();
  void send_packet(std::string_view payload);
  void flush_output();
  [[nodiscard]] std::optional<std::string> next_packet();
  void lost_client();
  void publish(DebuggerState s) { published_.store(s, std::memory_order_relaxed); }

  CortexM3& cpu_;
  std::function<void()> power_cycle_;
  GdbServer::Run run_;
  GdbTransport transport_;
  GdbFraming framing_{kGdbPacketSize};
  State state_ = State::Waiting;
  std::atomic<DebuggerState> published_{DebuggerState::Waiting};
  std::string last_stop_ = "S05";  // halted at reset
  std::optional<std::string> fault_;
  bool detach_pending_ = false;
  bool no_ack_requested_ = false;
  MaskIsr mask_isr_ = MaskIsr::Auto;
  std::string refusal_;
};

}  // namespace sim::emulator
