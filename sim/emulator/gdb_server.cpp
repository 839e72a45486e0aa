// The GDB remote protocol's run state, all-stop, one thread (the core's): the transport is in
// gdb_transport.cpp, the framing in gdb_framing.cpp, the packet table and its handlers in
// gdb_packets.cpp.
#include "gdb_server.hpp"

#include <algorithm>
#include <cstdio>

#include "gdb_session.hpp"

namespace sim::emulator {

namespace {

// While the core runs, the client (and the listener) are looked at once per this much
// virtual time.
constexpr vboard::Time kPollSlice = 50 * vboard::kCyclesPerMs;
// How long maskisr auto lets pending handlers run before a step, as a probe allows them.
constexpr vboard::Time kServeTime = 500 * vboard::kCyclesPerMs;

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_text(std::string_view text) {
  std::string s;
  for (const char c : text) {
    s += kHexDigits[static_cast<unsigned char>(c) >> 4];
    s += kHexDigits[static_cast<unsigned char>(c) & 15];
  }
  return s;
}

}  // namespace

GdbSession::GdbSession(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle,
                       GdbServer::Run run)
    : cpu_(cpu),
      power_cycle_(std::move(power_cycle)),
      run_(run ? std::move(run) : GdbServer::Run([&cpu](vboard::Time t) { cpu.run_until(t); })),
      transport_(port) {
  // A second client is told, in a packet it can show, and closed.
  GdbFraming f(kGdbPacketSize);
  refusal_ = f.frame("E.another debugger is attached to this board; detach it first");
}

GdbSession::~GdbSession() = default;

void GdbSession::finish(int status) {
  if (!transport_.connected()) return;
  char w[8];
  std::snprintf(w, sizeof w, "W%02x", static_cast<unsigned>(status) & 0xFF);
  send_packet(w);
  transport_.close_client();
  state_ = State::Detached;
}

void GdbSession::attach() {
  framing_.reset();
  no_ack_requested_ = false;
  state_ = State::Halted;
}

void GdbSession::run_until(vboard::Time t) {
  if (state_ == State::Waiting) {
    publish(DebuggerState::Waiting);
    transport_.accept(true);
    attach();
  }
  std::string bytes;
  for (;;) {
    if (state_ == State::Detached) {
      // The board runs on; the next debugger attaches to it as it stands, halted.
      if (transport_.accept(false)) {
        attach();
        last_stop_ = "S05";
        continue;
      }
      publish(DebuggerState::Running);
      if (cpu_.now() >= t) return;
      run_(std::min(t, cpu_.now() + kPollSlice));
      continue;
    }
    if (state_ == State::Halted) {
      serve();
      continue;
    }
    publish(DebuggerState::Running);
    // An interrupt that arrived while halted, or with the last packets, stops the run at once.
    if (framing_.take_interrupt()) {
      halt("S02");  // SIGINT
      continue;
    }
    if (cpu_.now() >= t) return;
    try {
      cpu_.mask_interrupts(mask_isr_ == MaskIsr::On);
      run_(std::min(t, cpu_.now() + kPollSlice));
    } catch (const Fault& e) {
      on_fault(e.what());
      continue;
    }
    if (const auto h = cpu_.take_halt()) {
      halt(stop_reply(*h));
      continue;
    }
    bytes.clear();
    if (!transport_.receive(bytes, 0, refusal_)) {
      lost_client();
      continue;
    }
    framing_.feed(bytes);
  }
}

std::string GdbSession::stop_reply(const CortexM3::Halt& h) {
  if (h.why != CortexM3::Halt::Why::Watchpoint) return "S05";
  const char* kind = h.kind == CortexM3::WatchKind::Write  ? "watch"
                     : h.kind == CortexM3::WatchKind::Read ? "rwatch"
                                                           : "awatch";
  char text[40];
  std::snprintf(text, sizeof text, "T05%s:%08x;", kind, static_cast<unsigned>(h.addr));
  return text;
}

void GdbSession::halt(std::string reply) {
  state_ = State::Halted;
  cpu_.mask_interrupts(false);
  last_stop_ = std::move(reply);
  send_packet(last_stop_);
}

void GdbSession::on_fault(const std::string& why) {
  fault_ = why;
  console("image fault: " + why + "\nthe core stays halted here until monitor reset\n");
  halt("S0b");  // SIGSEGV: the registers show where
}

void GdbSession::console(std::string_view text) {
  send_packet("O" + hex_text(text));
}

std::optional<std::string> GdbSession::continue_run() {
  if (fault_) {
    console("image fault: " + *fault_ + "\nthe core stays halted here until monitor reset\n");
    return last_stop_;
  }
  state_ = State::Running;
  return std::nullopt;
}

// maskisr auto, before a step: the pending handlers run first, the core resumed where it stands
// with a breakpoint there until it comes back (within kServeTime). nullopt: it came back; else
// the stop it made on the way (a breakpoint or a watchpoint in a handler), or "" when the
// handlers did not come back in time.
std::optional<std::string> GdbSession::serve_pending() {
  const std::uint32_t pc = cpu_.debug_register(15) & ~1u;
  const bool own = !cpu_.breakpoint_at(pc) && cpu_.set_breakpoint(pc, false, true);
  cpu_.set_debug_register(15, pc | 1);  // resumed there: the breakpoint matches on the way back
  std::optional<CortexM3::Halt> h;
  try {
    cpu_.mask_interrupts(false);
    cpu_.run_until(cpu_.now() + kServeTime);
    h = cpu_.take_halt();
  } catch (const Fault&) {
    if (own) (void)cpu_.set_breakpoint(pc, false, false);
    throw;
  }
  if (own) (void)cpu_.set_breakpoint(pc, false, false);
  if (!h) return std::string{};
  if (h->why == CortexM3::Halt::Why::Breakpoint && (cpu_.debug_register(15) & ~1u) == pc) return std::nullopt;
  return stop_reply(*h);
}

std::optional<std::string> GdbSession::step_once() {
  if (fault_) {
    console("image fault: " + *fault_ + "\n");
    return last_stop_;
  }
  try {
    if (mask_isr_ == MaskIsr::Auto && cpu_.exception_pending()) {
      if (const auto stop = serve_pending()) {
        if (!stop->empty()) return last_stop_ = *stop;
        // As a probe does: the step ends with the core running; its stop comes when it halts.
        cpu_.mask_interrupts(false);
        console("maskisr auto: the pending handlers did not come back in 500 ms; the core runs on\n");
        state_ = State::Running;
        return std::nullopt;
      }
    }
    cpu_.mask_interrupts(mask_isr_ != MaskIsr::Off);
    cpu_.step();
    cpu_.mask_interrupts(false);
  } catch (const Fault& e) {
    cpu_.mask_interrupts(false);
    fault_ = e.what();
    console("image fault: " + *fault_ + "\nthe core stays halted here until monitor reset\n");
    return last_stop_ = "S0b";
  }
  return last_stop_ = "S05";
}

void GdbSession::detach_client() {
  cpu_.clear_debug_points();
  state_ = State::Detached;
  detach_pending_ = true;  // closed once the reply is out
}

void GdbSession::lost_client() {
  // The run goes on without it; the next debugger finds the board as it stands.
  cpu_.clear_debug_points();
  cpu_.mask_interrupts(false);
  transport_.close_client();
  state_ = State::Detached;
}

void GdbSession::kill_run() {
  cpu_.clear_debug_points();
  transport_.close_client();
  state_ = State::Detached;
  throw Fault("the debugger ended the run");
}

void GdbSession::power_cycle() {
  power_cycle_();
  fault_.reset();
  last_stop_ = "S05";
}

void GdbSession::reset_core() {
  cpu_.reset_core();
  fault_.reset();
  last_stop_ = "S05";
}

// Serves packets while the core is halted, until one resumes it or the client goes.
void GdbSession::serve() {
  publish(DebuggerState::Halted);
  while (state_ == State::Halted) {
    const auto packet = next_packet();
    if (!packet) return lost_client();
    const auto reply = gdb_dispatch(*this, *packet);
    if (reply) send_packet(*reply);
    if (no_ack_requested_) {  // from the reply to QStartNoAckMode on
      no_ack_requested_ = false;
      framing_.set_no_ack();
    }
    if (detach_pending_) {
      detach_pending_ = false;
      transport_.close_client();
    }
  }
}

void GdbSession::send_packet(std::string_view payload) {
  flush_output();
  transport_.send(framing_.frame(payload));
}

void GdbSession::flush_output() {
  if (const std::string out = framing_.take_output(); !out.empty()) transport_.send(out);
}

// The next well-formed packet's payload, acknowledged; nullopt when the client has gone.
std::optional<std::string> GdbSession::next_packet() {
  std::string bytes;
  for (;;) {
    auto p = framing_.next();
    flush_output();
    if (p) return p;
    bytes.clear();
    if (!transport_.receive(bytes, -1, refusal_)) return std::nullopt;
    framing_.feed(bytes);
  }
}

GdbServer::GdbServer(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle, Run run)
    : session_(std::make_unique<GdbSession>(cpu, port, std::move(power_cycle), std::move(run))) {}

// Defined here because deleting the session needs GdbSession's full definition, which only this
// source file has.
GdbServer::~GdbServer() = default;

std::uint16_t GdbServer::port() const {
  return session_->port();
}

void GdbServer::run_until(vboard::Time t) {
  session_->run_until(t);
}

DebuggerState GdbServer::state() const {
  return session_->published();
}

void GdbServer::finish(int status) {
  session_->finish(status);
}

}  // namespace sim::emulator
