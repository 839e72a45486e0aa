/*
 * Draws the record windows and the logged measurements as an SVG chromaticity chart, and packs
 * that chart with the latest result as JSON. drawn picks the marks to show, zoomed or the default
 * View fixes the mapping from x, y to drawing units, and outcome works out which record a mark
 * hits or which one is nearest. chart_svg then appends elements to one string in painting order,
 * so later shapes cover earlier ones. Along the way it fills a list of occupied rectangles, and
 * text placed earlier therefore has priority over text placed later. chart_json calls chart_svg
 * with the same log and options, so the JSON's latest entry and the chart's latest dot are the
 * same mark.
 */
#include "chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "colour.hpp"

namespace records {

namespace {

// The drawing is laid out for a phone's width: 480 units across, so that at 390 pixels the
// smallest text (13.6 units) is still 11 px; a desktop shows it larger.
constexpr double kLeft = 66, kTop = 12, kPlotW = 396, kPlotH = 450, kRight = 18;
// 66 + 396 + 18 = 480 units.
constexpr double kWidth = kLeft + kPlotW + kRight;
// The 44 units under the plot hold the tick labels, at 16 below it, and the axis label, at 34. The
// legend therefore starts at 12 + 450 + 44 = 506.
constexpr double kLegendTop = kTop + kPlotH + 44, kLegendRow = 19;
constexpr const char* kWarning = "#c62828";
constexpr const char* kInk = "#222222";
constexpr double kLabel = 14, kSmall = 13.6;  // font sizes
constexpr double kHalfCell = 0.005;           // a measured hundredth covers true x, y within half of one

// The instrument's white tile as the virtual sensor's light gives it (the catalogue's first
// sample): the averaged counts 1224, 1030, 870 before the rounding.
constexpr colour::Xy kTileWhite{0.351532, 0.368273};

// The plotted range of x and y and the pixels per unit of chromaticity (the same in both).
struct View {
  // The default is the whole diagram: 396 / 0.8 = 495 units for 1.0 of chromaticity, so the y
  // range of 0.9 takes 445.5 of the plot's 450 units.
  double x0 = 0, x1 = 0.8, y0 = 0, y1 = 0.9;
  // Derived from the x range alone and used for y too, which keeps shapes undistorted. A View must
  // therefore have a y range that fits kPlotH at this scale; zoomed sees to that.
  [[nodiscard]] double scale() const { return kPlotW / (x1 - x0); }
  [[nodiscard]] double px(double x) const { return kLeft + (x - x0) * scale(); }
  // SVG's y axis points down, so y1 lands on the plot's top edge and smaller values further below
  // it.
  [[nodiscard]] double py(double y) const { return kTop + (y1 - y) * scale(); }
  [[nodiscard]] bool inside(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// A window's drawn extent in true x, y: every chromaticity that rounds into its spans.
struct Box {
  // The order is x0, x1, y0, y1, unlike Rect's x0, y0, x1, y1. Both are filled by position, so
  // swapping the two orders would compile and draw wrong boxes.
  double x0, x1, y0, y1;
};
Box box_of(Span x, Span y) {
  // Both span ends are included, each widened by half a hundredth: a span of 31 to 33 becomes
  // 0.305 to 0.335. Callers skip empty spans before they ask for a box.
  return {x.lo / 100.0 - kHalfCell, x.hi / 100.0 + kHalfCell, y.lo / 100.0 - kHalfCell,
          y.hi / 100.0 + kHalfCell};
}

// Finds the smallest view that holds all non-empty windows and the drawn marks, adds a margin, and
// then widens one side until the proportions match the plot.
View zoomed(const Findings& f, const std::vector<const Mark*>& marks) {
  // Inverted limits: the first take replaces all four, and if none happens lo_x stays above hi_x,
  // which is the test for "nothing to show" below.
  double lo_x = 1e9, hi_x = -1e9, lo_y = 1e9, hi_y = -1e9;
  const auto take = [&](double x0, double x1, double y0, double y1) {
    lo_x = std::min(lo_x, x0);
    hi_x = std::max(hi_x, x1);
    lo_y = std::min(lo_y, y0);
    hi_y = std::max(hi_y, y1);
  };
  for (const Region& r : f.regions) {
    if (r.window.x.empty() || r.window.y.empty()) continue;
    const Box b = box_of(r.window.x, r.window.y);
    take(b.x0, b.x1, b.y0, b.y1);
  }
  for (const Mark* m : marks)
    take(*m->x / 100.0 - 0.005, *m->x / 100.0 + 0.005, *m->y / 100.0 - 0.005, *m->y / 100.0 + 0.005);
  // With neither a window nor a mark there is nothing to zoom to, so the default full view is
  // returned.
  if (lo_x > hi_x) return {};
  constexpr double kPad = 0.012, kAspect = kPlotH / kPlotW;
  lo_x -= kPad, hi_x += kPad, lo_y -= kPad, hi_y += kPad;
  // The lower limit stops a lone point from being magnified without bound. One mark spans 0.01 + 2
  // * 0.012 = 0.034, which is raised to 0.08, or 4950 units for 1.0 of chromaticity.
  double w = std::max(hi_x - lo_x, 0.08), h = std::max(hi_y - lo_y, 0.08 * kAspect);
  // Only the side that is too short grows, so nothing collected above is cut off. For w 0.08 and h
  // 0.2 the ratio 2.5 exceeds 450 / 396 = 1.136, so w becomes 0.176 and h stays.
  if (h / w > kAspect)
    w = h / kAspect;
  else
    h = w * kAspect;
  // Growing about the centre keeps the content in the middle of the plot.
  const double cx = (lo_x + hi_x) / 2, cy = (lo_y + hi_y) / 2;
  return {cx - w / 2, cx + w / 2, cy - h / 2, cy + h / 2};
}

// A grid step that gives at most 6 lines across the view, so that tick labels never touch.
double grid_step(double extent) {
  // Tried from fine to coarse, so the first hit is the finest step allowed. An extent of 0.08
  // fails at 0.01 (8 steps) and takes 0.02 (4 steps); the full 0.8 takes 0.2.
  for (double s : {0.005, 0.01, 0.02, 0.05, 0.1, 0.2})
    if (extent / s <= 6) return s;
  return 0.5;
}

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Text for an SVG element or attribute.
std::string esc(const std::string& s) {
  // Works through the input once, character by character, so the ampersands of entities it has
  // just written are not escaped again.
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
  // A zero offset gets the plus sign too.
  if (h >= 0) text.insert(text.begin(), '+');
  return text;
}

std::string decimal(double v, int places) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", places, v);
  return b;
}

int srgb_byte(double v) {
  // Clamping comes before the power: a colour outside the sRGB gamut can give a negative channel,
  // and pow of a negative base with this exponent would be NaN. It also keeps the result within 0
  // to 255.
  v = std::clamp(v, 0.0, 1.0);
  // The sRGB transfer curve, linear near black and a power above. A linear 0.5 becomes 0.735 and
  // then byte 188.
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255));
}

// The marks drawn: those with a measurement, store rows left out (they repeat the measurement
// they stored), the last `trail` of them.
std::vector<const Mark*> drawn(const std::vector<Mark>& log, std::size_t trail) {
  // The pointers lead into the caller's log, which must stay alive and unchanged while they are
  // used. They keep the log's order, so back() is the latest mark.
  std::vector<const Mark*> out;
  for (const Mark& m : log)
    if (m.measured() && m.action != "store") out.push_back(&m);
  // Erases from the front, that is the oldest. The subtraction is within range because this runs
  // only when there are more marks than trail; a trail of 0 leaves none.
  if (out.size() > trail) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(trail));
  return out;
}

