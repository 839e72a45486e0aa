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
inline constexpr std::string_view kLogHeader =
    "time_s,G,R,B,C,X,Y,Z,x_raw,y_raw,x,y,c,white_C,L,a,b,action,record,verdict,nearest,dE00_nearest,sample,"
    "CCT_K,Duv";
// The columns of the first logs, which plot still reads.
inline constexpr std::string_view kFirstLogHeader = "time_s,G,R,B,C,x,y,action,record,verdict";

// One row of the measurement log. Every value is absent where it does not exist: no values for a
// failed measurement, no chromaticity for a sample too dark to have one, no c, CIELAB or nearest
// record without a white reference, no colour temperature for a colour far from white.
struct Mark {
  double time_s = 0;
  std::optional<std::uint32_t> green, red, blue, clear;
  std::optional<double> X, Y, Z;             // the firmware's tristimulus values (single precision)
  std::optional<double> x_raw, y_raw;        // X / S and Y / S before the rounding (single precision)
  std::optional<std::int32_t> x, y;          // hundredths, as the instrument rounds them
  std::optional<double> c;                   // C / white_C
  std::optional<std::uint32_t> white_clear;  // the white's clear count in force (record 0)
  std::optional<double> L, a, b;             // CIELAB against the stored white
  std::string action;                        // measure, store or identify
  std::optional<int> record;
  std::string verdict;
  std::optional<int> nearest;  // the record nearest in CIEDE2000
  std::optional<double> de_nearest;
  std::string sample;  // the catalogue's name of the sample before the sensor, when it is one
  std::optional<double> cct, duv;
  [[nodiscard]] bool measured() const { return x && y && clear; }
};

// The rows of a measurement log (either header); throws TableError with every bad line.
[[nodiscard]] std::vector<Mark> read_log(std::string_view text);
// One row of it, without the line end.
[[nodiscard]] std::string log_row(const Mark& m);

}  // namespace records
