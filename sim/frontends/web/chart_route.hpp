// The panel's chromaticity chart and measurement log, over the machine's measurement log:
//   GET chart?zoom=0|1    {"svg", "check", "latest", "rows"}: the chart of colorimeter-records plot
//                         (zoom 1, the default: to the region of the records), the findings of
//                         colorimeter-records check, the latest measurement's outcome, the rows
//                         logged so far
//   GET measurements.csv  the log's kept rows, as colorimeter-sim --log writes them
#pragma once

#include <mutex>

#include "http.hpp"
#include "sim/machine.hpp"

namespace sim::web {

// Registers both routes; starts the machine's log. The handlers take `mutex`, the lock under
// which the machine runs.
void add_chart_routes(Router& http, std::mutex& mutex, Machine& machine);

}  // namespace sim::web