// Rectangles of placed text, so that no label is drawn over another.
struct Rect {
  // In drawing units with y pointing down, so y0 is the top edge.
  double x0, y0, x1, y1;
  // Strict comparisons: rectangles that merely share an edge do not meet.
  [[nodiscard]] bool meets(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};
// The box of a text of `chars` characters at font size `size`, anchored at its start and baseline.
Rect text_rect(double x, double y, std::size_t chars, double size) {
  // An estimate without font metrics: 0.62 of the font size per character, 0.8 above the baseline
  // and 0.25 below. The text "3, 5" at size 14 gets 4 * 14 * 0.62 = 34.7 units, plus one unit on
  // either side.
  return {x - 1, y - size * 0.8, x + static_cast<double>(chars) * size * 0.62 + 1, y + size * 0.25};
}
bool free_at(const Rect& r, const std::vector<Rect>& taken) {
  constexpr Rect kPlot{kLeft, kTop, kLeft + kPlotW, kTop + kPlotH};
  // The whole text must lie within the plot, since the clip path would cut off anything beyond it.
  if (r.x0 < kPlot.x0 || r.x1 > kPlot.x1 || r.y0 < kPlot.y0 || r.y1 > kPlot.y1) return false;
  return std::none_of(taken.begin(), taken.end(), [&](const Rect& t) { return t.meets(r); });
}

}  // namespace

std::string srgb_of_xyY(double x, double y, double Y) {
  // Written as a negation so that NaN is caught along with zero and negative values, before the
  // divisions by y.
  if (!(y > 0)) return "#000000";
  // Gets X and Z back from the chromaticity and Y; the matrix below then turns XYZ into linear
  // sRGB, which srgb_byte encodes.
  const double X = x / y * Y, Z = (1 - x - y) / y * Y;
  // Exactly "#", six hex digits and the terminator; srgb_byte's range of 0 to 255 keeps each
  // channel to two digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", srgb_byte(3.2406 * X - 1.5372 * Y - 0.4986 * Z),
                srgb_byte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z),
                srgb_byte(0.0557 * X - 0.2040 * Y + 1.0570 * Z));
  return text;
}

// Judges one mark in up to three steps: the record found, the nearest record by colour difference
// and, only if nothing was found, the nearest window by x, y. An unmeasured mark stops after the
// first step, because the others read x, y and clear.
Outcome outcome(const Findings& f, const Mark& m) {
  Outcome o;
  // An identify entry keeps the result in its log, even when that is "none found", and isn't
  // tested again against the present windows. Other measurements are tried against the windows as
  // they are now, provided there is a white reference.
  if (m.action == "identify") {
    o.identified = true;
    o.found = m.record;
  } else if (m.measured() && f.white) {
    // The first accepting window wins, so the order of f.regions decides when several accept the
    // same sample.
    for (const Region& r : f.regions)
      if (r.window.accepts(*m.x, *m.y, *m.clear)) {
        o.found = r.window.record;
        break;
      }
  }
  if (!m.measured()) return o;
  // The nearest record in CIEDE2000: the log's own when it has one, else from the records now.
  if (m.nearest && m.de_nearest) {
    o.nearest_de = m.nearest, o.de = *m.de_nearest;
  } else {
    // The raw x, y are preferred because they are finer than the stored hundredths, which serve
    // only where no raw value was logged.
    const Placement p = place(f, m.x_raw.value_or(*m.x / 100.0), m.y_raw.value_or(*m.y / 100.0), *m.clear);
    if (p.nearest) o.nearest_de = p.nearest, o.de = p.de;
  }
  // Once a record is found, nearest stays unset; chart_svg relies on this to draw its dashed line
  // only for misses.
  if (o.found) return o;
  std::int32_t best = 0;
  for (const Region& r : f.regions) {
    if (r.window.empty()) continue;
    const std::int32_t dx = *m.x - r.x, dy = *m.y - r.y;
    // The larger of the two offsets counts, measured to the window's stored x, y and not to its
    // edge. Offsets of 3 and -5 hundredths give a distance of 5.
    const std::int32_t d = std::max(std::abs(dx), std::abs(dy));
    // The test of o.nearest lets the first non-empty window in although best starts at 0. With >=,
    // a tie stays with the earlier record.
    if (o.nearest && d >= best) continue;
    best = d;
    o.nearest = r.window.record;
    o.dx = dx;
    o.dy = dy;
    // Replaced together with the other fields, so that it describes the window chosen in the end
    // and not one passed on the way.
    o.clear_outside = !r.window.clear.contains(static_cast<std::int32_t>(*m.clear));
  }
  return o;
}

