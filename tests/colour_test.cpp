// The colour science behind the host tools, against published reference values: CIEDE2000
// against the test pairs published with the formula's implementation notes, correlated colour
// temperature against the CIE illuminants' known temperatures, CIELAB relative to the stored
// white, and the spectral locus against the CIE table's own chromaticities.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/records/colour.hpp"

namespace colour {
namespace {

// G. Sharma, W. Wu, E. N. Dalal, "The CIEDE2000 Color-Difference Formula: Implementation Notes,
// Supplementary Test Data, and Mathematical Observations", Color Res. Appl. 30 (2005), Table 1.
struct Pair {
  Lab one{}, two{};
  double de = 0;
};
constexpr Pair kSharma[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(Ciede2000, PublishedPairsBothWays) {
  int pair = 1;
  for (const Pair& p : kSharma) {
    EXPECT_NEAR(de2000(p.one, p.two), p.de, 5e-5) << "pair " << pair;
    EXPECT_NEAR(de2000(p.two, p.one), p.de, 5e-5) << "pair " << pair << " reversed";
    ++pair;
  }
  EXPECT_EQ(de2000({50, 2.5, 0}, {50, 2.5, 0}), 0.0);
}

// The CIE illuminants (CIE 15:2004 chromaticities) and their well-known correlated colour
// temperatures; A is a Planckian radiator, so it lies on the locus.
TEST(CorrelatedColourTemperature, CieIlluminants) {
  struct Case {
    const char* name = nullptr;
    Xy xy{};
    double kelvin = 0;
  };
  const Case cases[] = {
      {"A", {0.44757, 0.40745}, 2856},
      {"D50", {0.34567, 0.35851}, 5003},
      {"D65", kD65, 6504},
      {"C", kIlluminantC, 6774},
  };
  for (const Case& c : cases) {
    const auto t = cct(c.xy);
    ASSERT_TRUE(t) << c.name;
    EXPECT_NEAR(t->kelvin, c.kelvin, 3) << c.name;
  }
  EXPECT_NEAR(cct(cases[0].xy)->duv, 0, 2e-4);
  // Daylight lies above the Planckian locus, towards green.
  EXPECT_GT(cct(kD65)->duv, 0.002);
  EXPECT_LT(cct(kD65)->duv, 0.005);
}

TEST(CorrelatedColourTemperature, PlanckianRoundTripAndLimits) {
  for (double k : {1500.0, 2700.0, 4830.0, 10000.0, 20000.0}) {
    const auto t = cct(planckian(k));
    ASSERT_TRUE(t) << k;
    EXPECT_NEAR(t->kelvin / k, 1, 1e-5) << k;
    EXPECT_NEAR(t->duv, 0, 1e-7) << k;
  }
  // 0.01 below the locus (magenta-ward), along its normal at 4000 K: CCT 4000 K, Duv -0.01.
  const Xy on = uv_of(planckian(4000)), a = uv_of(planckian(3990)), b = uv_of(planckian(4010));
  const double tu = b.x - a.x, tv = b.y - a.y, side = (tu < 0 ? 0.01 : -0.01) / std::hypot(tu, tv);
  const Xy below{on.x - side * tv, on.y + side * tu};
  const double d = 2 * below.x - 8 * below.y + 4;  // back from u, v to x, y
  const auto t = cct({3 * below.x / d, 2 * below.y / d});
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->kelvin, 4000, 0.5);
  EXPECT_NEAR(t->duv, -0.01, 1e-6);
  // Saturated colours and the locus' ends have no colour temperature.
  EXPECT_FALSE(cct({0.64, 0.33}));
  EXPECT_FALSE(cct({0.15, 0.06}));
  EXPECT_FALSE(cct(planckian(800)));
  EXPECT_FALSE(cct({NAN, 0.3}));
}

TEST(Cielab, RelativeToTheStoredWhite) {
  // The white tile itself, at its own brightness, is L* 100 and neutral.
  const auto white = stored_white(0.35, 0.37);
  ASSERT_TRUE(white);
  const auto w = lab_of(0.35, 0.37, 1.0, *white);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->L, 100, 1e-9);
  EXPECT_NEAR(w->a, 0, 1e-9);
  EXPECT_NEAR(w->b, 0, 1e-9);
  // A grey of the same chromaticity at 18 % of the white's clear count: L* 49.5, still neutral.
  const auto grey = lab_of(0.35, 0.37, 0.18, *white);
  EXPECT_NEAR(grey->L, 116 * std::cbrt(0.18) - 16, 1e-9);
  EXPECT_NEAR(std::hypot(grey->a, grey->b), 0, 1e-9);
  // Below CIELAB's knee the linear part: Y 0.005 gives L* 903.3 * 0.005.
  EXPECT_NEAR(lab_of(0.35, 0.37, 0.005, *white)->L, 24389.0 / 27 * 0.005, 1e-9);
  // D65 white against a D65 reference: sRGB red (0.64, 0.33, Y 0.2126) is L* 53.24, a* 80.09,
  // b* 67.20 (the values sRGB's primaries give in CIELAB).
  const auto d65 = stored_white(kD65.x, kD65.y);
  const auto red = lab_of(kSrgbRed.x, kSrgbRed.y, 0.2126, *d65);
  EXPECT_NEAR(red->L, 53.24, 0.02);
  EXPECT_NEAR(red->a, 80.09, 0.1);
  EXPECT_NEAR(red->b, 67.20, 0.1);
  // No chromaticity without luminance, and no reference white without one.
  EXPECT_FALSE(lab_of(0.3, 0.0, 0.5, *white));
  EXPECT_FALSE(stored_white(0.3, -0.01));
}

TEST(SpectralLocus, MatchesTheCieChromaticitiesToTheRedEnd) {
  const auto& locus = spectral_locus();
  ASSERT_EQ(locus.size(), 81u);
  EXPECT_EQ(locus.front().nm, 380);
  EXPECT_EQ(locus.back().nm, 780);
  // The CIE's chromaticity coordinates of the 1931 observer: 380 nm and 520 nm, and 700 to
  // 780 nm, where the locus ends in one point.
  EXPECT_NEAR(locus.front().x, 0.17411, 1e-4);
  EXPECT_NEAR(locus.front().y, 0.00496, 1e-4);
  EXPECT_NEAR(locus[28].x, 0.07430, 1e-4);
  EXPECT_NEAR(locus[28].y, 0.83380, 1e-4);
  for (const LocusPoint& p : locus)
    if (p.nm >= 700) {
      EXPECT_NEAR(p.x, 0.73469, 1e-5) << p.nm;
      EXPECT_NEAR(p.y, 0.26531, 1e-5) << p.nm;
    }
}

}  // namespace
}  // namespace colour
