// colorimeter-records check and plot: what the identification makes of a set of records, as
// findings or as a chart.
#pragma once

#include <string>

namespace records {

struct CheckPlotOptions {
  std::string input;   // an EEPROM image (exactly 8192 bytes) or a CSV/JSON table
  std::string format;  // check: text (default) or json
  std::string svg;     // plot: the SVG file to write (- for standard output)
  std::string log;     // plot: colorimeter-sim's measurement log, for the trail and the latest
  bool zoom = false;   // plot: to the region of the records
};

// Exit status 0 clean, 1 with findings, 2 on an unreadable or bad input.
[[nodiscard]] int run_check(const CheckPlotOptions& opt);
// Exit status 0 written, 2 on an unreadable or bad input or a failed write.
[[nodiscard]] int run_plot(const CheckPlotOptions& opt);

}  // namespace records
