#include "chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {
extern const char kCie1931Text[];  // data/cie1931_2deg.csv, embedded by the build
}

namespace records {

namespace {

constexpr double kLeft = 60, kTop = 20, kPlotW = 800, kPlotH = 900, kBottom = 60;
constexpr double kWidth = kLeft + kPlotW + 20, kHeight = kTop + kPlotH + kBottom;
constexpr double kBox = 0.021;  // the drawn half-width of a window: the tolerance itself
constexpr const char* kWarning = "#d50000";

struct Point {
  double nm, x, y;
};

// The spectral locus: the chromaticity of each wavelength of the colour-matching functions.
const std::vector<Point>& locus() {
  static const std::vector<Point> points = [] {
    std::vector<Point> p;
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
        ok = ok && end != at && (*end == ',' || *end == '\0');
        at = *end == ',' ? end + 1 : end;
      }
      if (!ok) continue;
      const auto [nm, xb, yb, zb] = v;
      const double s = xb + yb + zb;
      if (s > 0) p.push_back({nm, xb / s, yb / s});
    }
    return p;
  }();
  return points;
}

// The plotted range of x and y and the pixels per unit of chromaticity (the same in both).
struct View {
  double x0 = 0, x1 = 0.8, y0 = 0, y1 = 0.9;
  [[nodiscard]] double scale() const { return kPlotW / (x1 - x0); }
  [[nodiscard]] double px(double x) const { return kLeft + (x - x0) * scale(); }
  [[nodiscard]] double py(double y) const { return kTop + (y1 - y) * scale(); }
};

View zoomed(const Findings& f, const std::vector<const Mark*>& marks) {
  double lo_x = 1e9, hi_x = -1e9, lo_y = 1e9, hi_y = -1e9;
  const auto take = [&](double x, double y, double half) {
    lo_x = std::min(lo_x, x - half);
    hi_x = std::max(hi_x, x + half);
    lo_y = std::min(lo_y, y - half);
    hi_y = std::max(hi_y, y + half);
  };
  for (const Region& r : f.regions) take(r.x / 100.0, r.y / 100.0, kBox);
  for (const Mark* m : marks) take(*m->x / 100.0, *m->y / 100.0, 0.005);
  if (lo_x > hi_x) return {};
  constexpr double kPad = 0.015, kAspect = kPlotH / kPlotW;
  lo_x -= kPad, hi_x += kPad, lo_y -= kPad, hi_y += kPad;
  double w = std::max(hi_x - lo_x, 0.08), h = std::max(hi_y - lo_y, 0.08 * kAspect);
  if (h / w > kAspect)
    w = h / kAspect;
  else
    h = w * kAspect;
  const double cx = (lo_x + hi_x) / 2, cy = (lo_y + hi_y) / 2;
  return {cx - w / 2, cx + w / 2, cy - h / 2, cy + h / 2};
}

// A grid step that gives 4 to 10 lines across the view.
double grid_step(double extent) {
  for (double s : {0.005, 0.01, 0.02, 0.05, 0.1, 0.2})
    if (extent / s <= 10) return s;
  return 0.5;
}

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Text for an SVG element or attribute.
std::string esc(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&')
      out += "&amp;";
    else if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '"')
      out += "&quot;";
    else
      out += ch;
  }
  return out;
}

std::string signed_hundredths(std::int32_t h) {
  std::string text = format_hundredths(h);
  if (h >= 0) text.insert(text.begin(), '+');
  return text;
}

int srgb_byte(double v) {
  v = std::clamp(v, 0.0, 1.0);
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255));
}

// The marks drawn: those with a measurement, store rows left out (they repeat the measurement
// they stored), the last `trail` of them.
std::vector<const Mark*> drawn(const std::vector<Mark>& log, std::size_t trail) {
  std::vector<const Mark*> out;
  for (const Mark& m : log)
    if (m.measured() && m.action != "store") out.push_back(&m);
  if (out.size() > trail) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(trail));
  return out;
}

}  // namespace

std::string srgb_of_xyY(double x, double y, double Y) {
  if (!(y > 0)) return "#000000";
  const double X = x / y * Y, Z = (1 - x - y) / y * Y;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", srgb_byte(3.2406 * X - 1.5372 * Y - 0.4986 * Z),
                srgb_byte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z),
                srgb_byte(0.0557 * X - 0.2040 * Y + 1.0570 * Z));
  return text;
}