// Builds the one-line summary used for the caption, the latest dot's tooltip and the JSON. Keep
// the separators ": " and "; ", as chart_svg breaks the caption at them.
std::string Outcome::text(const Findings& f, const Mark& m) const {
  std::string s = m.action + " x " + (m.x ? format_hundredths(*m.x) : "-") + " y " +
                  (m.y ? format_hundredths(*m.y) : "-") + " C " + (m.clear ? std::to_string(*m.clear) : "-") +
                  ": ";
  if (found) {
    s += (identified ? "found record " : "would be found as record ") + std::to_string(*found) +
         " (first match)";
  } else {
    // A missed identify repeats the verdict from the log; for another action there is only the
    // present windows' answer to give.
    s += identified ? m.verdict : std::string("no window holds it");
    if (nearest) {
      const Region* r = f.region(*nearest);
      s += "; nearest window " + std::to_string(*nearest) + " at dx " + signed_hundredths(dx) + ", dy " +
           signed_hundredths(dy);
      if (clear_outside && r) s += ", clear outside " + count_range(r->window.clear);
    }
  }
  if (nearest_de) s += "; nearest record " + std::to_string(*nearest_de) + ", dE00 " + decimal(de, 1);
  if (m.L && m.a && m.b)
    s += "; L*a*b* " + decimal(*m.L, 1) + ", " + decimal(*m.a, 1) + ", " + decimal(*m.b, 1);
  // decimal prints a sign only for negative numbers, so the plus is added by hand.
  if (m.cct && m.duv)
    s += "; CCT " + decimal(*m.cct, 0) + " K, Duv " + (*m.duv >= 0 ? "+" : "") + decimal(*m.duv, 4);
  return s;
}

