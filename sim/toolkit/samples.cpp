/*
 * Turns the words of a sample description into a Sample: a label and the four counts the sensor is
 * to give. parse_sample picks the form from the number of words and the first of them, parses the
 * numbers and hands them to the matching sample_ function. Colours go through a counts_from_
 * conversion, which may refuse them, while raw counts are taken as they are. A failure gives
 * nullopt and puts a message for the user in `why`.
 */
#include "samples.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "messages.hpp"
#include "sim/catalogue.hpp"

namespace sim {

namespace {

// The whole word must be a number: "1.5x" leaves end at the 'x' and is refused. The empty string
// needs its own test, as end then already points at the terminator. isfinite turns away "inf",
// "nan" and values too large for a double.
std::optional<double> parse_number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string srgb_text(std::uint32_t rgb) {
  // Exactly '#', six digits and the terminator; the mask below keeps the value to six digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFFu));
  return text;
}

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

std::optional<std::uint16_t> parse_count(std::string_view text) {
  // strtol needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // A number too long for strtol comes back as the largest or smallest long, so the range test
  // refuses it too.
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint32_t> parse_srgb(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint32_t rgb = 0;
  for (const char c : text.substr(1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    // Each digit pushes the earlier ones up four bits: "#1A2B3C" goes 0x1, 0x1A, 0x1A2 and ends as
    // 0x1A2B3C.
    rgb = rgb << 4 | static_cast<std::uint32_t>(digit);
  }
  return rgb;
}

std::optional<Sample> sample_named(std::string_view name, std::string& why) {
  const CatalogueEntry* e = find_sample(name);
  if (e == nullptr) {
    std::string names;
    for (const auto& c : catalogue()) names += " " + c.name;
    why = "unknown sample " + quote(name) + "; the catalogue has:" + names;
    return std::nullopt;
  }
  std::string reason;
  const auto counts = counts_from_xyY(e->x, e->y, e->Y, reason);
  if (!counts) {
    why = "the sensor cannot produce sample '" + e->name + "': " + reason;
    return std::nullopt;
  }
  return Sample{e->name, *counts};
}

std::optional<Sample> sample_from_xyY(double x, double y, double lum, std::string& why) {
  std::string reason;
  const auto counts = counts_from_xyY(x, y, lum, reason);
  if (!counts) {
    why = "the sensor cannot produce this colour: " + reason;
    return std::nullopt;
  }
  // %g keeps six significant digits, so the label may be rounded; the counts come from the
  // unrounded values.
  return Sample{"xyY " + number_text(x) + " " + number_text(y) + " " + number_text(lum), *counts};
}

std::optional<Sample> sample_from_srgb(std::uint32_t rgb, std::string& why) {
  std::string reason;
  const auto counts = counts_from_srgb(rgb, reason);
  if (!counts) {
    why = "the sensor cannot produce this colour: " + reason;
    return std::nullopt;
  }
  return Sample{"sRGB " + srgb_text(rgb), *counts};
}

Sample sample_from_counts(const Counts& counts) {
  return Sample{"counts", counts};
}

std::optional<Sample> parse_sample(std::span<const std::string> w, std::string& why) {
  // Must come before the raw counts, which also take four words; otherwise "xyY" would be refused
  // as a bad count.
  if (w.size() == 4 && w[0] == "xyY") {
    const auto x = parse_number(w[1]), y = parse_number(w[2]), lum = parse_number(w[3]);
    if (!x || !y || !lum) {
      why = "usage: sample xyY X Y LUM (numbers; LUM 1.0 is the white tile)";
      return std::nullopt;
    }
    return sample_from_xyY(*x, *y, *lum, why);
  }
  if (w.size() == 4) {
    std::array<std::uint16_t, 4> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto n = parse_count(w[i]);
      if (!n) {
        why = "count " + quote(w[i]) + " is not 0-65535";
        return std::nullopt;
      }
      v[i] = *n;
    }
    // The words are in the order G R B C, as in the usage text below.
    return sample_from_counts(Counts{v[0], v[1], v[2], v[3]});
  }
  if (w.size() == 2 && w[0] == "srgb") {
    const auto rgb = parse_srgb(w[1]);
    if (!rgb) {
      why = "usage: sample srgb #RRGGBB (six hex digits)";
      return std::nullopt;
    }
    return sample_from_srgb(*rgb, why);
  }
  // A lone word is always looked up as a catalogue name, even if it is a number.
  if (w.size() == 1) return sample_named(w[0], why);
  why = "usage: sample G R B C | sample NAME | sample xyY X Y LUM | sample srgb #RRGGBB";
  return std::nullopt;
}

}  // namespace sim
