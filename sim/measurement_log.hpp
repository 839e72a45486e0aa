// The measurement log: one row per served store, identify or measure press, with the
// measurement it used (virtual time, the averaged G, R, B, C, x, y), what the operator did with
// it and the screen's verdict. It is read off the instrument as a person would see it (the
// button held, the screen the firmware drew) plus the firmware's measurement globals, so it
// works alike for the host build and the LPC1768 image.
//
// Rows (records::kLogHeader, docs/simulator.md): time_s, the averages, X, Y, Z, x and y before
// and after the rounding, c and the white in force, CIELAB, action (measure | store | identify),
// record (stored into, or found; empty for none), verdict (measured, stored, Find OK, Find NO OK,
// NO White, NO Sensor data, Sample too dark, White too dark, Error I2C Bus), the nearest record
// in CIEDE2000, the sample's name, the colour temperature. A value that does not exist is an
// empty cell; time_s is the board's virtual time, which a power cycle does not restart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sim/records/log_file.hpp"
#include "vboard/scheduler.hpp"

namespace sim {

class Machine;

class MeasurementLog {
 public:
  // Rows kept in memory for the panel's chart and download; the file keeps every row.
  static constexpr std::size_t kKept = 1000;

  MeasurementLog() = default;
  ~MeasurementLog();
  MeasurementLog(const MeasurementLog&) = delete;
  MeasurementLog& operator=(const MeasurementLog&) = delete;

  // Appends every row from now on to `path` (created with its header when missing or empty),
  // flushed per row; false with `why` when it cannot be opened or holds something else.
  bool open(const std::string& path, std::string& why);
  // Whether every row so far reached the file.
  [[nodiscard]] bool file_ok() const { return file_ok_; }
  // How the board problem that a row could not be written begins; the reason follows. Reported
  // once, when it happens, so that the front-ends stop or show it at once.
  static constexpr std::string_view kNotWritten = "measurement log not written";

  // Looks at the instrument; the machine calls it every millisecond of virtual time.
  void observe(Machine& m);
  // A power cycle ends the press being followed: the start-up screens are no outcome of it.
  void power_cycled() { pending_.reset(); }

  [[nodiscard]] const std::deque<records::Mark>& rows() const { return rows_; }
  [[nodiscard]] std::uint64_t written() const { return written_; }
  // The kept rows with the header, as the file holds them.
  [[nodiscard]] std::string csv() const;

 private:
  void emit(records::Mark row);

  std::FILE* file_ = nullptr;
  bool to_stdout_ = false;  // "-": standard output, not closed here
  bool file_ok_ = true;
  std::string file_error_;  // why the write failed
  bool reported_ = false;
  std::deque<records::Mark> rows_;
  std::uint64_t written_ = 0;

  std::uint8_t held_ = 0;          // buttons held at the last look, bit n for button n
  std::optional<int> pending_;     // the last button pressed, until its outcome is logged
  std::uint64_t pressed_gen_ = 0;  // the panel's picture when it was pressed
  std::uint64_t last_gen_ = 0;     // the picture at the last look
  std::uint64_t looked_gen_ = 0;   // the last picture read as a screen
  std::string sample_at_press_;    // the sample before the sensor at the last measuring press
};

}  // namespace sim
