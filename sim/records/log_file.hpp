// The measurement log's file: colorimeter-sim writes it (--log), the records tool's plot and the
// panel's chart read it. One row per served store, identify or measure press.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace records {

// The columns of colorimeter-sim's measurement log (--log), one row per event.
inline constexpr std::string_view kLogHeader = "time_s,G,R,B,C,x,y,action,record,verdict";

// One row of the measurement log: x, y in hundredths; values absent for a failed measurement.
struct Mark {
  double time_s = 0;
  std::optional<std::uint32_t> green, red, blue, clear;
  std::optional<std::int32_t> x, y;
  std::string action;  // measure, store or identify
  std::optional<int> record;
  std::string verdict;
  [[nodiscard]] bool measured() const { return x && y && clear; }
};

// The rows of a measurement log; throws TableError with every bad line.
[[nodiscard]] std::vector<Mark> read_log(std::string_view text);
// One row of it, without the line end.
[[nodiscard]] std::string log_row(const Mark& m);

}  // namespace records
