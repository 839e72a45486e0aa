// What lies before the sensor, as an operator names it: a sample of the catalogue, a
// chromaticity, an sRGB colour or the four channel counts. Every front-end (the scenario, the
// terminal, the browser panel) turns its input into a Sample here, with the same checks and the
// same messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vboard/sensor.hpp"

namespace sim {

using Counts = vboard::ColourSensor::Counts;

struct Sample {
  std::string label;  // "white", "sRGB #12AB34", "xyY 0.31 0.316 1", "counts"
  Counts counts;
};

// The four forms of a sample as text, one a line, for help and usage texts.
inline constexpr const char* kSampleForms =
    R"(sample G R B C             nominal channel counts (0-65535) of what lies before the sensor
sample NAME                a sample of the catalogue (white, dark-skin, ... black-2)
sample xyY X Y LUM         the counts that measure as chromaticity X, Y at luminance LUM
                           (1.0: the white tile)
sample srgb #RRGGBB        the counts of an sRGB colour (#FFFFFF: D65 white at LUM 1.0);
                           this '#' starts no comment
)";

// A channel count: a whole number 0-65535 written in decimal.
[[nodiscard]] std::optional<std::uint16_t> parse_count(std::string_view text);
// "#RRGGBB" (either case) as 0xRRGGBB.
[[nodiscard]] std::optional<std::uint32_t> parse_srgb(std::string_view text);

// Each returns nullopt with `why` set when there is no such sample or the sensor cannot produce
// it (a channel count beyond 0-65535).
[[nodiscard]] std::optional<Sample> sample_named(std::string_view name, std::string& why);
[[nodiscard]] std::optional<Sample> sample_from_xyY(double x, double y, double lum, std::string& why);
[[nodiscard]] std::optional<Sample> sample_from_srgb(std::uint32_t rgb, std::string& why);
[[nodiscard]] Sample sample_from_counts(const Counts& counts);

// The words after "sample" in one of the four forms of kSampleForms; `why` a usage line or the
// reason the sensor cannot produce the colour.
[[nodiscard]] std::optional<Sample> parse_sample(std::span<const std::string> words, std::string& why);

}  // namespace sim
