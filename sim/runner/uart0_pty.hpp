// UART0's pins on a pseudo-terminal: what the host writes to its slave side (a serial
// programmer such as lpc21isp opens /dev/pts/N as it would a USB serial adapter) reaches the
// chip, and what the chip sends comes out there. A pseudo-terminal has no modem lines, so the
// host cannot reset the board or pull P2.10; its baud rate is what the host set on it, and it
// paces the bytes in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

class Uart0Pty {
 public:
  // Throws std::system_error when no pseudo-terminal can be had.
  Uart0Pty();
  ~Uart0Pty();
  Uart0Pty(const Uart0Pty&) = delete;
  Uart0Pty& operator=(const Uart0Pty&) = delete;

  // The slave side's path, for the host.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Bytes the host has sent, waiting for them at most `wait`; "" when none came.
  [[nodiscard]] std::string receive(std::chrono::milliseconds wait);
  // Sends `bytes` to the host (dropped when nobody holds the line open).
  void send(std::string_view bytes);
  // The baud rate the host set on the line (115200 when it set none that is known).
  [[nodiscard]] unsigned baud() const;

 private:
  int master_ = -1;
  int slave_ = -1;  // held open, raw, so that the line stays up between hosts
  std::string path_;
};

}  // namespace sim
