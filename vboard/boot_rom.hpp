// What the LPC17xx boot ROM decides at reset, before any user code runs: the code read
// protection level from the word at 0x2FC of flash, and whether it enters ISP (the serial boot
// loader) instead of starting the firmware, because P2.10 is held low or flash holds no valid
// user code.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

inline constexpr std::uint32_t kCrpAddress = 0x2FC;

enum class Crp { None, Crp1, Crp2, Crp3, NoIsp };

[[nodiscard]] constexpr Crp crp_level(std::uint32_t word) {
  switch (word) {
    case 0x1234'5678:
      return Crp::Crp1;
    case 0x8765'4321:
      return Crp::Crp2;
    case 0x4321'8765:
      return Crp::Crp3;
    case 0x4E69'7370:
      return Crp::NoIsp;
    default:
      return Crp::None;
  }
}

// What the level means for a debugger and ISP.
[[nodiscard]] inline std::string describe(Crp c) {
  switch (c) {
    case Crp::Crp1:
      return "CRP1 (debug port locked, ISP may write only above sector 0)";
    case Crp::Crp2:
      return "CRP2 (debug port locked, ISP may only erase the whole flash)";
    case Crp::Crp3:
      return "CRP3 (debug port locked, ISP entry pin ignored: no later flashing by ISP)";
    case Crp::NoIsp:
      return "NO_ISP (ISP entry pin ignored)";
    case Crp::None:
      break;
  }
  return "none";
}

// P2.10 low at reset enters ISP, unless the protection level has the boot ROM ignore the pin.
[[nodiscard]] constexpr bool enters_isp(bool p2_10_level, Crp c) {
  return !p2_10_level && c != Crp::Crp3 && c != Crp::NoIsp;
}

// The boot ROM's choice at reset: the CRP word and P2.10 first (ISP on request), then the vector
// checksum: without valid user code it stays in the boot loader, waiting for a debugger on JTAG
// or a host on UART0.
enum class Boot { UserCode, IspPin, NoUserCode };
[[nodiscard]] constexpr Boot boot_decision(bool valid_user_code, bool p2_10_level, Crp c) {
  if (valid_user_code && enters_isp(p2_10_level, c)) return Boot::IspPin;
  return valid_user_code ? Boot::UserCode : Boot::NoUserCode;
}

inline constexpr const char* kNoUserCode =
    "boot ROM: no valid user code in flash (vector checksum): the boot loader waits for a debugger "
    "or ISP";

inline constexpr const char* kIspEntered =
    "boot ROM: P2.10 (button 5) held low at reset: ISP entered, the firmware does not run";

}  // namespace vboard
