// OpenOCD's remote_bitbang protocol on 127.0.0.1:PORT, one probe at a time: each byte a pin
// change ('0'-'7': TCK, TMS, TDI), a TDO read ('R', answered '0' or '1'), a reset request
// ('r'-'u': TRST and SRST), the LED ('B', 'b') or the end ('Q'). The JTAG port behind it is the
// chip's (jtag_dap.hpp); SRST resets the whole chip but its debug logic, as the board's reset
// line does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "gdb_transport.hpp"
#include "jtag_dap.hpp"

namespace sim::emulator {

class CortexM3;

class JtagServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port); throws std::system_error when it cannot.
  JtagServer(CortexM3& cpu, std::uint16_t port, std::function<void()> system_reset);

  [[nodiscard]] std::uint16_t port() const { return transport_.port(); }
  // Takes a probe that knocks and serves what it has sent, waiting up to `wait_ms` for it.
  void serve(int wait_ms);
  [[nodiscard]] bool attached() const { return transport_.connected(); }
  [[nodiscard]] JtagDap& dap() { return dap_; }
  // TCK rising edges so far, for the figures.
  [[nodiscard]] std::uint64_t clocks() const { return clocks_; }

 private:
  GdbTransport transport_;
  JtagDap dap_;
  std::function<void()> system_reset_;
  bool tck_ = false;
  bool srst_ = false;
  void detach();
  std::uint64_t clocks_ = 0;
  std::uint64_t clocks_at_attach_ = 0;
  std::chrono::steady_clock::time_point attached_at_;
  std::string in_;
};

}  // namespace sim::emulator
