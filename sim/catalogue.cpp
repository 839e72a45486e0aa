#include "catalogue.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "app/colour_matrix.hpp"

namespace sim {

// The text of sim/catalogue.txt, embedded by the build.
extern const char kCatalogueText[];

namespace {

using Counts = vboard::ColourSensor::Counts;

// The white scale: the white tile's averaged counts. Relative luminance 1.0 is the tile's
// tristimulus Y, and the clear channel follows the luminance with the tile's clear count.
constexpr double kTileRed = 1030, kTileGreen = 1224, kTileBlue = 870, kTileClear = 3150;
constexpr double kWhiteY = (kToY.red * kTileRed + kToY.green * kTileGreen) + kToY.blue * kTileBlue;

constexpr double kMaxCount = 65535;

// The matrix's inverse by cofactors: counts (red, green, blue) from X, Y, Z.
struct Inverse {
  std::array<std::array<double, 3>, 3> m;
};
constexpr Inverse invert() {
  const std::array<std::array<double, 3>, 3> a = {{{kToX.red, kToX.green, kToX.blue},
                                                   {kToY.red, kToY.green, kToY.blue},
                                                   {kToZ.red, kToZ.green, kToZ.blue}}};
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  Inverse inv{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of a[j][i], transposed into place.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv.m[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  return inv;
}
constexpr Inverse kInverse = invert();

// x, y as the instrument computes them from averaged counts: double products narrowed to
// float, then float sums and quotients.
struct Chromaticity {
  float x, y;
};
float tristimulus(const MatrixRow& row, double red, double green, double blue) {
  return static_cast<float>((row.red * red + row.green * green) + row.blue * blue);
}
Chromaticity measured(double red, double green, double blue) {
  const float X = tristimulus(kToX, red, green, blue), Y = tristimulus(kToY, red, green, blue),
              Z = tristimulus(kToZ, red, green, blue);
  const float S = (X + Y) + Z;
  return {X / S, Y / S};
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::vector<CatalogueEntry> parse(const char* text) {
  std::vector<CatalogueEntry> out;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    CatalogueEntry e;
    if (!(words >> e.name)) continue;
    std::string rest;
    if (!(words >> e.x >> e.y >> e.Y) || (words >> rest))
      throw std::logic_error("sample catalogue line " + std::to_string(n) + ": expected NAME x y Y");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = parse(kCatalogueText);
  return entries;
}

const CatalogueEntry* find_sample(std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& e : catalogue())
    if (lower(e.name) == wanted) return &e;
  return nullptr;
}

std::optional<Counts> counts_from_xyY(double x, double y, double Y, std::string& why) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(Y)) {
    why = "x, y and Y must be finite numbers";
    return std::nullopt;
  }
  if (y == 0) {
    why = "y must not be 0";
    return std::nullopt;
  }
  const std::string what = "x " + number(x) + " y " + number(y) + " Y " + number(Y);
  const double clear = std::round(kTileClear * Y);
  if (!(clear >= 0 && clear <= kMaxCount)) {
    why = what + " needs a clear count of " + number(clear) + "; the sensor gives 0-65535";
    return std::nullopt;
  }
  const double Yt = Y * kWhiteY;
  const std::array<double, 3> xyz = {x / y * Yt, Yt, (1 - x - y) / y * Yt};
  std::array<double, 3> rgb{};  // red, green, blue
  for (int i = 0; i < 3; ++i)
    rgb[i] = kInverse.m[i][0] * xyz[0] + kInverse.m[i][1] * xyz[1] + kInverse.m[i][2] * xyz[2];

  constexpr std::array<const char*, 3> kChannel = {"red", "green", "blue"};
  for (int i = 0; i < 3; ++i)
    if (!(std::round(rgb[i]) >= 0 && std::round(rgb[i]) <= kMaxCount)) {
      why = what + " needs a " + kChannel[i] + " count of " + number(std::round(rgb[i])) +
            "; the sensor gives 0-65535";
      return std::nullopt;
    }
  if (Y == 0) return Counts{};  // black: no light on any channel

  // Of the whole counts around the exact solution, the ones whose chromaticity, as the
  // instrument computes it, lies closest to the one asked for.
  std::array<double, 3> best = {std::round(rgb[0]), std::round(rgb[1]), std::round(rgb[2])};
  double best_error = std::numeric_limits<double>::infinity();
  for (int dr = -1; dr <= 2; ++dr)
    for (int dg = -1; dg <= 2; ++dg)
      for (int db = -1; db <= 2; ++db) {
        const std::array<double, 3> c = {std::floor(rgb[0]) + dr, std::floor(rgb[1]) + dg,
                                         std::floor(rgb[2]) + db};
        if (std::any_of(c.begin(), c.end(), [](double v) { return v < 0 || v > kMaxCount; })) continue;
        const Chromaticity m = measured(c[0], c[1], c[2]);
        const double error = std::max(std::abs(m.x - x), std::abs(m.y - y));
        if (error < best_error) {
          best_error = error;
          best = c;
        }
      }
  return Counts{static_cast<std::uint16_t>(best[1]), static_cast<std::uint16_t>(best[0]),
                static_cast<std::uint16_t>(best[2]), static_cast<std::uint16_t>(clear)};
}

std::optional<Counts> counts_from_srgb(std::uint32_t rgb, std::string& why) {
  if (rgb > 0xFFFFFF) {
    why = "an sRGB colour has three bytes, #000000-#FFFFFF";
    return std::nullopt;
  }
  // IEC 61966-2-1: the encoded values to linear light, then to XYZ with D65 white at Y = 1.
  auto linear = [](std::uint32_t v8) {
    const double v = v8 / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double r = linear(rgb >> 16 & 0xFF), g = linear(rgb >> 8 & 0xFF), b = linear(rgb & 0xFF);
  const double X = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  const double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double Z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  const double S = X + Y + Z;
  if (S == 0) return Counts{};
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%06X", static_cast<unsigned>(rgb));
  auto counts = counts_from_xyY(X / S, Y / S, Y, why);
  if (!counts) why = std::string("sRGB ") + hex + " (" + why + ")";
  return counts;
}

namespace {

// sRGB of a linear value, 0..255.
int srgb_byte(double v) {
  v = std::clamp(v, 0.0, 1.0);
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255));
}

struct Xyz {
  double X, Y, Z;
};

// The instrument's colour matrix on the counts.
Xyz tristimulus(const Counts& c) {
  const double r = c.red, g = c.green, b = c.blue;
  const auto row = [&](const MatrixRow& m) { return m.red * r + m.green * g + m.blue * b; };
  return {row(kToX), row(kToY), row(kToZ)};
}

}  // namespace

std::string swatch(const Counts& counts) {
  // The chromaticity the instrument would measure, at the luminance relative to the white tile's
  // (the catalogue's first sample), shown as sRGB (D65) without adaptation: the warm white tile
  // shows a little warm.
  static const double white_Y = [] {
    std::string why;
    const auto& w = catalogue().front();
    return tristimulus(counts_from_xyY(w.x, w.y, w.Y, why).value_or(Counts{1224, 1030, 870, 3150})).Y;
  }();
  const Xyz t = tristimulus(counts);
  const double sum = t.X + t.Y + t.Z;
  if (!(sum > 0) || !(t.Y > 0)) return "#000000";
  const double Y = t.Y / white_Y, X = t.X / t.Y * Y, Z = t.Z / t.Y * Y;
  const int r = srgb_byte(3.2406 * X - 1.5372 * Y - 0.4986 * Z);
  const int g = srgb_byte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z);
  const int b = srgb_byte(0.0557 * X - 0.2040 * Y + 1.0570 * Z);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
  return text;
}

}  // namespace sim
