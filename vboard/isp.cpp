/*
 * Plays the serial boot loader's side of the conversation: receive takes the host's bytes as they
 * come and returns the answer text. It gathers them into lines, and line hands each one on
 * according to state_: first the synchronizing exchange, then commands, then the data lines of a W
 * or R. command checks a line and calls iap_ for the flash work, while write_data and
 * send_read_block move uuencoded blocks through block_, data_addr_ and data_left_. All of this
 * state stays between calls, so a line or a block may arrive in pieces. A G command only stores
 * its address, which the owner collects with take_go.
 */
#include "isp.hpp"

#include <algorithm>
#include <charconv>

namespace vboard {

namespace {

constexpr std::uint32_t kUnlockCode = 23130;
constexpr std::uint32_t kCrp1RamFloor = 0x1000'0200;  // the boot loader's own RAM lies below
// A full block is 20 lines of 45 bytes, or 900 bytes, followed by its checksum.
constexpr unsigned kLinesPerBlock = 20;
constexpr std::uint32_t kBytesPerLine = 45;

std::string code(IapStatus s) {
  return std::to_string(static_cast<std::uint32_t>(s)) + "\r\n";
}

// The decimal numbers after the command letter; false when a word is not one.
bool numbers(std::string_view text, std::vector<std::uint32_t>& out, char* mode) {
  std::size_t i = 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::uint32_t v = 0;
    // Digits only: a sign, or a value above 4294967295, is an error here.
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc{}) {
      // A letter is accepted only for a caller that asks for one, and only as the last character:
      // "G 268435968 T" gives one number and mode T.
      if (mode == nullptr || text.size() - i != 1) return false;
      *mode = text[i];  // G's T or A
      return true;
    }
    out.push_back(v);
    i = static_cast<std::size_t>(end - text.data());
  }
  return true;
}

// Zero is sent as a backquote in place of a space, and 45, a full line's length, as 'M' (0x20 + 45
// = 0x4D).
char uu(std::uint32_t six) {
  return six == 0 ? '`' : static_cast<char>(0x20 + six);
}

// The mask maps both the backquote (0x60 - 0x20 = 0x40) and the space to 0, so either form is
// accepted.
std::uint32_t un_uu(char c) {
  return static_cast<std::uint32_t>(c - 0x20) & 0x3F;
}

}  // namespace

// Hands the address over once; a second call returns nullopt until another G succeeds.
std::optional<std::uint32_t> IspSession::take_go() {
  return std::exchange(go_, std::nullopt);
}

std::string IspSession::receive(std::string_view bytes, Time& busy) {
  std::string out;
  for (const char c : bytes) {
    if (state_ == State::Autobaud) {
      if (c == '?') {
        out += "Synchronized\r\n";
        state_ = State::Synchronizing;
        line_.clear();
      }
      continue;
    }
    if (state_ == State::Synchronizing && c == '?' && line_.empty()) continue;  // the host's spare '?'
    // Echoed before the line is run, so the echo precedes the answer, and the line that turns the
    // echo off is itself still echoed.
    if (echo_) out += c;
    // Dropping the carriage return lets a line end in "\r\n" or in "\n" alone.
    if (c == '\r') continue;
    if (c != '\n') {
      // Characters past 256 are dropped, which bounds the memory for a line that never ends.
      if (line_.size() < 256) line_ += c;
      continue;
    }
    const std::string text = std::move(line_);
    // A moved-from string has no guaranteed contents, so it is emptied before the next line
    // starts.
    line_.clear();
    line(text, out, busy);
  }
  return out;
}

void IspSession::line(std::string_view text, std::string& out, Time& busy) {
  switch (state_) {
    case State::Autobaud:
      break;
    case State::Synchronizing:
      if (text == "Synchronized") {
        out += "OK\r\n";
        state_ = State::Crystal;
      } else {
        state_ = State::Autobaud;  // the autobaud starts again
      }
      break;
    case State::Crystal:  // the crystal in kHz: the UART's baud rate comes from it on the chip
      out += "OK\r\n";
      state_ = State::Command;
      break;
    case State::Command:
      command(text, out, busy);
      break;
    case State::WriteData:
      write_data(text, out);
      break;
    case State::ReadAck:
      if (text == "OK") {
        // block_ never holds more than data_left_ bytes, as send_read_block sizes it, so the
        // subtraction cannot wrap.
        data_addr_ += static_cast<std::uint32_t>(block_.size());
        data_left_ -= static_cast<std::uint32_t>(block_.size());
        if (data_left_ == 0) {
          state_ = State::Command;
          break;
        }
        // An empty block_ tells send_read_block to fetch the next bytes; after any answer but OK
        // it stays filled and the same block goes out again.
        block_.clear();
      }
      send_read_block(out);  // the next block, or this one again after RESEND
      break;
  }
}