std::string chart_svg(const Findings& f, const std::vector<Mark>& log, const ChartOptions& opt) {
  const auto marks = drawn(log, opt.trail);
  // Everything below is placed through this one view, so the whole chart follows when the zoom
  // changes.
  const View v = opt.zoom ? zoomed(f, marks) : View{};
  std::string o;
  // Appends the parts and a line end.
  const auto add = [&o](const auto&... parts) {
    ((o += parts), ...);
    o += '\n';
  };
  const auto append = [](std::string& to, const auto&... parts) { ((to += parts), ...); };

  // The legend's entries, two columns below the plot; and the caption's lines under it.
  std::vector<std::string> caption;
  if (marks.empty()) {
    caption.push_back("No measurement yet");
  } else {
    std::string text = "Latest: " + outcome(f, *marks.back()).text(f, *marks.back());
    // Broken at "; " and ": " into lines of at most 54 characters.
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
      // npos is the largest size_t, so min picks whichever separator comes first, and gives npos
      // only when neither is left.
      const std::size_t end = std::min(text.find("; ", at), text.find(": ", at));
      // The part keeps its ";" or ":" but not the space after it, which the step of end + 2 skips.
      // The space returns below only when parts are joined on one line.
      const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      at = end == std::string::npos ? text.size() : end + 2;
      // The + 1 counts the joining space. A part longer than 54 characters is not split and gets a
      // line to itself.
      if (!line.empty() && line.size() + part.size() + 1 > 54) {
        caption.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + part;
    }
    if (!line.empty()) caption.push_back(line);
  }
  // Also the divisor that sends a legend entry to its column, so two columns of five hold the
  // indices 0 to 9.
  constexpr int kLegendRows = 5;
  const double caption_top = kLegendTop + kLegendRows * kLegendRow + 8;
  // The caption has to be wrapped before this point, because the svg element states its height up
  // front. Two lines give 609 + 34 + 6 = 649 units.
  const double height = caption_top + static_cast<double>(caption.size()) * 17 + 6;

  add("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", num(kWidth), " ", num(height),
      "\" width=\"", num(kWidth), "\" height=\"", num(height), "\" font-family=\"sans-serif\" font-size=\"",
      num(kLabel), "\" class=\"chromaticity-chart\">");
  add("<title>CIE 1931 x, y chromaticity of the reference records</title>");
  add("<defs><clipPath id=\"plot-area\"><rect x=\"", num(kLeft), "\" y=\"", num(kTop), "\" width=\"",
      num(kPlotW), "\" height=\"", num(kPlotH), "\"/></clipPath>");
  add("<pattern id=\"overlap-hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"",
      std::string(kWarning), "\" stroke-width=\"2\"/></pattern></defs>");
  add("<rect x=\"0\" y=\"0\" width=\"", num(kWidth), "\" height=\"", num(height), "\" fill=\"#ffffff\"/>");

  // Grid and axes; tick labels outside the plot, at most six a side.
  const double step = grid_step(v.x1 - v.x0);
  add("<g class=\"grid\" stroke=\"#e0e0e0\" stroke-width=\"1\">");
  // The tick labels wait here while the grid lines go straight to the output. They follow in the
  // axes group, where they don't inherit the grid's stroke.
  std::string labels;
  // The small allowance keeps a line on the view's edge: a quotient that rounding pushes just
  // above 7 still gives 7 and not 8.
  const auto lines_from = [step](double lo) { return static_cast<long>(std::ceil(lo / step - 1e-9)); };
  const auto label = [step](double g) {
    char t[16];
    std::snprintf(t, sizeof t, step < 0.01 ? "%.3f" : "%.2f", std::abs(g) < 1e-9 ? 0.0 : g);
    return std::string(t);
  };
  for (long i = lines_from(v.x0); static_cast<double>(i) * step <= v.x1 + 1e-9; ++i) {
    // Multiplied afresh from a whole number, so rounding errors don't add up from line to line.
    const double g = static_cast<double>(i) * step;
    add("<line x1=\"", num(v.px(g)), "\" y1=\"", num(kTop), "\" x2=\"", num(v.px(g)), "\" y2=\"",
        num(kTop + kPlotH), "\"/>");
    append(labels, "<text class=\"tick\" x=\"", num(v.px(g)), "\" y=\"", num(kTop + kPlotH + 16),
           "\" text-anchor=\"middle\" font-size=\"", num(kSmall), "\">", label(g), "</text>\n");
  }
  for (long i = lines_from(v.y0); static_cast<double>(i) * step <= v.y1 + 1e-9; ++i) {
    const double g = static_cast<double>(i) * step;
    add("<line x1=\"", num(kLeft), "\" y1=\"", num(v.py(g)), "\" x2=\"", num(kLeft + kPlotW), "\" y2=\"",
        num(v.py(g)), "\"/>");
    append(labels, "<text class=\"tick\" x=\"", num(kLeft - 5), "\" y=\"", num(v.py(g) + 4),
           "\" text-anchor=\"end\" font-size=\"", num(kSmall), "\">", label(g), "</text>\n");
  }
  add("</g>");
  o += "<g class=\"axes\" fill=\"#333333\">\n" + labels;
  add("<text class=\"axis-label\" x=\"", num(kLeft + kPlotW / 2), "\" y=\"", num(kTop + kPlotH + 34),
      "\" text-anchor=\"middle\" font-style=\"italic\">x</text>");
  // The y label above the y ticks' column, clear of every tick label.
  add("<text class=\"axis-label\" x=\"4\" y=\"", num(kTop + kPlotH / 2 + 5),
      "\" font-style=\"italic\">y</text>");
  add("</g>");
  add("<rect x=\"", num(kLeft), "\" y=\"", num(kTop), "\" width=\"", num(kPlotW), "\" height=\"", num(kPlotH),
      "\" fill=\"none\" stroke=\"#333333\"/>");

  // Labels test themselves against this list and then join it. The order from here on is thus an
  // order of priority: wavelengths, white points, colour temperatures, record numbers.
  std::vector<Rect> taken;  // text placed so far
  // This group stays open until after the record numbers. Windows, curves and marks outside a
  // zoomed view are cut at the plot's frame, while the axes and the legend lie outside the group.
  add("<g clip-path=\"url(#plot-area)\">");
  // The spectral locus, closed by the line of purples, with wavelengths where they fit.
  std::string d;
  for (const colour::LocusPoint& p : colour::spectral_locus())
    append(d, d.empty() ? "M" : " L", num(v.px(p.x)), " ", num(v.py(p.y)));
  add("<path class=\"locus\" d=\"", d, " Z\" fill=\"none\" stroke=\"#444444\" stroke-width=\"1.5\"/>");
  for (const colour::LocusPoint& p : colour::spectral_locus()) {
    // Labels every 20 nm from 460 to 620. The modulo is also what leaves out the points in
    // between.
    if (p.nm < 460 || p.nm > 620 || p.nm % 20 != 0 || !v.inside(p.x, p.y)) continue;
    const std::string text = std::to_string(p.nm) + " nm";
    const double tx = v.px(p.x) + 6, ty = v.py(p.y) - 4;
    const Rect r = text_rect(tx, ty, text.size(), kSmall);
    add("<circle class=\"locus-mark\" cx=\"", num(v.px(p.x)), "\" cy=\"", num(v.py(p.y)),
        "\" r=\"2.5\" fill=\"#444444\"/>");
    // The dot above is already drawn, so a wavelength without room loses only its text.
    if (!free_at(r, taken)) continue;
    taken.push_back(r);
    add("<text class=\"locus-label\" x=\"", num(tx), "\" y=\"", num(ty), "\" font-size=\"", num(kSmall),
        "\" fill=\"#444444\">", text, "</text>");
  }
  // The windows' boxes keep the locus' and the white points' labels off them.
  std::vector<Rect> boxes;
  for (const Region& r : f.regions)
    if (!r.window.x.empty() && !r.window.y.empty()) {
      const Box b = box_of(r.window.x, r.window.y);
      // The larger y gives the top edge, hence b.y1 before b.y0.
      boxes.push_back({v.px(b.x0), v.py(b.y1), v.px(b.x1), v.py(b.y0)});
    }
  // Captures the lists by reference, so each call also sees the labels placed since the lambda was
  // made.
  const auto label_free = [&](const Rect& r) {
    return free_at(r, taken) &&
           std::none_of(boxes.begin(), boxes.end(), [&](const Rect& b) { return b.meets(r); });
  };
  // White points: D65 (the sRGB samples' white), illuminant C (the catalogue's patches) and the
  // instrument's own white tile, and the stored white reference.
  struct WhitePoint {
    const char* cls = nullptr;
    const char* name = nullptr;
    colour::Xy xy{};
    const char* shape = nullptr;
  };
  const WhitePoint whites[] = {{"d65", "D65", colour::kD65, "cross"},
                               {"illuminant-c", "C", colour::kIlluminantC, "cross"},
                               {"tile-white", "tile", kTileWhite, "diamond"}};
  for (const WhitePoint& w : whites) {
    if (!v.inside(w.xy.x, w.xy.y)) continue;
    const double cx = v.px(w.xy.x), cy = v.py(w.xy.y);
    if (std::string_view(w.shape) == "cross")
      add("<path class=\"", w.cls, "\" d=\"M", num(cx - 5), " ", num(cy), " H", num(cx + 5), " M", num(cx),
          " ", num(cy - 5), " V", num(cy + 5), "\" stroke=\"#000000\" stroke-width=\"2\"><title>", w.name,
          ": x ", decimal(w.xy.x, 4), ", y ", decimal(w.xy.y, 4), "</title></path>");
    else
      add("<path class=\"", w.cls, "\" d=\"M", num(cx), " ", num(cy - 6), " L", num(cx + 6), " ", num(cy),
          " L", num(cx), " ", num(cy + 6), " L", num(cx - 6), " ", num(cy),
          " Z\" fill=\"#ffeb3b\" stroke=\"#000000\" stroke-width=\"1.5\"><title>the instrument's white tile: "
          "x ",
          decimal(w.xy.x, 4), ", y ", decimal(w.xy.y, 4), "</title></path>");
    // The symbol's own area is reserved whether or not its name finds a place.
    taken.push_back({cx - 6, cy - 6, cx + 6, cy + 6});
    const std::size_t chars = std::string_view(w.name).size();
    // Text starts at its x, so a label on the left has to be moved back by its estimated width:
    // "D65" needs 3 * 13.6 * 0.62 = 25.3 units.
    const double tw = static_cast<double>(chars) * kSmall * 0.62;
    // Upper right, upper left, lower right, lower left; the first free place wins. If none is free
    // the name is left out, and only the symbol's tooltip carries it.
    for (const auto& [tx, ty] : {std::pair(cx + 7, cy - 6), std::pair(cx - 7 - tw, cy - 6),
                                 std::pair(cx + 7, cy + 15), std::pair(cx - 7 - tw, cy + 15)}) {
      const Rect r = text_rect(tx, ty, chars, kSmall);
      if (!label_free(r)) continue;
      taken.push_back(r);
      add("<text class=\"white-label\" x=\"", num(tx), "\" y=\"", num(ty), "\" font-size=\"", num(kSmall),
          "\">", w.name, "</text>");
      break;
    }
  }
  // The sRGB gamut and the Planckian locus with colour temperatures.
  add("<path class=\"srgb-gamut\" d=\"M", num(v.px(colour::kSrgbRed.x)), " ", num(v.py(colour::kSrgbRed.y)),
      " L", num(v.px(colour::kSrgbGreen.x)), " ", num(v.py(colour::kSrgbGreen.y)), " L",
      num(v.px(colour::kSrgbBlue.x)), " ", num(v.py(colour::kSrgbBlue.y)),
      " Z\" fill=\"none\" stroke=\"#6a1b9a\" stroke-width=\"1.2\" stroke-dasharray=\"8 4\"/>");
  std::string planck;
  // 1000 K to 25000 K in steps of 2 % (163 points).
  double kelvin = 1000;
  // Counting the points fixes their number whatever the rounding of kelvin. Steps by a ratio suit
  // the curve, on which high temperatures crowd together; the last point is at about 24,700 K.
  for (int point = 0; point <= 162; ++point) {
    const colour::Xy p = colour::planckian(kelvin);
    kelvin *= 1.02;
    append(planck, planck.empty() ? "M" : " L", num(v.px(p.x)), " ", num(v.py(p.y)));
  }
  add("<path class=\"planckian\" d=\"", planck, "\" fill=\"none\" stroke=\"#ef6c00\" stroke-width=\"1.5\"/>");
  for (double k : {1500.0, 2000.0, 2500.0, 3000.0, 4000.0, 5000.0, 6500.0, 10000.0}) {
    const colour::Xy p = colour::planckian(k);
    if (!v.inside(p.x, p.y)) continue;
    // A short tick across the locus: along its normal in x, y.
    const colour::Xy a = colour::planckian(k * 0.99), b = colour::planckian(k * 1.01);
    const double ux = v.px(b.x) - v.px(a.x), uy = v.py(b.y) - v.py(a.y), n = std::hypot(ux, uy);
    // The direction turned by 90 degrees and scaled to 5 units; drawn to both sides of the point,
    // it makes a tick 10 units long.
    const double nx = -uy / n * 5, ny = ux / n * 5;
    add("<line class=\"cct-tick\" x1=\"", num(v.px(p.x) - nx), "\" y1=\"", num(v.py(p.y) - ny), "\" x2=\"",
        num(v.px(p.x) + nx), "\" y2=\"", num(v.py(p.y) + ny), "\" stroke=\"#ef6c00\" stroke-width=\"1.5\"/>");
    const std::string text = decimal(k, 0) + " K";
    const double tw = static_cast<double>(text.size()) * kSmall * 0.62;
    for (const auto& [tx, ty] :
         {std::pair(v.px(p.x) + 5, v.py(p.y) + 17), std::pair(v.px(p.x) - 5 - tw, v.py(p.y) - 7),
          std::pair(v.px(p.x) + 7, v.py(p.y) - 7), std::pair(v.px(p.x) - 5 - tw, v.py(p.y) + 17)}) {
      const Rect r = text_rect(tx, ty, text.size(), kSmall);
      if (!label_free(r)) continue;
      taken.push_back(r);
      add("<text class=\"cct-label\" x=\"", num(tx), "\" y=\"", num(ty), "\" font-size=\"", num(kSmall),
          "\" fill=\"#b35400\">", text, "</text>");
      break;
    }
  }

  // The windows: each box where samples are accepted, stored +-0.025 in true x, y (half-open).
  std::vector<bool> overlapping(kRecords, false), meeting(kRecords, false), never(kRecords, false);
  for (const Overlap& ov : f.overlaps)
    overlapping[static_cast<std::size_t>(ov.first)] = overlapping[static_cast<std::size_t>(ov.second)] = true;
  for (const BoxesMeet& b : f.boxes_meet)
    meeting[static_cast<std::size_t>(b.first)] = meeting[static_cast<std::size_t>(b.second)] = true;
  for (const Shadow& s : f.shadowed) never[static_cast<std::size_t>(s.record)] = true;
  add("<g class=\"windows\">");
  for (const Region& r : f.regions) {
    const int n = r.window.record;
    if (r.window.x.empty() || r.window.y.empty()) continue;
    const auto at = static_cast<std::size_t>(n);
    const Box b = box_of(r.window.x, r.window.y);
    const double x = r.x / 100.0, y = r.y / 100.0;
    // Record 0 is the white reference and is filled at full luminance. For the others r.c is taken
    // as a percentage and capped: 45 gives 0.45, and 120 gives 1.
    const double Y = n == 0 ? 1.0 : std::min(1.0, r.c / 100.0);
    std::string style;
    // One state shows at a time, the strongest first: never found is a grey dotted outline without
    // fill, an overlap a thick red border, and boxes that only meet a dashed dark one.
    if (never[at])
      style = "fill=\"none\" stroke=\"#757575\" stroke-width=\"1.5\" stroke-dasharray=\"2 3\"";
    else
      style = "fill=\"" + srgb_of_xyY(x, y, Y) + "\" fill-opacity=\"0.5\" stroke=\"" +
              (overlapping[at] ? std::string(kWarning) + "\" stroke-width=\"2.5\""
                               : "#333333\" stroke-width=\"1\"") +
              (!overlapping[at] && meeting[at] ? " stroke-dasharray=\"6 3\"" : "");
    std::string title = "record " + std::to_string(n) + " (" + std::string(kind_name(r.kind)) + "): x " +
                        format_hundredths(r.x) + ", y " + format_hundredths(r.y) +
                        (f.white ? ", clear " + count_range(r.window.clear) : "");
    if (r.lab)
      title += "; L*a*b* " + decimal(r.lab->L, 1) + ", " + decimal(r.lab->a, 1) + ", " +
               decimal(r.lab->b, 1) + "; window dE00 " + decimal(r.de_edge_min, 1) + " to " +
               decimal(r.de_edge_max, 1) + " at its edge";
    if (never[at]) title += "; never found";
    add("<rect class=\"window\" data-record=\"", std::to_string(n), "\" data-kind=\"",
        std::string(kind_name(r.kind)), "\" data-overlap=\"", (overlapping[at] ? "true" : "false"),
        "\" data-never-found=\"", (never[at] ? "true" : "false"), "\" x=\"", num(v.px(b.x0)), "\" y=\"",
        num(v.py(b.y1)), "\" width=\"", num((b.x1 - b.x0) * v.scale()), "\" height=\"",
        num((b.y1 - b.y0) * v.scale()), "\" ", style, "><title>", esc(title), "</title></rect>");
  }
  // Drawn after all the windows, so that the hatching lies on top of both of the boxes concerned.
  for (const Overlap& ov : f.overlaps) {
    // The cells both accept, at their true extent.
    const Box b = box_of(ov.x, ov.y);
    std::string title =
        "records " + std::to_string(ov.first) + " and " + std::to_string(ov.second) + " both accept clear " +
        count_range(ov.clear) + ": " +
        (ov.covered ? "neither is found there" : "record " + std::to_string(ov.first) + " is found");
    if (ov.de) title += "; stored colours dE00 " + decimal(*ov.de, 1) + " apart";
    add("<rect class=\"overlap\" data-records=\"", std::to_string(ov.first), " ", std::to_string(ov.second),
        "\" x=\"", num(v.px(b.x0)), "\" y=\"", num(v.py(b.y1)), "\" width=\"", num((b.x1 - b.x0) * v.scale()),
        "\" height=\"", num((b.y1 - b.y0) * v.scale()),
        "\" fill=\"url(#overlap-hatch)\" fill-opacity=\"0.6\" stroke=\"", kWarning,
        "\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\"><title>", esc(title), "</title></rect>");
  }
  add("</g>");

  // Needs both record 0's region and a valid white; the region lookup can come back null.
  if (const Region* w = f.region(0); w && f.white) {
    const double cx = v.px(w->x / 100.0), cy = v.py(w->y / 100.0);
    add("<circle class=\"white\" cx=\"", num(cx), "\" cy=\"", num(cy),
        "\" r=\"5\" fill=\"#ffffff\" stroke=\"#000000\" stroke-width=\"2\"><title>white reference: x ",
        format_hundredths(w->x), ", y ", format_hundredths(w->y), ", clear ", std::to_string(f.white_clear),
        f.white_cct ? ", CCT " + decimal(f.white_cct->kelvin, 0) + " K" : std::string(), "</title></circle>");
    // Radius 5 plus half the stroke of 2.
    taken.push_back({cx - 6, cy - 6, cx + 6, cy + 6});
  }

  // The trail, oldest faintest, and the latest measurement.
  if (!marks.empty()) {
    // Stops before the last mark, which gets its own larger dot below.
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
      // Age is a fraction that stays below 1, so opacity stays above 0.15. With five marks the
      // oldest has age 0.8 and opacity 0.29, and the one before the latest has age 0.2 and opacity
      // 0.71.
      const double age = static_cast<double>(marks.size() - 1 - i) / static_cast<double>(marks.size());
      const double cx = v.px(*marks[i]->x / 100.0), cy = v.py(*marks[i]->y / 100.0);
      add("<circle class=\"trail-point\" cx=\"", num(cx), "\" cy=\"", num(cy),
          "\" r=\"3.5\" fill=\"#1f4aa0\" ", "fill-opacity=\"", decimal(0.85 - 0.7 * age, 2), "\"/>");
    }
    const Mark& last = *marks.back();
    const Outcome out = outcome(f, last);
    const double cx = v.px(*last.x / 100.0), cy = v.py(*last.y / 100.0);
    // Nothing found: a dashed line to the nearest window's stored x, y.
    if (const Region* near = out.nearest ? f.region(*out.nearest) : nullptr)
      add("<line class=\"nearest\" data-record=\"", std::to_string(*out.nearest), "\" x1=\"", num(cx),
          "\" y1=\"", num(cy), "\" x2=\"", num(v.px(near->x / 100.0)), "\" y2=\"", num(v.py(near->y / 100.0)),
          "\" stroke=\"", kWarning, "\" stroke-width=\"1.5\" stroke-dasharray=\"5 4\"/>");
    add("<circle class=\"latest\" data-found=\"", (out.found ? std::to_string(*out.found) : "none"),
        "\" cx=\"", num(cx), "\" cy=\"", num(cy), "\" r=\"6\" fill=\"", (out.found ? "#1f4aa0" : kWarning),
        "\" stroke=\"#ffffff\" stroke-width=\"2\"><title>", esc(out.text(f, last)), "</title></circle>");
    taken.push_back({cx - 7, cy - 7, cx + 7, cy + 7});
  }

  // The record numbers last, so that nothing covers them: records stored at the same x, y share
  // one label ("3, 5"); each label takes the first free place about its box, else one further out
  // with a leader line to the box's corner.
  std::vector<const Region*> order;
  for (const Region& r : f.regions)
    if (!r.window.x.empty() && !r.window.y.empty()) order.push_back(&r);
  std::vector<bool> done(order.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (done[i]) continue;
    std::string text;
    std::string records_attr;
    bool warn = false, all_never = true;
    // Starting at i is enough: had an earlier window shared this position, this one would already
    // be done.
    for (std::size_t j = i; j < order.size(); ++j) {
      if (order[j]->x != order[i]->x || order[j]->y != order[i]->y) continue;
      done[j] = true;
      const int n = order[j]->window.record;
      text += (text.empty() ? "" : ", ") + std::to_string(n);
      records_attr += (records_attr.empty() ? "" : " ") + std::to_string(n);
      // One overlapping record is enough to colour a shared label as a warning, but it turns grey
      // and italic only if all its records are never found.
      warn = warn || overlapping[static_cast<std::size_t>(n)];
      all_never = all_never && never[static_cast<std::size_t>(n)];
    }
    // A shared label is placed about the box of its first record, even if the others' windows
    // differ in size.
    const Box b = box_of(order[i]->window.x, order[i]->window.y);
    const double left = v.px(b.x0), right = v.px(b.x1), top = v.py(b.y1), bottom = v.py(b.y0);
    const double w = static_cast<double>(text.size()) * kLabel * 0.62;
    struct Place {
      double x, y;
      bool leader;
    };
    // In order of preference: the four corners inside the box, then above and below it, and last
    // the four places 14 units to the side that need a leader line.
    const Place places[] = {{left + 3, top + kLabel, false},
                            {right - 3 - w, top + kLabel, false},
                            {left + 3, bottom - 4, false},
                            {right - 3 - w, bottom - 4, false},
                            {left, top - 4, false},
                            {right - w, top - 4, false},
                            {left, bottom + kLabel, false},
                            {right - w, bottom + kLabel, false},
                            {left - w - 14, top - 8, true},
                            {right + 14, top - 8, true},
                            {left - w - 14, bottom + kLabel + 8, true},
                            {right + 14, bottom + kLabel + 8, true}};
    const Place* chosen = nullptr;
    for (const Place& p : places)
      if (free_at(text_rect(p.x, p.y, text.size(), kLabel), taken)) {
        chosen = &p;
        break;
      }
    // Unlike the other labels, a record number isn't dropped for want of room; it falls back to
    // the upper left corner, over whatever is there.
    if (chosen == nullptr) chosen = &places[0];
    taken.push_back(text_rect(chosen->x, chosen->y, text.size(), kLabel));
    const char* fill = all_never ? "#616161" : warn ? kWarning : kInk;
    if (chosen->leader) {
      // Leader places lie wholly to one side of the box, so comparing the text's start and
      // baseline with left and top is enough to find the nearest corner.
      const double corner_x = chosen->x < left ? left : right, corner_y = chosen->y < top ? top : bottom;
      // The line ends one unit short of the text, at its right end if the label is on the left,
      // otherwise at its start.
      const double end_x = chosen->x < left ? chosen->x + w + 1 : chosen->x - 1;
      add("<line class=\"leader\" x1=\"", num(corner_x), "\" y1=\"", num(corner_y), "\" x2=\"", num(end_x),
          "\" y2=\"", num(chosen->y - kLabel * 0.3), "\" stroke=\"", fill, "\" stroke-width=\"1\"/>");
    }
    // The white outline is painted beneath the letters, which keeps the number readable on a
    // coloured fill or hatching.
    add("<text class=\"label\" data-record=\"", std::to_string(order[i]->window.record), "\" data-records=\"",
        records_attr, "\" x=\"", num(chosen->x), "\" y=\"", num(chosen->y), "\" font-size=\"", num(kLabel),
        "\" font-weight=\"bold\"", all_never ? " font-style=\"italic\"" : "", " fill=\"", fill,
        "\" paint-order=\"stroke\" stroke=\"#ffffff\" stroke-width=\"3\">", text, "</text>");
  }
  add("</g>");

  // The legend: what each mark means, in two columns below the plot.
  add("<g class=\"legend\" font-size=\"", num(kSmall), "\" fill=\"", kInk, "\">");
  const double col[2] = {8, kWidth / 2 + 8};
  // Marks are drawn about their own origin, and the group's translation puts them in place. Index
  // 7 is column 1, row 2: x 248, y 506 + 38 = 544. An index of 10 or more would run past col.
  const auto entry = [&](int index, const std::string& mark, const char* text) {
    const double x = col[index / kLegendRows], y = kLegendTop + (index % kLegendRows) * kLegendRow;
    add("<g transform=\"translate(", num(x), " ", num(y), ")\">", mark, "<text x=\"24\" y=\"4\">", text,
        "</text></g>");
  };
  entry(0, "<rect x=\"0\" y=\"-6\" width=\"18\" height=\"10\" fill=\"#b0bec5\" stroke=\"#333333\"/>",
        "window: x, y accepted");
  entry(1,
        std::string(
            "<rect x=\"0\" y=\"-6\" width=\"18\" height=\"10\" fill=\"url(#overlap-hatch)\" stroke=\"") +
            kWarning + "\" stroke-width=\"2\"/>",
        "shared by two windows");
  entry(2,
        "<rect x=\"0\" y=\"-6\" width=\"18\" height=\"10\" fill=\"none\" stroke=\"#757575\" "
        "stroke-width=\"1.5\" "
        "stroke-dasharray=\"2 3\"/>",
        "never found");
  entry(3, "<circle cx=\"9\" cy=\"0\" r=\"4\" fill=\"#ffffff\" stroke=\"#000000\" stroke-width=\"2\"/>",
        "stored white");
  entry(4,
        "<circle cx=\"3\" cy=\"0\" r=\"3\" fill=\"#1f4aa0\" fill-opacity=\"0.3\"/><circle cx=\"12\" cy=\"0\" "
        "r=\"5\" fill=\"#1f4aa0\"/>",
        "measurements, latest");
  entry(5, "<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#ef6c00\" stroke-width=\"2\"/>",
        "Planckian locus");
  entry(6,
        "<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#6a1b9a\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"6 3\"/>",
        "sRGB gamut");
  entry(7, "<path d=\"M4 0 H14 M9 -5 V5\" stroke=\"#000000\" stroke-width=\"2\"/>", "D65, illuminant C");
  entry(8, "<path d=\"M9 -6 L15 0 L9 6 L3 0 Z\" fill=\"#ffeb3b\" stroke=\"#000000\"/>",
        "white tile: sensor light");
  entry(9, "<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#444444\" stroke-width=\"1.5\"/>",
        "spectral locus");
  add("</g>");

  // The baselines run from 622 in steps of 17, the line height reserved in the total above. The
  // text is escaped only now, so that the wrapping counted visible characters and couldn't split
  // an entity.
  for (std::size_t i = 0; i < caption.size(); ++i)
    add("<text class=\"outcome\" x=\"8\" y=\"", num(caption_top + 13 + 17 * static_cast<double>(i)),
        "\" font-size=\"", num(kSmall), "\">", esc(caption[i]), "</text>");
  add("</svg>");
  return o;
}

