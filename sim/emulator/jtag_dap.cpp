/*
 * Models a JTAG port one clock at a time, turning serial bits into register and memory accesses on
 * a simulated CPU. Each rising edge first shifts a bit if the TAP is in a shift state, then moves
 * the state machine, then runs the entered state's action. Capture states load the shift register,
 * and update states act on what was shifted in. A DP or AP access stores its result for the next
 * capture to return, so results trail requests by one scan.
 */
#include "jtag_dap.hpp"

#include <array>
#include <cstring>

#include "cortex_m3.hpp"

namespace sim::emulator {

namespace {

constexpr std::uint32_t kIrAbort = 0x8, kIrDpacc = 0xA, kIrApacc = 0xB, kIrIdcode = 0xE;
constexpr std::uint64_t kAckOk = 0b010;
// CTRL/STAT: the power-up requests and their acknowledges, the sticky error.
constexpr std::uint32_t kCsysPwrUpReq = 1u << 30, kCdbgPwrUpReq = 1u << 28, kCdbgRstReq = 1u << 26;
constexpr std::uint32_t kStickyErr = 1u << 5, kStickyCmp = 1u << 4, kStickyOrun = 1u << 1;
constexpr std::uint32_t kCswSize = 0x7, kCswAddrInc = 0x30, kCswDeviceEn = 1u << 6;

}  // namespace

void JtagDap::reset_tap() {
  state_ = State::Reset;
  ir_ = kIrIdcode;
}

unsigned JtagDap::dr_length() const {
  switch (ir_) {
    case kIrIdcode:
      return 32;
    case kIrAbort:
    case kIrDpacc:
    case kIrApacc:
      return 35;
    default:
      return 1;  // BYPASS and the rest
  }
}

void JtagDap::capture_dr() {
  switch (ir_) {
    case kIrIdcode:
      shift_ = kIdcode;
      break;
    case kIrDpacc:
    case kIrApacc:
      // Loads the previous access's result above the 3 ACK bits, which leave first since shifting
      // is LSB first. The ACK is OK even after a bus error, which shows only in CTRL/STAT.
      shift_ = std::uint64_t{read_result_} << 3 | kAckOk;
      break;
    default:
      shift_ = 0;
  }
}

void JtagDap::update_dr() {
  const bool read = (shift_ & 1) != 0;
  // Bits 1 and 2 carry A[3:2], so the shift by 2 restores a byte offset: 0b01 becomes 0x4,
  // CTRL/STAT.
  const auto a = static_cast<unsigned>(shift_ >> 1 & 3) << 2;
  const auto value = static_cast<std::uint32_t>(shift_ >> 3);
  switch (ir_) {
    case kIrAbort:
      if ((value & 1) != 0) ctrl_stat_ &= ~(kStickyErr | kStickyCmp | kStickyOrun);  // DAPABORT
      break;
    case kIrDpacc:
      read_result_ = dp_access(a, read, value);
      break;
    case kIrApacc:
      // SELECT bits 7:4 give the bank and the scan gives the low offset: SELECT 0xF0 with A 0xC
      // reaches 0xFC, the IDR.
      read_result_ = ap_access((select_ & 0xF0) | a, read, value);
      break;
    default:
      break;
  }
}

std::uint32_t JtagDap::dp_access(unsigned a, bool read, std::uint32_t value) {
  switch (a) {
    case 0x4:  // CTRL/STAT: each power-up request acknowledged at once (the ACK bit above it)
      if (!read) {
        // Sticky bits are cleared by writing ones and survive zeros. With 0x20 set, writing
        // 0x50000020 clears it and stores 0x50000000, which reads back as 0xF0000000 with the
        // acknowledges added.
        const std::uint32_t sticky = ctrl_stat_ & (kStickyErr | kStickyCmp | kStickyOrun) & ~value;
        ctrl_stat_ = (value & (kCsysPwrUpReq | kCdbgPwrUpReq | kCdbgRstReq | 0x0F00'0F0Cu)) | sticky;
      }
      return ctrl_stat_ | (ctrl_stat_ & (kCsysPwrUpReq | kCdbgPwrUpReq | kCdbgRstReq)) << 1;
    case 0x8:  // SELECT
      if (!read) select_ = value;
      return read ? select_ : 0;
    case 0xC:  // RDBUFF: the last AP read's result, with no new access
      return read_result_;
    default:
      return 0;
  }
}

std::uint32_t JtagDap::memory(std::uint32_t addr, bool read, std::uint32_t value, unsigned size) {
  std::array<std::uint8_t, 4> bytes{};
  // Narrow data stays in the byte lane its address selects, for reads and writes alike. A halfword
  // at 0x20000002 gives lane 2, so it travels in bits 31:16, and a read leaves the other bytes
  // zero.
  const std::uint32_t lane = addr & 3 & ~(size - 1);
  const std::span<std::uint8_t> part(bytes.data() + lane, size);
  bool ok = false;
  if (read) {
    ok = cpu_.debug_read(addr & ~(size - 1), part);
  } else {
    std::memcpy(bytes.data(), &value, 4);
    ok = cpu_.debug_write(addr & ~(size - 1), part);
  }
  if (!ok) {
    ctrl_stat_ |= kStickyErr;  // a bus error: the probe sees it in CTRL/STAT
    return 0;
  }
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

std::uint32_t JtagDap::ap_access(unsigned a, bool read, std::uint32_t value) {
  if ((select_ >> 24) != 0) return 0;  // only the AHB-AP, at APSEL 0
  switch (a) {
    case 0x00:  // CSW
      if (!read) csw_ = (value & ~0x0000'0080u) | kCswDeviceEn;
      return csw_;
    case 0x04:  // TAR
      if (!read) tar_ = value;
      return tar_;
    case 0x0C: {  // DRW
      const unsigned size = 1u << (csw_ & kCswSize & 3);
      const std::uint32_t v = memory(tar_, read, value, size > 4 ? 4 : size);
      // Either increment bit advances TAR by the access size, after the access has used the old
      // address.
      if ((csw_ & kCswAddrInc) != 0) tar_ += size;
      return v;
    }
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1C:  // BD0-BD3: the words of the 16-byte block TAR points into
      // TAR itself stays put: with TAR at 0x20000014, offset 0x18 reaches 0x20000018.
      return memory((tar_ & ~0xFu) | (a & 0xC), read, value, 4);
    case 0xF4:  // CFG: little-endian
      return 0;
    case 0xF8:  // BASE: the ROM table, present
      return kRomTable | 3;
    case 0xFC:
      return kAhbApIdr;
    default:
      return 0;
  }
}

void JtagDap::clock(bool tms, bool tdi) {
  if (shifting()) {
    const unsigned length = state_ == State::ShiftIr ? 4 : dr_length();
    // Shifts before the state changes, so the edge that leaves a shift state with TMS high still
    // takes in the last bit. TDI enters at the register's top bit, and after `length` clocks the
    // first bit sent has reached bit 0.
    shift_ = (shift_ >> 1) | (std::uint64_t{tdi} << (length - 1));
  }
  using S = State;
  switch (state_) {
    case S::Reset:
      state_ = tms ? S::Reset : S::Idle;
      break;
    case S::Idle:
      state_ = tms ? S::SelectDr : S::Idle;
      break;
    case S::SelectDr:
      state_ = tms ? S::SelectIr : S::CaptureDr;
      break;
    case S::CaptureDr:
    case S::ShiftDr:
      state_ = tms ? S::Exit1Dr : S::ShiftDr;
      break;
    case S::Exit1Dr:
      state_ = tms ? S::UpdateDr : S::PauseDr;
      break;
    case S::PauseDr:
      state_ = tms ? S::Exit2Dr : S::PauseDr;
      break;
    case S::Exit2Dr:
      // Going back to shifting skips the capture state, so a paused scan resumes with its bits
      // intact.
      state_ = tms ? S::UpdateDr : S::ShiftDr;
      break;
    case S::UpdateDr:
    case S::UpdateIr:
      state_ = tms ? S::SelectDr : S::Idle;
      break;
    case S::SelectIr:
      state_ = tms ? S::Reset : S::CaptureIr;
      break;
    case S::CaptureIr:
    case S::ShiftIr:
      state_ = tms ? S::Exit1Ir : S::ShiftIr;
      break;
    case S::Exit1Ir:
      state_ = tms ? S::UpdateIr : S::PauseIr;
      break;
    case S::PauseIr:
      state_ = tms ? S::Exit2Ir : S::PauseIr;
      break;
    case S::Exit2Ir:
      state_ = tms ? S::UpdateIr : S::ShiftIr;
      break;
  }
  // The actions of the state entered.
  switch (state_) {
    // Five clocks with TMS high lead here from any state, which lets a probe synchronise without
    // knowing where the TAP is.
    case S::Reset:
      ir_ = kIrIdcode;
      break;
    case S::CaptureDr:
      capture_dr();
      break;
    case S::CaptureIr:
      shift_ = 0b0001;
      break;
    case S::UpdateDr:
      update_dr();
      break;
    case S::UpdateIr:
      ir_ = static_cast<std::uint32_t>(shift_ & 0xF);
      break;
    default:
      break;
  }
}

}  // namespace sim::emulator
