// Colour in the user's terms, for the host tools: CIELAB relative to the instrument's stored
// white, the CIEDE2000 difference, correlated colour temperature and Duv, and the fixed points of
// a chromaticity chart (the spectral locus, the Planckian locus, the sRGB gamut, white points).
//
// The reference white. The instrument keeps of its white only record 0: x and y in hundredths
// and its averaged clear count C_white. CIELAB's white is therefore that chromaticity at a
// luminance of 1: Xn = x_w / y_w, Yn = 1, Zn = (1 - x_w - y_w) / y_w. A sample's luminance
// relative to it is its brightness as the instrument judges brightness, c = C / C_white (the
// relative brightness a colour record stores), so a sample at (x, y, c) has X = x / y * c,
// Y = c, Z = (1 - x - y) / y * c. The white tile itself is L* 100, a* = b* = 0.
#pragma once

#include <optional>
#include <vector>

namespace colour {

struct Xyz {
  double X = 0, Y = 0, Z = 0;
};
struct Lab {
  double L = 0, a = 0, b = 0;
};
struct Xy {
  double x = 0, y = 0;
};

// Tristimulus values of chromaticity x, y at luminance Y; nullopt for y <= 0 or non-finite input.
[[nodiscard]] std::optional<Xyz> from_xyY(double x, double y, double Y);
// CIE 1976 L*a*b* of `sample` relative to the white `white`.
[[nodiscard]] Lab lab(const Xyz& sample, const Xyz& white);

// The reference white of a stored white record (x, y as stored) and a sample's CIELAB against it:
// x, y its chromaticity, c its clear count relative to the white's. nullopt when either
// chromaticity has no luminance (y <= 0).
[[nodiscard]] std::optional<Xyz> stored_white(double white_x, double white_y);
[[nodiscard]] std::optional<Lab> lab_of(double x, double y, double c, const Xyz& white);

// The CIEDE2000 colour difference (kL = kC = kH = 1).
[[nodiscard]] double de2000(const Lab& one, const Lab& two);

// CIE 1960 u, v of chromaticity x, y.
[[nodiscard]] Xy uv_of(Xy xy);

// Correlated colour temperature (kelvin) and Duv, the signed distance in CIE 1960 u, v from the
// Planckian locus (positive above it, towards green). Defined for whites only: nullopt outside
// 1000 K to 25000 K or more than 0.05 from the locus.
struct Cct {
  double kelvin = 0, duv = 0;
};
[[nodiscard]] std::optional<Cct> cct(Xy xy);

// The chromaticity of a Planckian radiator at `kelvin`, from the CIE 1931 colour-matching functions
// (second radiation constant 1.4388e-2 m K).
[[nodiscard]] Xy planckian(double kelvin);

// The spectral locus: the CIE 1931 2 degree chromaticity of each tabulated wavelength, 380 to
// 780 nm in 5 nm steps.
struct LocusPoint {
  int nm = 0;
  double x = 0, y = 0;
};
[[nodiscard]] const std::vector<LocusPoint>& spectral_locus();

// White points and the sRGB primaries (IEC 61966-2-1), CIE 1931 x, y.
inline constexpr Xy kD65{0.31272, 0.32903};
inline constexpr Xy kIlluminantC{0.31006, 0.31616};
inline constexpr Xy kSrgbRed{0.64, 0.33}, kSrgbGreen{0.30, 0.60}, kSrgbBlue{0.15, 0.06};

}  // namespace colour