Outcome outcome(const Findings& f, const Mark& m) {
  Outcome o;
  if (m.action == "identify") {
    o.identified = true;
    o.found = m.record;
  } else if (m.measured() && f.white) {
    for (const Region& r : f.regions)
      if (r.window.accepts(*m.x, *m.y, *m.clear)) {
        o.found = r.window.record;
        break;
      }
  }
  if (o.found || !m.measured()) return o;
  std::int32_t best = 0;
  for (const Region& r : f.regions) {
    if (r.window.empty()) continue;
    const std::int32_t dx = *m.x - r.x, dy = *m.y - r.y;
    const std::int32_t d = std::max(std::abs(dx), std::abs(dy));
    if (o.nearest && d >= best) continue;
    best = d;
    o.nearest = r.window.record;
    o.dx = dx;
    o.dy = dy;
    o.clear_outside = !r.window.clear.contains(static_cast<std::int32_t>(*m.clear));
  }
  return o;
}

std::string Outcome::text(const Findings& f, const Mark& m) const {
  std::string s = m.action + " x " + (m.x ? format_hundredths(*m.x) : "-") + " y " +
                  (m.y ? format_hundredths(*m.y) : "-") + " C " + (m.clear ? std::to_string(*m.clear) : "-") +
                  ": ";
  if (found) return s + (identified ? "found record " : "would be found as record ") + std::to_string(*found);
  s += identified ? m.verdict : std::string("no window holds it");
  if (nearest) {
    const Region* r = f.region(*nearest);
    s += "; nearest record " + std::to_string(*nearest) + " at dx " + signed_hundredths(dx) + ", dy " +
         signed_hundredths(dy);
    if (clear_outside && r) s += ", clear outside " + count_range(r->window.clear);
  }
  return s;
}

