// The boot ROM's serial boot loader (ISP) on UART0, as the LPC17xx user manual gives it: the
// host's '?' answered "Synchronized", the host's "Synchronized" and crystal frequency (kHz)
// acknowledged with "OK", then one command a line, each echoed while echo is on and answered
// with its return code (the IAP status codes), then its data:
//
//   U 23130          unlock the flash write, erase and go commands
//   B baud stop      baud rate and stop bits (the port's own; the line is a pseudo-terminal)
//   A 0|1            echo off or on
//   W addr count     write RAM: UU-encoded lines follow, after every 20 lines and the last a
//                    line with the sum of their bytes, answered "OK" or "RESEND"
//   R addr count     read memory: UU-encoded lines sent, with their sums, each acknowledged by
//                    the host's "OK" (or "RESEND")
//   P first last     prepare sectors;  C flash ram count  copy RAM to flash
//   E first last     erase sectors;    I first last       blank check (offset and contents)
//   G addr T         go (Thumb);       J  part ID;  K  boot code version (minor, major)
//   M addr1 addr2 n  compare (offset of the first difference);  N  serial number
//
// Code read protection restricts the commands as the manual's table says: CRP1 writes RAM only
// from 0x1000'0200 on, copies to sector 0 never, erases sector 0 only with all sectors, and
// refuses read memory and compare; CRP2 (and CRP3, whose ISP only the firmware can reinvoke)
// also refuses write RAM, copy and go, and erases only all sectors at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot_rom.hpp"
#include "iap.hpp"
#include "time.hpp"

namespace vboard {

class IspSession {
 public:
  IspSession(Iap& iap, ChipMemory& memory, Crp crp) : iap_(iap), memory_(memory), crp_(crp) {}

  // Bytes from the host, in order; returns what the boot loader sends back, and adds to `busy`
  // the time its flash commands kept it from reading the line.
  [[nodiscard]] std::string receive(std::string_view bytes, Time& busy);
  // The address a G command started code at, once.
  [[nodiscard]] std::optional<std::uint32_t> take_go();
  // The baud rate a B command set (0: the host's own, found by autobaud).
  [[nodiscard]] unsigned baud() const { return baud_; }

 private:
  enum class State { Autobaud, Synchronizing, Crystal, Command, WriteData, ReadAck };
  void line(std::string_view text, std::string& out, Time& busy);
  void command(std::string_view text, std::string& out, Time& busy);
  void write_data(std::string_view text, std::string& out);
  void send_read_block(std::string& out);
  [[nodiscard]] bool refused_by_crp(char cmd, std::uint32_t p0, std::uint32_t p1) const;

  Iap& iap_;
  ChipMemory& memory_;
  Crp crp_;
  State state_ = State::Autobaud;
  std::string line_;
  bool echo_ = true;
  bool unlocked_ = false;
  unsigned baud_ = 0;
  std::optional<std::uint32_t> go_;
  // A write to RAM or read of memory under way: where, how many bytes are left, the block of up
  // to 20 lines being sent and its sum.
  std::uint32_t data_addr_ = 0;
  std::uint32_t data_left_ = 0;
  std::vector<std::uint8_t> block_;
  unsigned block_lines_ = 0;
  std::uint32_t block_sum_ = 0;
};

}  // namespace vboard
