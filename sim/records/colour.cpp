/*
 * Turns chromaticities and relative brightness into CIELAB, colour differences and colour
 * temperatures, and supplies spectral locus points for a chart. The embedded CIE table is parsed
 * by cmfs and feeds both planckian and spectral_locus; planckian in turn fills planck_table, where
 * cct finds a starting bracket that it then refines. These tables are built on first use and kept.
 */
#include "colour.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>

namespace sim {
extern const char kCie1931Text[];  // data/cie1931_2deg.csv, embedded by the build
}

namespace colour {

namespace {

struct Cmf {
  int nm;
  double xbar, ybar, zbar;
};

// The colour-matching functions of the embedded table.
const std::vector<Cmf>& cmfs() {
  static const std::vector<Cmf> rows = [] {
    std::vector<Cmf> out;
    std::istringstream in(sim::kCie1931Text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line[0] == 'n') continue;
      std::array<double, 4> v{};  // nm, x-bar, y-bar, z-bar
      const char* at = line.c_str();
      bool ok = true;
      for (double& each : v) {
        char* end = nullptr;
        each = std::strtod(at, &end);
        // Each number must end at a comma or at the end of the line. A row where one of the four
        // fails is left out of the table without a message.
        ok = ok && end != at && (*end == ',' || *end == '\0');
        at = *end == ',' ? end + 1 : end;
      }
      if (ok) out.push_back({static_cast<int>(std::lround(v[0])), v[1], v[2], v[3]});
    }
    return out;
  }();
  return rows;
}

constexpr double kDegree = std::numbers::pi / 180;

// CIELAB's compression of a ratio to the white.
double f(double t) {
  constexpr double kEpsilon = 216.0 / 24389, kKappa = 24389.0 / 27;
  // The two branches meet at kEpsilon: the cube root gives 6/29 there, and so does the line, (8 +
  // 16) / 116. Below it the line avoids the cube root's unbounded slope near 0, and f(0) = 16 /
  // 116 gives black an L* of 0.
  return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16) / 116;
}

// The Planckian locus in u, v at 1 % steps of temperature, from 1000 K to 25000 K.
struct PlanckPoint {
  // cppcheck-suppress unusedStructMember ; read by cct() through planck_table(), which cppcheck does not
  // follow
  double kelvin = 0;
  // cppcheck-suppress unusedStructMember ; as above
  Xy uv;
};
const std::vector<PlanckPoint>& planck_table() {
  static const std::vector<PlanckPoint> table = [] {
    std::vector<PlanckPoint> t;
    // 1000 K to just past 25000 K in steps of 1 % (325 points).
    double k = 1000;
    // The last point is 1000 * 1.01^324, about 25126 K. cct refuses the two end points as nearest,
    // so they serve it only as bracket ends.
    for (int step = 0; step <= 324; ++step) {
      t.push_back({k, uv_of(planckian(k))});
      k *= 1.01;
    }
    return t;
  }();
  return table;
}

double distance(Xy a, Xy b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

std::optional<Xyz> from_xyY(double x, double y, double Y) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(Y) || !(y > 0)) return std::nullopt;
  return Xyz{x / y * Y, Y, (1 - x - y) / y * Y};
}