std::string chart_svg(const Findings& f, const std::vector<Mark>& log, const ChartOptions& opt) {
  const auto marks = drawn(log, opt.trail);
  const View v = opt.zoom ? zoomed(f, marks) : View{};
  std::string o;
  // Appends the parts and a line end.
  const auto add = [&o](const auto&... parts) {
    ((o += parts), ...);
    o += '\n';
  };
  add("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", num(kWidth), " ", num(kHeight),
      "\" width=\"", num(kWidth), "\" height=\"", num(kHeight),
      "\" font-family=\"sans-serif\" font-size=\"14\" class=\"chromaticity-chart\">");
  add("<title>CIE 1931 x, y chromaticity of the reference records</title>");
  add("<defs><clipPath id=\"plot-area\"><rect x=\"", num(kLeft), "\" y=\"", num(kTop), "\" width=\"",
      num(kPlotW), "\" height=\"", num(kPlotH), "\"/></clipPath>");
  add("<pattern id=\"overlap-hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"",
      std::string(kWarning), "\" stroke-width=\"3\"/></pattern></defs>");
  add("<rect x=\"0\" y=\"0\" width=\"", num(kWidth), "\" height=\"", num(kHeight), "\" fill=\"#ffffff\"/>");

  // Grid and axes.
  const double step = grid_step(v.x1 - v.x0);
  add("<g class=\"grid\" stroke=\"#dddddd\" stroke-width=\"1\">");
  std::string labels;
  const auto append = [](std::string& to, const auto&... parts) { ((to += parts), ...); };
  // Grid lines at whole multiples of the step, from the first at or past the view's edge.
  const auto lines_from = [step](double lo) { return static_cast<long>(std::ceil(lo / step - 1e-9)); };
  const auto label = [step](double g) {
    char t[16];
    std::snprintf(t, sizeof t, step < 0.01 ? "%.3f" : "%.2f", std::abs(g) < 1e-9 ? 0.0 : g);
    return std::string(t);
  };
  for (long i = lines_from(v.x0); static_cast<double>(i) * step <= v.x1 + 1e-9; ++i) {
    const double g = static_cast<double>(i) * step;
    add("<line x1=\"", num(v.px(g)), "\" y1=\"", num(kTop), "\" x2=\"", num(v.px(g)), "\" y2=\"",
        num(kTop + kPlotH), "\"/>");
    append(labels, "<text x=\"", num(v.px(g)), "\" y=\"", num(kTop + kPlotH + 18),
           "\" text-anchor=\"middle\">", label(g), "</text>\n");
  }
  for (long i = lines_from(v.y0); static_cast<double>(i) * step <= v.y1 + 1e-9; ++i) {
    const double g = static_cast<double>(i) * step;
    add("<line x1=\"", num(kLeft), "\" y1=\"", num(v.py(g)), "\" x2=\"", num(kLeft + kPlotW), "\" y2=\"",
        num(v.py(g)), "\"/>");
    append(labels, "<text x=\"", num(kLeft - 6), "\" y=\"", num(v.py(g) + 5), "\" text-anchor=\"end\">",
           label(g), "</text>\n");
  }
  add("</g>");
  o += "<g class=\"axes\" fill=\"#333333\">\n" + labels;
  add("<text x=\"", num(kLeft + kPlotW / 2), "\" y=\"", num(kTop + kPlotH + 40),
      "\" text-anchor=\"middle\" font-style=\"italic\">x</text>");
  add("<text x=\"16\" y=\"", num(kTop + kPlotH / 2), "\" font-style=\"italic\">y</text>");
  add("</g>");
  add("<rect x=\"", num(kLeft), "\" y=\"", num(kTop), "\" width=\"", num(kPlotW), "\" height=\"", num(kPlotH),
      "\" fill=\"none\" stroke=\"#333333\"/>");

  add("<g clip-path=\"url(#plot-area)\">");
  // The spectral locus, closed by the line of purples.
  std::string d;
  for (const Point& p : locus()) append(d, d.empty() ? "M" : " L", num(v.px(p.x)), " ", num(v.py(p.y)));
  add("<path class=\"locus\" d=\"", d, " Z\" fill=\"none\" stroke=\"#444444\" stroke-width=\"1.5\"/>");
  for (const Point& p : locus()) {
    const int nm = static_cast<int>(std::lround(p.nm));
    if (nm < 460 || nm > 620 || nm % 20 != 0) continue;
    add("<circle class=\"locus-mark\" cx=\"", num(v.px(p.x)), "\" cy=\"", num(v.py(p.y)),
        "\" r=\"2.5\" fill=\"#444444\"/><text x=\"", num(v.px(p.x) + 6), "\" y=\"", num(v.py(p.y) - 4),
        "\" font-size=\"12\" fill=\"#444444\">", std::to_string(nm), " nm</text>");
  }

  // The windows: boxes of the tolerance about the stored x, y.
  std::vector<bool> overlapping(kRecords, false), meeting(kRecords, false);
  for (const Overlap& ov : f.overlaps)
    overlapping[static_cast<std::size_t>(ov.first)] = overlapping[static_cast<std::size_t>(ov.second)] = true;
  for (const BoxesMeet& b : f.boxes_meet)
    meeting[static_cast<std::size_t>(b.first)] = meeting[static_cast<std::size_t>(b.second)] = true;
  add("<g class=\"windows\">");
  for (const Region& r : f.regions) {
    const int n = r.window.record;
    const double x = r.x / 100.0, y = r.y / 100.0;
    const bool warn = overlapping[static_cast<std::size_t>(n)];
    const double Y = n == 0 ? 1.0 : std::min(1.0, r.c / 100.0);
    const std::string stroke = warn ? std::string(kWarning) : "#333333";
    std::string extra = warn ? " stroke-width=\"3\"" : " stroke-width=\"1\"";
    if (!warn && meeting[static_cast<std::size_t>(n)]) extra += " stroke-dasharray=\"6 3\"";
    add("<rect class=\"window\" data-record=\"", std::to_string(n), "\" data-kind=\"",
        std::string(kind_name(r.kind)), "\" data-overlap=\"", (warn ? "true" : "false"), "\" x=\"",
        num(v.px(x - kBox)), "\" y=\"", num(v.py(y + kBox)), "\" width=\"", num(2 * kBox * v.scale()),
        "\" height=\"", num(2 * kBox * v.scale()), "\" fill=\"", srgb_of_xyY(x, y, Y),
        "\" fill-opacity=\"0.55\" stroke=\"", stroke, "\"", extra, "><title>record ", std::to_string(n), " (",
        std::string(kind_name(r.kind)), "): x ", format_hundredths(r.x), ", y ", format_hundredths(r.y),
        ", clear ", count_range(r.window.clear), "</title></rect>");
  }
  for (const Overlap& ov : f.overlaps) {
    // Where the two drawn boxes cross: it holds every x, y both accept.
    const Region* a = f.region(ov.first);
    const Region* b = f.region(ov.second);
    if (a == nullptr || b == nullptr) continue;
    const double x0 = std::max(a->x, b->x) / 100.0 - kBox, x1 = std::min(a->x, b->x) / 100.0 + kBox;
    const double y0 = std::max(a->y, b->y) / 100.0 - kBox, y1 = std::min(a->y, b->y) / 100.0 + kBox;
    add("<rect class=\"overlap\" data-records=\"", std::to_string(ov.first), " ", std::to_string(ov.second),
        "\" x=\"", num(v.px(x0)), "\" y=\"", num(v.py(y1)), "\" width=\"", num((x1 - x0) * v.scale()),
        "\" height=\"", num((y1 - y0) * v.scale()),
        "\" fill=\"url(#overlap-hatch)\" fill-opacity=\"0.5\" stroke=\"", kWarning,
        "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"><title>records ", std::to_string(ov.first), " and ",
        std::to_string(ov.second), " both accept clear ", count_range(ov.clear), ": record ",
        std::to_string(ov.first), " wins</title></rect>");
  }
  // The numbers last, so that no later box covers them.
  for (const Region& r : f.regions) {
    const int n = r.window.record;
    const double x = r.x / 100.0, y = r.y / 100.0;
    const bool warn = overlapping[static_cast<std::size_t>(n)];
    add("<text class=\"label\" data-record=\"", std::to_string(n), "\" x=\"", num(v.px(x - kBox) + 3),
        "\" y=\"", num(v.py(y + kBox) + 14), "\" font-size=\"13\" font-weight=\"bold\" fill=\"",
        (warn ? std::string(kWarning) : "#222222"), "\">", std::to_string(n), "</text>");
  }
  add("</g>");

  if (const Region* w = f.region(0); w && f.white)
    add("<circle class=\"white\" cx=\"", num(v.px(w->x / 100.0)), "\" cy=\"", num(v.py(w->y / 100.0)),
        "\" r=\"6\" fill=\"#ffffff\" stroke=\"#000000\" stroke-width=\"2\"><title>white reference: x ",
        format_hundredths(w->x), ", y ", format_hundredths(w->y), ", clear ", std::to_string(f.white_clear),
        "</title></circle>");

  // The trail, oldest first, and the latest measurement.
  if (!marks.empty()) {
    std::string points;
    for (const Mark* m : marks) append(points, num(v.px(*m->x / 100.0)), ",", num(v.py(*m->y / 100.0)), " ");
    add("<polyline class=\"trail\" points=\"", points,
        "\" fill=\"none\" stroke=\"#1f4aa0\" stroke-width=\"1\" "
        "stroke-opacity=\"0.6\"/>");
    for (std::size_t i = 0; i + 1 < marks.size(); ++i)
      add("<circle class=\"trail-point\" cx=\"", num(v.px(*marks[i]->x / 100.0)), "\" cy=\"",
          num(v.py(*marks[i]->y / 100.0)), "\" r=\"3\" fill=\"#1f4aa0\" fill-opacity=\"0.5\"/>");
    const Mark& last = *marks.back();
    const Outcome out = outcome(f, last);
    // Nothing found: a dashed line to the nearest window's stored x, y.
    if (const Region* near = out.nearest ? f.region(*out.nearest) : nullptr)
      add("<line class=\"nearest\" data-record=\"", std::to_string(*out.nearest), "\" x1=\"",
          num(v.px(*last.x / 100.0)), "\" y1=\"", num(v.py(*last.y / 100.0)), "\" x2=\"",
          num(v.px(near->x / 100.0)), "\" y2=\"", num(v.py(near->y / 100.0)), "\" stroke=\"", kWarning,
          "\" stroke-width=\"1.5\" stroke-dasharray=\"5 4\"/>");
    add("<circle class=\"latest\" data-found=\"", (out.found ? std::to_string(*out.found) : "none"),
        "\" cx=\"", num(v.px(*last.x / 100.0)), "\" cy=\"", num(v.py(*last.y / 100.0)), "\" r=\"7\" fill=\"",
        (out.found ? "#1f4aa0" : kWarning), "\" stroke=\"#ffffff\" stroke-width=\"2\"><title>",
        esc(out.text(f, last)), "</title></circle>");
  }
  add("</g>");

  std::string caption = "No measurement yet";
  if (!marks.empty()) caption = "Latest: " + esc(outcome(f, *marks.back()).text(f, *marks.back()));
  add("<text class=\"outcome\" x=\"", num(kLeft), "\" y=\"", num(kHeight - 8), "\" font-size=\"13\">",
      caption, "</text>");
  add("<text class=\"source\" x=\"", num(kLeft + kPlotW - 4), "\" y=\"", num(kTop + 16),
      "\" text-anchor=\"end\" font-size=\"11\" fill=\"#666666\">spectral locus: CIE 1931 2&#176; observer, "
      "CIE 15:2004</text>");
  add("</svg>");
  return o;
}

nlohmann::json chart_json(const Findings& f, const std::vector<Mark>& log, const ChartOptions& opt) {
  using nlohmann::json;
  json latest = nullptr;
  const auto marks = drawn(log, opt.trail);
  if (!marks.empty()) {
    const Mark& m = *marks.back();
    const Outcome out = outcome(f, m);
    latest = {{"x", *m.x / 100.0},
              {"y", *m.y / 100.0},
              {"clear", *m.clear},
              {"action", m.action},
              {"found", out.found ? json(*out.found) : json(nullptr)},
              {"nearest", out.nearest ? json(*out.nearest) : json(nullptr)},
              {"dx", out.dx / 100.0},
              {"dy", out.dy / 100.0},
              {"text", out.text(f, m)}};
  }
  return {{"svg", chart_svg(f, log, opt)}, {"check", check_json(f)}, {"latest", latest}};
}

}  // namespace records