bool IspSession::refused_by_crp(char cmd, std::uint32_t p0, std::uint32_t p1) const {
  // Erasing everything is let through at each level, since it leaves no code to protect. At Crp1,
  // "E 0 0" is refused, but "E 1 3" and the whole range pass.
  const bool whole_flash = p0 == 0 && p1 == kFlashSectors - 1;
  switch (crp_) {
    case Crp::None:
    case Crp::NoIsp:
      return false;
    case Crp::Crp1:
      return (cmd == 'W' && p0 < kCrp1RamFloor) || (cmd == 'C' && p0 < flash_sector(1).base) ||
             (cmd == 'E' && p0 == 0 && !whole_flash) || cmd == 'R' || cmd == 'M';
    case Crp::Crp2:
    case Crp::Crp3:
      return cmd == 'W' || cmd == 'C' || cmd == 'G' || cmd == 'R' || cmd == 'M' ||
             (cmd == 'E' && !whole_flash);
  }
  return false;
}

void IspSession::command(std::string_view text, std::string& out, Time& busy) {
  std::vector<std::uint32_t> p;
  char mode = 0;
  const char cmd = text.empty() ? '\0' : text[0];
  // The position of the letter here is its index in kArgs, so the two must keep the same order: C
  // is at 6, and kArgs[6] asks for 3 numbers. An empty line gives '\0', which is not found.
  const std::size_t wanted = std::string_view("UBAWRPCGEIJKMN").find(cmd);
  static constexpr std::size_t kArgs[] = {1, 2, 1, 2, 2, 2, 3, 1, 2, 2, 0, 0, 3, 0};
  if (wanted == std::string_view::npos || !numbers(text, p, cmd == 'G' ? &mode : nullptr)) {
    out += code(IapStatus::InvalidCommand);
    return;
  }
  if (p.size() != kArgs[wanted] || (cmd == 'G' && mode == 0)) {
    out += code(IapStatus::ParamError);
    return;
  }
  // Padded with zeros so that p[0] to p[2] can be read below whatever the command takes.
  p.resize(3, 0);
  // Checked before the lock, so a protected chip answers with the protection code even when the
  // session is still locked.
  if (refused_by_crp(cmd, p[0], p[1])) {
    out += code(IapStatus::CodeReadProtectionEnabled);
    return;
  }
  const bool locked = !unlocked_ && (cmd == 'C' || cmd == 'E' || cmd == 'G');
  if (locked) {
    out += code(IapStatus::CmdLocked);
    return;
  }
  switch (cmd) {
    case 'U':
      // A wrong code also locks a session that was unlocked before.
      unlocked_ = p[0] == kUnlockCode;
      out += code(unlocked_ ? IapStatus::CmdSuccess : IapStatus::InvalidCode);
      return;
    case 'B': {
      static constexpr unsigned kBauds[] = {9600, 19200, 38400, 57600, 115200, 230400};
      if (std::find(std::begin(kBauds), std::end(kBauds), p[0]) == std::end(kBauds)) {
        out += code(IapStatus::InvalidBaudRate);
      } else if (p[1] != 1 && p[1] != 2) {
        out += code(IapStatus::InvalidStopBit);
      } else {
        baud_ = p[0];
        out += code(IapStatus::CmdSuccess);
      }
      return;
    }
    case 'A':
      if (p[0] > 1) {
        out += code(IapStatus::ParamError);
        return;
      }
      echo_ = p[0] == 1;
      out += code(IapStatus::CmdSuccess);
      return;
    case 'W':
    case 'R': {
      const bool write = cmd == 'W';
      if (p[0] % 4 != 0) {
        out += code(IapStatus::AddrError);
      } else if (write ? !in_sram(p[0], p[1])
                       : !(in_sram(p[0], p[1]) || (p[0] < kFlashSize && p[1] <= kFlashSize - p[0]))) {
        out += code(IapStatus::AddrNotMapped);
      } else if (p[1] % 4 != 0) {
        out += code(IapStatus::CountError);
      } else {
        out += code(IapStatus::CmdSuccess);
        data_addr_ = p[0];
        data_left_ = p[1];
        block_.clear();
        block_lines_ = 0;
        block_sum_ = 0;
        // With nothing to transfer the session stays in Command; no data lines or checksum follow.
        if (data_left_ == 0) return;
        state_ = write ? State::WriteData : State::ReadAck;
        if (!write) send_read_block(out);
      }
      return;
    }
    case 'P':
      out += code(iap_.prepare(p[0], p[1]));
      return;
    case 'C':
      out += code(iap_.copy(p[0], p[1], p[2], memory_, busy));
      return;
    case 'E':
      out += code(iap_.erase(p[0], p[1], busy));
      return;
    case 'I': {
      std::uint32_t offset = 0, contents = 0;
      const IapStatus s = iap_.blank_check(p[0], p[1], offset, contents);
      out += code(s);
      if (s == IapStatus::SectorNotBlank) {
        if (crp_ != Crp::None && crp_ != Crp::NoIsp) offset = contents = 0;  // nothing of the code shown
        out += std::to_string(offset) + "\r\n" + std::to_string(contents) + "\r\n";
      }
      return;
    }
    case 'G':
      // Only Thumb mode is accepted, and the address is given without the Thumb bit, so it must be
      // even.
      if (mode != 'T' || p[0] % 2 != 0) {
        out += code(mode == 'T' ? IapStatus::AddrError : IapStatus::ParamError);
        return;
      }
      out += code(IapStatus::CmdSuccess);
      go_ = p[0];
      return;
    case 'J':
      out += code(IapStatus::CmdSuccess) + std::to_string(kLpc1768PartId) + "\r\n";
      return;
    case 'K':
      // The minor number goes first: 0x0401 is sent as 1, then 4.
      out += code(IapStatus::CmdSuccess) + std::to_string(kBootCodeVersion & 0xFF) + "\r\n" +
             std::to_string(kBootCodeVersion >> 8) + "\r\n";
      return;
    case 'M': {
      std::uint32_t offset = 0;
      const IapStatus s = iap_.compare(p[0], p[1], p[2], memory_, offset);
      out += code(s);
      if (s == IapStatus::CompareError) out += std::to_string(offset) + "\r\n";
      return;
    }
    case 'N':
      out += code(IapStatus::CmdSuccess);
      for (const std::uint32_t w : kSerialNumber) out += std::to_string(w) + "\r\n";
      return;
    default:
      out += code(IapStatus::InvalidCommand);
  }
}

