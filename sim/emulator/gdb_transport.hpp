// The GDB server's transport: a TCP listener on the loopback address that serves one client at
// a time. The listener stays open for the whole run, so that after a detach, a killed gdb or a
// lost connection the next one attaches; a second client while one is attached is told why and
// closed.
#pragma once

#include <chrono>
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
  // Bytes from the client appended to `in`: waits up to `timeout_ms` (-1: for ever; it may
  // return earlier with nothing); false when the client has gone. A second client knocking
  // meanwhile is turned away with `refusal`, a framed reply.
  bool receive(std::string& in, int timeout_ms, std::string_view refusal);

 private:
  using Clock = std::chrono::steady_clock;
  // A second client, turned away as its debugger can show it: its first packet is acknowledged
  // and answered with the refusal, then this side is shut and what it still sends is read until
  // it closes (closing with its bytes unread would reset the connection, and the reply with it).
  struct Refused {
    int fd = -1;
    std::string in;
    bool answered = false;
    Clock::time_point until;  // closed then, whatever it did
  };
  void refuse();
  void serve_refused(short revents, std::string_view refusal);
  void close_refused();

  int listener_ = -1;
  int client_ = -1;
  Refused refused_;
  std::uint16_t port_ = 0;
};

}  // namespace sim::emulator
