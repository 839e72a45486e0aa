// The chromaticity chart: a CIE 1931 x, y diagram with the spectral locus, the Planckian locus
// and the sRGB gamut, the white points (D65, illuminant C, the instrument's white tile, the stored
// white), each record's window as the box of true x, y it accepts (overlapping ones outlined in a
// warning colour, never-found ones dotted), a legend, and the latest measurements with the outcome
// of the last one. One drawing for `colorimeter-records plot --svg` and the browser panel.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "sim/records/log_file.hpp"

namespace records {

// What became of a measurement: the record found (by the instrument when it identified, else by
// the acceptance model), or the nearest window and the offsets from its stored x, y; and beside
// either the record nearest in CIEDE2000.
struct Outcome {
  std::optional<int> found;
  bool identified = false;        // the instrument's own identification, not the model's
  std::optional<int> nearest;     // when nothing was found
  std::int32_t dx = 0, dy = 0;    // hundredths, measurement minus the nearest record's stored values
  bool clear_outside = false;     // the nearest window's clear counts do not hold the measured one
  std::optional<int> nearest_de;  // the record nearest in CIEDE2000, with a white
  double de = 0;
  [[nodiscard]] std::string text(const Findings& f, const Mark& m) const;
};
[[nodiscard]] Outcome outcome(const Findings& f, const Mark& m);

struct ChartOptions {
  bool zoom = false;       // to the region of the stored records and measurements
  std::size_t trail = 20;  // measurements drawn
};

// The chart as a standalone SVG document. Windows carry data-record, data-overlap and
// data-never-found, labels data-records (records stored at one x, y share a label), the latest
// measurement is the circle of class "latest" (data-found: the record or "none").
[[nodiscard]] std::string chart_svg(const Findings& f, const std::vector<Mark>& log, const ChartOptions& o);

// For the panel: {"svg", "check" (check_json), "latest": {x, y, clear, action, found, nearest, dx,
// dy, nearest_dE00, dE00, L, a, b, cct, duv, text} or null}.
[[nodiscard]] nlohmann::json chart_json(const Findings& f, const std::vector<Mark>& log,
                                        const ChartOptions& o);

// The sRGB colour "#rrggbb" of chromaticity x, y at luminance Y relative to the white (D65
// primaries, no adaptation), as the panel's swatches show a sample.
[[nodiscard]] std::string srgb_of_xyY(double x, double y, double Y);

}  // namespace records