nlohmann::json chart_json(const Findings& f, const std::vector<Mark>& log, const ChartOptions& opt) {
  using nlohmann::json;
  // Stays JSON null when the log has no mark to draw.
  json latest = nullptr;
  const auto marks = drawn(log, opt.trail);
  if (!marks.empty()) {
    const Mark& m = *marks.back();
    const Outcome out = outcome(f, m);
    // Absent values become null instead of being left out, so the keys are the same for every
    // measurement.
    const auto maybe = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    // Hundredths are turned into plain chromaticity here, and the offsets dx and dy likewise: 31
    // becomes 0.31.
    latest = {{"x", *m.x / 100.0},
              {"y", *m.y / 100.0},
              {"clear", *m.clear},
              {"action", m.action},
              {"found", out.found ? json(*out.found) : json(nullptr)},
              {"nearest", out.nearest ? json(*out.nearest) : json(nullptr)},
              {"dx", out.dx / 100.0},
              {"dy", out.dy / 100.0},
              {"nearest_dE00", out.nearest_de ? json(*out.nearest_de) : json(nullptr)},
              {"dE00", out.nearest_de ? json(out.de) : json(nullptr)},
              {"L", maybe(m.L)},
              {"a", maybe(m.a)},
              {"b", maybe(m.b)},
              {"cct", maybe(m.cct)},
              {"duv", maybe(m.duv)},
              {"text", out.text(f, m)}};
  }
  return {{"svg", chart_svg(f, log, opt)}, {"check", check_json(f)}, {"latest", latest}};
}

}  // namespace records