Lab lab(const Xyz& s, const Xyz& w) {
  const double fx = f(s.X / w.X), fy = f(s.Y / w.Y), fz = f(s.Z / w.Z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

std::optional<Xyz> stored_white(double white_x, double white_y) {
  return from_xyY(white_x, white_y, 1.0);
}

std::optional<Lab> lab_of(double x, double y, double c, const Xyz& white) {
  const auto s = from_xyY(x, y, c);
  if (!s || !(white.Y > 0)) return std::nullopt;
  return lab(*s, white);
}

double de2000(const Lab& one, const Lab& two) {
  // After G. Sharma, W. Wu and E. N. Dalal, Color Res. Appl. 30 (2005), equations (2) to (22).
  const double c1 = std::hypot(one.a, one.b), c2 = std::hypot(two.a, two.b);
  const double c_mean7 = std::pow((c1 + c2) / 2, 7);
  // g runs from near 0 for strong colours to 0.5 for greys, which stretches a* where chroma is
  // low. The added 25^7 also keeps the quotient defined when both chromas are 0.
  const double g = 0.5 * (1 - std::sqrt(c_mean7 / (c_mean7 + std::pow(25.0, 7))));
  const double a1 = (1 + g) * one.a, a2 = (1 + g) * two.a;
  const double cp1 = std::hypot(a1, one.b), cp2 = std::hypot(a2, two.b);
  const auto hue = [](double b, double a) {
    if (b == 0 && a == 0) return 0.0;
    const double h = std::atan2(b, a) / kDegree;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(one.b, a1), h2 = hue(two.b, a2);
  const bool achromatic = cp1 * cp2 == 0;
  double dh = 0;
  if (!achromatic) {
    // Hues 350 and 10 differ by -340 here, which becomes 20, the short way round.
    dh = h2 - h1;
    if (dh > 180)
      dh -= 360;
    else if (dh < -180)
      dh += 360;
  }
  const double dL = two.L - one.L, dC = cp2 - cp1;
  const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(dh / 2 * kDegree);
  const double L_mean = (one.L + two.L) / 2, cp_mean = (cp1 + cp2) / 2;
  // A grey has its hue set to 0, so with one grey the plain sum is already the other colour's hue
  // and must not be halved.
  double h_mean = h1 + h2;
  if (!achromatic) {
    // Hues 350 and 5 lie more than 180 apart, so their sum 355 becomes 715 / 2 = 357.5, not 177.5
    // on the far side of the circle.
    if (std::abs(h1 - h2) <= 180)
      h_mean /= 2;
    else
      h_mean = h_mean < 360 ? (h_mean + 360) / 2 : (h_mean - 360) / 2;
  }
  const double t = 1 - 0.17 * std::cos((h_mean - 30) * kDegree) + 0.24 * std::cos(2 * h_mean * kDegree) +
                   0.32 * std::cos((3 * h_mean + 6) * kDegree) - 0.20 * std::cos((4 * h_mean - 63) * kDegree);
  const double d_theta = 30 * std::exp(-std::pow((h_mean - 275) / 25, 2));
  const double cp_mean7 = std::pow(cp_mean, 7);
  const double rc = 2 * std::sqrt(cp_mean7 / (cp_mean7 + std::pow(25.0, 7)));
  const double l50 = (L_mean - 50) * (L_mean - 50);
  const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
  const double sc = 1 + 0.045 * cp_mean, sh = 1 + 0.015 * cp_mean * t;
  const double rt = -std::sin(2 * d_theta * kDegree) * rc;
  const double l = dL / sl, c = dC / sc, h = dH / sh;
  // d_theta is at most 30 and rc stays below 2, so rt is smaller than 1.74 in size and the cross
  // term cannot make the sum negative.
  return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

Xy uv_of(Xy xy) {
  const double d = -2 * xy.x + 12 * xy.y + 3;
  // D65 (0.31272, 0.32903) gives d = 6.32292, u = 0.1978 and v = 0.3122.
  return {4 * xy.x / d, 6 * xy.y / d};
}

Xy planckian(double kelvin) {
  constexpr double kC2 = 1.4388e-2;  // m K
  double X = 0, Y = 0, Z = 0;
  for (const Cmf& c : cmfs()) {
    const double m = c.nm * 1e-9;
    // Constant factors of Planck's law are left out because they cancel in the division by sum.
    // expm1 keeps its precision where the exponent is small, at high temperatures.
    const double s = 1 / (std::pow(m, 5) * std::expm1(kC2 / (m * kelvin)));  // relative spectral radiance
    X += s * c.xbar, Y += s * c.ybar, Z += s * c.zbar;
  }
  const double sum = X + Y + Z;
  return {X / sum, Y / sum};
}

std::optional<Cct> cct(Xy xy) {
  if (!std::isfinite(xy.x) || !std::isfinite(xy.y)) return std::nullopt;
  const Xy uv = uv_of(xy);
  const auto& table = planck_table();
  std::size_t best = 0;
  for (std::size_t i = 1; i < table.size(); ++i)
    if (distance(uv, table[i].uv) < distance(uv, table[best].uv)) best = i;
  if (best == 0 || best + 1 == table.size()) return std::nullopt;
  // The nearest point of the locus between the table's neighbours: a golden-section search in
  // the reciprocal temperature, along which the locus is nearly uniform.
  constexpr double kGolden = 0.6180339887498949;
  // Reciprocals reverse the order, so the hotter neighbour gives lo. Both neighbours exist because
  // the end points were refused above.
  double lo = 1 / table[best + 1].kelvin, hi = 1 / table[best - 1].kelvin;
  const auto d = [&](double mired) { return distance(uv, uv_of(planckian(1 / mired))); };
  double p = hi - kGolden * (hi - lo), q = lo + kGolden * (hi - lo), dp = d(p), dq = d(q);
  // Each step reuses one distance, computes one new one and shrinks the bracket to 0.618 of its
  // width; 60 steps leave about 3e-13 of it.
  for (int i = 0; i < 60; ++i) {
    if (dp < dq) {
      hi = q, q = p, dq = dp;
      p = hi - kGolden * (hi - lo), dp = d(p);
    } else {
      lo = p, p = q, dp = dq;
      q = lo + kGolden * (hi - lo), dq = d(q);
    }
  }
  const double kelvin = 2 / (lo + hi);
  const Xy on = uv_of(planckian(kelvin));
  const double duv = std::copysign(distance(uv, on), uv.y - on.y);
  // The bracket can reach about 25126 K, so the range is tested on the refined value too.
  if (kelvin < 1000 || kelvin > 25000 || std::abs(duv) > 0.05) return std::nullopt;
  return Cct{kelvin, duv};
}

const std::vector<LocusPoint>& spectral_locus() {
  static const std::vector<LocusPoint> points = [] {
    std::vector<LocusPoint> p;
    for (const Cmf& c : cmfs()) {
      const double s = c.xbar + c.ybar + c.zbar;
      // A row whose three values sum to 0 has no chromaticity and would divide by 0.
      if (s > 0) p.push_back({c.nm, c.xbar / s, c.ybar / s});
    }
    return p;
  }();
  return points;
}

}  // namespace colour
