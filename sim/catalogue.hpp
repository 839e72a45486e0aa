// Colours to put in front of the sensor: a catalogue of named samples with published CIE xyY
// values, and the conversions from a chromaticity or an sRGB colour to the four channel counts
// that make the instrument measure that chromaticity back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/sensor.hpp"

namespace sim {

struct CatalogueEntry {
  std::string name;
  double x = 0, y = 0;  // CIE 1931 chromaticity
  double Y = 0;         // luminance relative to the white tile (1.0)
};

// The catalogue, white tile first.
[[nodiscard]] const std::vector<CatalogueEntry>& catalogue();
[[nodiscard]] const CatalogueEntry* find_sample(std::string_view name);

// Channel counts for chromaticity (x, y) at relative luminance Y; nullopt with `why` set when
// the sensor cannot produce them (a count below 0 or above 65535).
[[nodiscard]] std::optional<vboard::ColourSensor::Counts> counts_from_xyY(double x, double y, double Y,
                                                                          std::string& why);
// The same for an sRGB colour 0xRRGGBB (D65, relative luminance of white 1.0).
[[nodiscard]] std::optional<vboard::ColourSensor::Counts> counts_from_srgb(std::uint32_t rgb,
                                                                           std::string& why);

// A colour that shows roughly what lies before the sensor: the chromaticity the instrument
// measures from the counts, at their luminance relative to the white tile, in sRGB: "#rrggbb".
[[nodiscard]] std::string swatch(const vboard::ColourSensor::Counts& counts);

}  // namespace sim
