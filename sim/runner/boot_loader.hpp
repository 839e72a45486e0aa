// The chip while its boot ROM waits in the boot loader: virtual time runs with the wall clock
// (the host on the other end of the line works in real time), and an ISP session on UART0's
// pseudo-terminal, when there is one, takes the host's bytes as they come, each byte costing its
// time on the wire at the line's baud rate and each flash command the boot ROM's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "uart0_pty.hpp"
#include "vboard/board.hpp"
#include "vboard/isp.hpp"

namespace sim {

class BootLoader {
 public:
  // `line` may be nullptr: no host can reach the boot loader, and time runs as fast as asked.
  BootLoader(vboard::Board& board, vboard::ChipMemory& memory, Uart0Pty* line)
      : board_(board), memory_(memory), line_(line) {}

  // A new session from the boot ROM's entry, under the flash's protection level as it is now.
  void enter();
  void run_until(vboard::Time t);
  // The address a G command started code at, once (the boot loader has then left).
  [[nodiscard]] std::optional<std::uint32_t> take_go();

  // For the figures: bytes from the host and the virtual time the boot loader was busy.
  [[nodiscard]] std::uint64_t bytes_received() const { return received_; }
  [[nodiscard]] vboard::Time busy() const { return busy_total_; }

 private:
  vboard::Board& board_;
  vboard::ChipMemory& memory_;
  Uart0Pty* line_;
  std::unique_ptr<vboard::IspSession> session_;
  vboard::Time busy_until_ = 0;
  std::optional<std::uint32_t> go_;
  std::uint64_t received_ = 0;
  vboard::Time busy_total_ = 0;
};

}  // namespace sim