void IspSession::write_data(std::string_view text, std::string& out) {
  const auto in_block = static_cast<std::uint32_t>(block_.size());
  // A checksum line is expected after 20 lines or once the block holds all that is left. A write
  // of 1000 bytes takes 20 lines and a checksum, then lines of 45, 45 and 10 bytes and another
  // checksum.
  const bool checksum_due = block_lines_ == kLinesPerBlock || in_block >= data_left_;
  if (!checksum_due) {
    const std::uint32_t n = text.empty() ? 0 : un_uu(text[0]);
    // The second condition drops bytes beyond the announced count, so a block never runs past the
    // range checked by the W command.
    for (std::uint32_t i = 0; i < n && block_.size() < data_left_; ++i) {
      // Each four characters after the length hold three bytes: byte 4 is in the group that starts
      // at character 5.
      const std::size_t at = 1 + (i / 3) * 4;
      if (at + 3 >= text.size()) break;  // a short line
      const std::uint32_t k =
          un_uu(text[at]) << 18 | un_uu(text[at + 1]) << 12 | un_uu(text[at + 2]) << 6 | un_uu(text[at + 3]);
      const auto b = static_cast<std::uint8_t>(k >> (16 - 8 * (i % 3)));
      block_.push_back(b);
      block_sum_ += b;
    }
    ++block_lines_;
    return;
  }
  std::uint32_t sum = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sum);
  // The memory is written only if the whole line is a number equal to the sum, so a damaged block
  // never gets there. A write that fails is answered with RESEND too.
  if (ec == std::errc{} && end == text.data() + text.size() && sum == block_sum_ &&
      memory_.write(data_addr_, block_)) {
    out += "OK\r\n";
    data_addr_ += in_block;
    data_left_ -= std::min(data_left_, in_block);
    if (data_left_ == 0) state_ = State::Command;
  } else {
    out += "RESEND\r\n";  // the host sends the block's lines again
  }
  // Cleared in both cases; after RESEND data_addr_ has not moved, so the repeated lines fill the
  // same place.
  block_.clear();
  block_lines_ = 0;
  block_sum_ = 0;
}

void IspSession::send_read_block(std::string& out) {
  if (block_.empty()) {
    const std::uint32_t n = std::min(data_left_, kLinesPerBlock * kBytesPerLine);
    block_.resize(n);
    // A range that cannot be read is sent as zeros, which keeps the exchange going.
    if (!memory_.read(data_addr_, block_)) std::fill(block_.begin(), block_.end(), 0);
  }
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < block_.size(); at += kBytesPerLine) {
    const std::size_t n = std::min<std::size_t>(kBytesPerLine, block_.size() - at);
    out += uu(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      std::uint32_t k = 0;
      // A last group of one or two bytes is filled up with zeros; the length character tells the
      // host how many count. Ten bytes go out as '*' and four groups, 16 characters.
      for (std::size_t j = 0; j < 3; ++j) k = k << 8 | (i + j < n ? block_[at + i + j] : 0u);
      for (int s = 18; s >= 0; s -= 6) out += uu((k >> s) & 0x3F);
    }
    out += "\r\n";
    // The sum covers the data bytes alone, neither the padding nor the length.
    for (std::size_t i = 0; i < n; ++i) sum += block_[at + i];
  }
  out += std::to_string(sum) + "\r\n";
}

}  // namespace vboard
