/*
 * Turns a byte stream into checked payloads and payloads into framed replies, with no I/O of its
 * own. Received bytes gather in one input buffer until a packet is whole; what must be answered on
 * the way, such as +, - or a resend, gathers in an output buffer that the caller collects. The
 * last framed reply is kept so that a - can repeat it, and an interrupt byte becomes a flag that
 * stays set until taken.
 */
#include "gdb_framing.hpp"

#include <cstdint>

namespace sim::emulator {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sum of the bytes modulo 256: for "OK", 0x4f + 0x4b = 0x9a, so the packet is $OK#9a.
std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

}  // namespace

void GdbFraming::feed(std::string_view bytes) {
  in_.append(bytes);
}

std::optional<std::string> GdbFraming::next() {
  // The bytes before the packet's start: acknowledgements, NAKs, interrupts and noise, looked
  // at once and dropped together.
  const std::size_t start = in_.find('$');
  const std::size_t stray = start == std::string::npos ? in_.size() : start;
  for (std::size_t i = 0; i < stray; ++i) {
    if (in_[i] == '\x03') interrupt_ = true;
    if (in_[i] == '-' && !no_ack_ && !last_sent_.empty()) out_ += last_sent_;
  }
  in_.erase(0, stray);
  if (in_.empty()) return std::nullopt;
  const std::size_t hash = in_.find('#');
  if (hash == std::string::npos) {
    if (in_.size() > 2 * packet_size_ + 16) {  // no end in sight: dropped
      in_.clear();
      if (!no_ack_) out_ += '+';
      out_ += frame("E01");
    }
    return std::nullopt;
  }
  // Both checksum digits must follow the #; until they arrive the packet stays buffered for a
  // later call.
  if (in_.size() < hash + 3) return std::nullopt;
  std::string payload = in_.substr(1, hash - 1);
  const int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
  in_.erase(0, hash + 3);
  if (!no_ack_ && (hi < 0 || lo < 0 || checksum(payload) != (hi << 4 | lo))) {
    out_ += '-';  // the client sends it again
    return std::nullopt;
  }
  if (!no_ack_) out_ += '+';
  return payload;
}

bool GdbFraming::take_interrupt() {
  // An interrupt may wait behind a whole packet still unread: looked for outside packets.
  bool inside = false;
  for (std::size_t i = 0; i < in_.size(); ++i) {
    const char c = in_[i];
    if (c == '$') inside = true;
    if (c == '#') inside = false;
    if (c == '\x03' && !inside) {
      // Cut out of the buffer so that next() does not count the same request again.
      in_.erase(i, 1);
      interrupt_ = true;
      break;
    }
  }
  const bool was = interrupt_;
  interrupt_ = false;
  return was;
}

std::string GdbFraming::frame(std::string_view payload) {
  const std::uint8_t sum = checksum(payload);
  std::string f = "$";
  f += payload;
  f += '#';
  f += kHexDigits[sum >> 4];
  f += kHexDigits[sum & 15];
  last_sent_ = f;
  return f;
}

std::string GdbFraming::take_output() {
  std::string out;
  out.swap(out_);
  return out;
}

void GdbFraming::reset() {
  in_.clear();
  out_.clear();
  last_sent_.clear();
  interrupt_ = false;
  no_ack_ = false;
}

}  // namespace sim::emulator
