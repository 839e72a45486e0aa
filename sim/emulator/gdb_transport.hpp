// The GDB server's transport: a TCP listener on the loopback address that serves one client at
// a time. The listener stays open for the whole run, so that after a detach, a killed gdb or a
// lost connection the next one attaches; a second client while one is attached is told why and
// closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::emulator {

class GdbTransport {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port); throws std::system_error when it cannot.
  explicit GdbTransport(std::uint16_t port);
  ~GdbTransport();
  GdbTransport(const GdbTransport&) = delete;
  GdbTransport& operator=(const GdbTransport&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool connected() const { return client_ >= 0; }
  // Waits for a client (or, with `wait` false, takes one only if it is already knocking).
  bool accept(bool wait);
  void close_client();
  // Sends all of `bytes`; a failed send closes the client.
  void send(std::string_view bytes);
  // Bytes from the client appended to `in`: waits up to `timeout_ms` (-1: for ever); false when
  // the client has gone. A second client knocking meanwhile is refused with `refusal`.
  bool receive(std::string& in, int timeout_ms, std::string_view refusal);

 private:
  void refuse(std::string_view refusal);

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sim::emulator
