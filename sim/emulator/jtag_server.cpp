/*
 * Feeds a remote probe's byte stream to the simulated JTAG port and sends back the sampled TDO
 * bits. The caller polls serve(), which accepts a probe if none is attached, then handles one
 * batch of received bytes in order. Pin levels persist between calls, so an edge split across two
 * batches still counts.
 */
#include "jtag_server.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace sim::emulator {

JtagServer::JtagServer(CortexM3& cpu, std::uint16_t port, std::function<void()> system_reset)
    : transport_(port), dap_(cpu), system_reset_(std::move(system_reset)) {}

void JtagServer::serve(int wait_ms) {
  if (!transport_.connected()) {
    if (!transport_.accept(false)) {
      // Without a probe the wait is slept here, so a polling caller doesn't spin.
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return;
    }
    attached_at_ = std::chrono::steady_clock::now();
    clocks_at_attach_ = clocks_;
  }
  in_.clear();
  if (!transport_.receive(in_, wait_ms, "a JTAG probe is already attached\n")) {
    detach();
    return;
  }
  std::string out;
  for (const char c : in_) {
    if (c >= '0' && c <= '7') {
      const int v = c - '0';
      const bool tck = (v & 4) != 0;
      // Only a low-to-high TCK change clocks the TAP: '2' then '6' gives one clock with TMS high
      // and TDI low.
      if (tck && !tck_) {
        dap_.clock((v & 2) != 0, (v & 1) != 0);
        ++clocks_;
      }
      tck_ = tck;
    } else if (c == 'R') {
      out += dap_.tdo() ? '1' : '0';
    } else if (c >= 'r' && c <= 'u') {
      const bool trst = c == 't' || c == 'u';
      const bool srst = c == 's' || c == 'u';
      if (trst) dap_.reset_tap();
      // Acts on assertion only, so repeated 's' or 'u' bytes cause one reset until 'r' or 't'
      // releases the line.
      if (srst && !srst_) system_reset_();
      srst_ = srst;
    } else if (c == 'Q') {
      // Pending answers go out before the connection closes, and bytes after 'Q' are dropped.
      transport_.send(out);
      out.clear();
      detach();
      break;
    }
  }
  if (!out.empty()) transport_.send(out);
}

void JtagServer::detach() {
  transport_.close_client();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - attached_at_).count();
  std::fprintf(stderr, "colorimeter-sim: JTAG probe detached: %llu clocks in %.2f s (%.0f a second)\n",
               static_cast<unsigned long long>(clocks_ - clocks_at_attach_), s,
               s > 0 ? static_cast<double>(clocks_ - clocks_at_attach_) / s : 0.0);
}

}  // namespace sim::emulator
