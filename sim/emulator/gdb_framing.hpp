// The GDB remote protocol's framing, without a socket: bytes from the client in, packets out.
// A packet is $payload#checksum; the receiver answers + (taken) or - (send it again) until the
// client asks for no-acknowledgement mode. A 0x03 byte outside a packet is an interrupt
// request: it is kept until taken, whenever it arrives (while the core runs or is halted).
// Anything else outside a packet is dropped, in one step however much of it there is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim::emulator {

class GdbFraming {
 public:
  // Longest payload accepted: a packet without its end this far in is dropped with E01.
  explicit GdbFraming(std::size_t packet_size) : packet_size_(packet_size) {}

  void feed(std::string_view bytes);
  // The next whole packet's payload (acknowledged in output()), or nullopt.
  [[nodiscard]] std::optional<std::string> next();
  // An interrupt request arrived since the last call.
  [[nodiscard]] bool take_interrupt();
  // A reply framed for the client, kept for a resend when it answers -.
  [[nodiscard]] std::string frame(std::string_view payload);
  // What must go to the client now (acknowledgements, a resend, an overlong packet's E01).
  [[nodiscard]] std::string take_output();
  // From the reply to QStartNoAckMode on: no + or - either way.
  void set_no_ack() { no_ack_ = true; }
  [[nodiscard]] bool no_ack() const { return no_ack_; }
  // A new client: nothing of the last one's bytes or modes is kept.
  void reset();

 private:
  std::size_t packet_size_;
  std::string in_;
  std::string out_;
  std::string last_sent_;
  bool interrupt_ = false;
  bool no_ack_ = false;
};

}  // namespace sim::emulator
