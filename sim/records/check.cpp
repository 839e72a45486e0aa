/*
 * Works out which stored reference records the identification can really tell apart, and reports
 * the result as text, JSON or warning lines. check() builds a Findings in stages: a region for
 * each marked record, then colours and extents if record 0 holds a white, then pairwise window
 * comparisons, with identified_record replayed over the cells to see which record is found. The
 * later stages look regions up by record number, so the regions must be complete first. The
 * reporters and place() only read the Findings. check_warnings picks its lines out of check_text
 * by prefix, so the line beginnings there act as an interface.
 */
#include "check.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>

namespace records {

namespace {

// Joins two stored bytes, high byte first: 0x01, 0x2C gives 300. The result is unsigned, so
// callers reading x or y narrow it to int16_t to recover the sign: 0xFF, 0x09 is 65289 here and
// -247, meaning -2.47, after the cast.
[[nodiscard]] std::uint32_t field(const Bytes& b, unsigned first) {
  return static_cast<std::uint32_t>(b[first] << 8 | b[first + 1]);
}

[[nodiscard]] bool meets(Span a, Span b) {
  return !intersect(a, b).empty();
}

// Joins numbers as prose: {1, 4, 7} gives "1, 4 and 7", {1, 4} gives "1 and 4". The test for the
// first element comes before the test for the last, so a single number gets no "and".
[[nodiscard]] std::string list(const std::vector<int>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i)
    s += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + std::to_string(v[i]);
  return s;
}

[[nodiscard]] std::string records_word(const std::vector<int>& v) {
  return (v.size() == 1 ? "record " : "records ") + list(v);
}

// Gives both ends of the span, each inclusive, or null when it is empty, so a reader can tell
// "accepts nothing" from a span of one value, which has two equal ends.
[[nodiscard]] nlohmann::json span_json(Span s, bool hundredths) {
  if (s.empty()) return nullptr;
  if (hundredths) return nlohmann::json::array({s.lo / 100.0, s.hi / 100.0});
  return nlohmann::json::array({s.lo, s.hi});
}

[[nodiscard]] std::string kind_text(const Region& r) {
  return std::string(kind_name(r.kind));
}

// The records the identification finds for the measurements of `region` (its x, y cells and
// clear counts), in rising order. Along one cell's clear counts the first accepting window
// changes only where some window's clear range begins or ends, so those counts stand for all.
[[nodiscard]] std::vector<int> found_in(const Windows& w, const Window& region) {
  std::vector<int> found;
  if (region.empty()) return found;
  for (std::int32_t mx = region.x.lo; mx <= region.x.hi; ++mx)
    for (std::int32_t my = region.y.lo; my <= region.y.hi; ++my) {
      // The lowest count is tested in any case; the loop below adds each count where the answer
      // can change. For a region of 1000 to 1400 and a window accepting 1100 to 1200, the counts
      // tried are 1000, 1100 and 1201.
      std::vector<std::int32_t> at{region.clear.lo};
      for (const Window& e : w.of) {
        // A window that does not hold this x, y cell cannot accept at any count here, so its
        // limits add no point to test.
        if (e.empty() || !e.x.contains(mx) || !e.y.contains(my)) continue;
        if (region.clear.contains(e.clear.lo)) at.push_back(e.clear.lo);
        // Both ends are inclusive, so the answer can change at the count after hi, not at hi
        // itself.
        if (region.clear.contains(e.clear.hi + 1)) at.push_back(e.clear.hi + 1);
      }
      for (std::int32_t mc : at) {
        const int n = identified_record(w, mx, my, static_cast<std::uint32_t>(mc));
        // A negative number means no record was found. Repeated counts in `at` do no harm, because
        // a record is added only once.
        if (n >= 0 && std::find(found.begin(), found.end(), n) == found.end()) found.push_back(n);
      }
    }
  std::sort(found.begin(), found.end());
  return found;
}

// The stored colour of a window in CIELAB: its x, y at the brightness it expects relative to the
// white's clear count.
[[nodiscard]] std::optional<colour::Lab> stored_lab(const Region& r, const Findings& f) {
  // The zero test guards the division below: brightness is a ratio to the white's clear count,
  // with the white itself at 1.
  if (!f.reference || f.white_clear == 0) return std::nullopt;
  return colour::lab_of(r.x / 100.0, r.y / 100.0, static_cast<double>(r.window.expected) / f.white_clear,
                        *f.reference);
}

// The least and greatest CIEDE2000 from `from` over the edge of a box of true x, y at luminance Y.
std::pair<double, double> edge_range(const colour::Lab& from, double x0, double x1, double y0, double y1,
                                     double Y, const colour::Xyz& white) {
  constexpr int kSteps = 16;  // points along each side
  double lo = 1e9, hi = 0;
  for (int side = 0; side < 4; ++side)
    for (int i = 0; i < kSteps; ++i) {
      // t stays below 1, so each side leaves out its end corner, which the next side starts from.
      // The four sides thus give 64 distinct steps around the box, with each corner visited once.
      const double t = static_cast<double>(i) / kSteps;
      const double x = side == 0 ? x0 + t * (x1 - x0) : side == 1 ? x1 : side == 2 ? x1 - t * (x1 - x0) : x0;
      const double y = side == 0 ? y0 : side == 1 ? y0 + t * (y1 - y0) : side == 2 ? y1 : y1 - t * (y1 - y0);
      const auto edge = colour::lab_of(x, y, Y, white);
      // A point without a CIELAB value is left out of the range instead of counting as distance 0.
      if (!edge) continue;
      const double d = colour::de2000(from, *edge);
      lo = std::min(lo, d), hi = std::max(hi, d);
    }
  // lo still exceeds hi only if no point could be converted; the starting 1e9 must not leak out as
  // a distance, so the range becomes 0 to 0.
  return lo > hi ? std::pair(0.0, 0.0) : std::pair(lo, hi);
}

// How far the window of `r` reaches from its stored colour, in CIEDE2000: over the edge of
// every true x, y that rounds into its spans (stored +-0.025), over the half hundredth that
// rounds to the stored values themselves, and at its clear limits.
void window_extent(Region& r, const Findings& f) {
  // A span names rounded values, so the true values reach half a hundredth past each end: 43 to 47
  // covers 0.425 to 0.475.
  constexpr double kHalfCell = 0.005;
  const double Y = static_cast<double>(r.window.expected) / f.white_clear;
  const double x0 = r.x / 100.0, y0 = r.y / 100.0;
  const Window& w = r.window;
  if (!w.x.empty() && !w.y.empty())
    std::tie(r.de_edge_min, r.de_edge_max) =
        edge_range(*r.lab, w.x.lo / 100.0 - kHalfCell, w.x.hi / 100.0 + kHalfCell, w.y.lo / 100.0 - kHalfCell,
                   w.y.hi / 100.0 + kHalfCell, Y, *f.reference);
  r.de_rounding =
      edge_range(*r.lab, x0 - kHalfCell, x0 + kHalfCell, y0 - kHalfCell, y0 + kHalfCell, Y, *f.reference)
          .second;
  // With no accepted counts both clear distances keep their 0, which is not a measured distance;
  // the reporters test the span before showing them.
  if (r.window.clear.empty()) return;
  // Holds x, y at the stored values and varies only the brightness, so the two distances show the
  // effect of the clear count alone.
  const auto at_count = [&](std::int32_t count) {
    const auto l = colour::lab_of(x0, y0, static_cast<double>(count) / f.white_clear, *f.reference);
    return l ? colour::de2000(*r.lab, *l) : 0.0;
  };
  r.de_clear_lo = at_count(r.window.clear.lo);
  r.de_clear_hi = at_count(r.window.clear.hi);
}

// The record nearest in CIEDE2000 to a measurement (x, y in hundredths, its clear count), and
// the distance; nullopt without a white or a record with a colour.
struct Nearest {
  int record = 0;
  double de = 0;
};
// Takes x, y as plain chromaticity, so callers holding hundredths divide by 100 first; clear is a
// count and is scaled by the white's here.
[[nodiscard]] std::optional<Nearest> nearest_to(const Findings& f, double x, double y, double clear) {
  if (!f.reference || f.white_clear == 0) return std::nullopt;
  const auto m = colour::lab_of(x, y, clear / f.white_clear, *f.reference);
  if (!m) return std::nullopt;
  std::optional<Nearest> best;
  for (const Region& r : f.regions) {
    // A record with an empty window cannot be found, so it must not be named as the nearest
    // either.
    if (!r.lab || r.window.empty()) continue;
    const double d = colour::de2000(*m, *r.lab);
    // The strict comparison keeps the earlier region when two distances are equal.
    if (!best || d < best->de) best = Nearest{r.window.record, d};
  }
  return best;
}

}  // namespace

// Searches by record number because regions holds marked records only, so position and number can
// differ: with just records 0 and 3 marked, record 3 sits at index 1. The pointer refers into
// `regions` and lasts only while that vector is unchanged.
const Region* Findings::region(int n) const {
  const auto it =
      std::find_if(regions.begin(), regions.end(), [n](const Region& r) { return r.window.record == n; });
  return it == regions.end() ? nullptr : &*it;
}

std::string hundredths_range(Span s) {
  if (s.empty()) return "none";
  return s.lo == s.hi ? format_hundredths(s.lo) : format_hundredths(s.lo) + " to " + format_hundredths(s.hi);
}
std::string count_range(Span s) {
  if (s.empty()) return "none";
  return s.lo == s.hi ? std::to_string(s.lo) : std::to_string(s.lo) + " to " + std::to_string(s.hi);
}

Findings check(const Image& image) {
  Findings f;
  const std::vector<Row> rows = decode_image(image);
  std::array<RecordBytes, kRecords> bytes{};
  for (int n = 0; n < kRecords; ++n)
    std::copy_n(image.begin() + std::ptrdiff_t{n} * kRecordSize, kRecordSize,
                bytes[static_cast<std::size_t>(n)].begin());
  const Windows w = windows(bytes);
  f.white = w.white;
  f.white_clear = w.white_clear;

  for (const Row& row : rows) {
    const auto n = static_cast<std::size_t>(row.record);
    // These two lists are filled before the marker test below, so a foreign record is reported
    // even when it is unmarked and gets no region.
    if (row.kind == Kind::foreign) f.foreign.push_back(row.record);
    if (row.kind == Kind::colour && !f.white) f.colours_without_white.push_back(row.record);
    if (bytes[n][kMarkerByte] != kRecordMarker) continue;
    Region r;
    r.window = w.of[n];
    r.kind = row.kind;
    // x and y are signed in storage, while c is a count and stays unsigned.
    r.x = static_cast<std::int16_t>(field(bytes[n], kXField));
    r.y = static_cast<std::int16_t>(field(bytes[n], kYField));
    r.c = field(bytes[n], kCField);
    f.regions.push_back(r);
  }

  if (f.white) {
    const double wx = static_cast<std::int16_t>(field(bytes[0], kXField)) / 100.0;
    const double wy = static_cast<std::int16_t>(field(bytes[0], kYField)) / 100.0;
    f.reference = colour::stored_white(wx, wy);
    f.white_cct = colour::cct({wx, wy});
    for (Region& r : f.regions) {
      // The colour has to be set first, since window_extent measures from it.
      r.lab = stored_lab(r, f);
      if (r.lab) window_extent(r, f);
    }
  }
  // Without a white nothing is identified, and no window has clear counts to compare.
  if (!f.white) return f;

  for (std::size_t i = 0; i < f.regions.size(); ++i) {
    const Window& later = f.regions[i].window;
    // j stays below i, so each pair is compared once, with the record that comes first in
    // `regions` as the earlier one.
    for (std::size_t j = 0; j < i; ++j) {
      const Window& earlier = f.regions[j].window;
      const Window both = overlap(earlier, later);
      if (!both.empty()) {
        Overlap ov{earlier.record, later.record, both.x, both.y, both.clear, {}, false, {}, 0, {}, false};
        if (f.regions[j].lab && f.regions[i].lab)
          ov.de = colour::de2000(*f.regions[j].lab, *f.regions[i].lab);
        f.overlaps.push_back(std::move(ov));
      } else if (!earlier.empty() && !later.empty() && meets(earlier.x, later.x) &&
                 meets(earlier.y, later.y)) {
        // The x and y spans were just seen to meet and neither window is empty, so what keeps the
        // two apart is their clear counts.
        f.boxes_meet.push_back({earlier.record, later.record, both.x, both.y});
      }
    }
    if (later.empty()) {
      // An x, y box without clear counts means no measurement can reach the record, which the
      // empty `by` list expresses. A record whose x or y span is empty is not listed as shadowed.
      if (!later.x.empty() && !later.y.empty()) f.shadowed.push_back({later.record, {}});
      continue;
    }
    // Replaying the identification over the record's own window also catches a record hidden by
    // several others together, none of which covers it alone. If its own number is missing from
    // the result, the numbers that did turn up are the ones that hide it.
    std::vector<int> found = found_in(w, later);
    if (std::find(found.begin(), found.end(), later.record) == found.end())
      f.shadowed.push_back({later.record, std::move(found)});
  }
  // Cells are remembered by x, y alone and in the order the overlaps were discovered, so a cell
  // shared by three records is spelled out once.
  std::vector<std::pair<std::int32_t, std::int32_t>> listed;  // cells already in an earlier overlap's list
  for (Overlap& ov : f.overlaps) {
    Window shared;
    shared.record = ov.first;
    shared.x = ov.x, shared.y = ov.y, shared.clear = ov.clear;
    // Both records accept the whole shared region, so any number below ov.first that turns up here
    // belongs to a record that takes part of it from them.
    const std::vector<int> found = found_in(w, shared);
    for (int n : found)
      if (n < ov.first) ov.before.push_back(n);
    ov.covered = std::find(found.begin(), found.end(), ov.first) == found.end();
    // Both ends count: x 43 to 45 and y 40 to 41 make 3 * 2 = 6 cells.
    ov.cells =
        static_cast<std::size_t>(ov.x.hi - ov.x.lo + 1) * static_cast<std::size_t>(ov.y.hi - ov.y.lo + 1);
    // Neither record of the pair is found here, so there is no win to compare with the nearest
    // colour.
    if (ov.covered) continue;
    // Cells where the first match is not the nearest record, at the middle of the shared counts.
    const auto mc = static_cast<std::uint32_t>(ov.clear.lo + (ov.clear.hi - ov.clear.lo) / 2);
    for (std::int32_t mx = ov.x.lo; mx <= ov.x.hi; ++mx)
      for (std::int32_t my = ov.y.lo; my <= ov.y.hi; ++my) {
        const int n = identified_record(w, mx, my, mc);
        const auto near = nearest_to(f, mx / 100.0, my / 100.0, mc);
        const Region* found_region = f.region(n);
        // Comparing needs a found record with a colour and a different nearest one. This test
        // comes before the lookup in `listed`, so listed_before is set only by cells that would
        // otherwise have been reported.
        if (n < 0 || !near || near->record == n || !found_region || !found_region->lab) continue;
        if (std::find(listed.begin(), listed.end(), std::pair(mx, my)) != listed.end()) {
          ov.listed_before = true;
          continue;
        }
        listed.emplace_back(mx, my);
        // Dereferenced below without a test: nearest_to has already converted the same x, y and
        // count, or the cell would have been skipped.
        const auto m =
            colour::lab_of(mx / 100.0, my / 100.0, static_cast<double>(mc) / f.white_clear, *f.reference);
        ov.nearer.push_back({mx, my, mc, n, near->record, colour::de2000(*m, *found_region->lab), near->de});
      }
  }
  const auto pair_order = [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second) < std::pair(b.first, b.second);
  };
  // Pairs were gathered by rising second record; sorting orders them by the first. Pair 1, 2 is
  // discovered before 0, 3 but is listed after it.
  std::sort(f.overlaps.begin(), f.overlaps.end(), pair_order);
  std::sort(f.boxes_meet.begin(), f.boxes_meet.end(), pair_order);
  return f;
}

// Without a usable white the result stays empty. The colour and the nearest record are separate: a
// measurement can have a CIELAB value while no record has one to compare. `de` is then 0 by
// default, so test `nearest` before reading it.
Placement place(const Findings& f, double x, double y, double clear) {
  Placement p;
  if (!f.reference || f.white_clear == 0) return p;
  p.lab = colour::lab_of(x, y, clear / f.white_clear, *f.reference);
  if (const auto near = nearest_to(f, x, y, clear)) p.nearest = near->record, p.de = near->de;
  return p;
}

// Writes the white, the windows, the findings and then the notes. Each line must end in a newline
// and each finding must keep its prefix, because check_warnings splits and filters this text.
std::string check_text(const Findings& f) {
  std::string out;
  char line[400];
  if (f.white) {
    std::snprintf(line, sizeof line, "white: record 0, clear count %u", static_cast<unsigned>(f.white_clear));
    out += line;
    if (f.white_cct) {
      std::snprintf(line, sizeof line, ", CCT %.0f K, Duv %+.4f (of its stored x, y)", f.white_cct->kelvin,
                    f.white_cct->duv);
      out += line;
    }
    out += "\n";
  } else {
    out += "white: none (record 0's kind byte is not 0x45): nothing is identified\n";
  }
  for (const Region& r : f.regions) {
    const Window& w = r.window;
    if (w.x.empty() && w.y.empty()) continue;
    // Expected counts derive from the white, so without one only the x, y box is worth printing.
    if (!f.white) {
      std::snprintf(line, sizeof line, "record %2d %-7s x %s  y %s  (no white: no clear counts expected)\n",
                    w.record, kind_text(r).c_str(), hundredths_range(w.x).c_str(),
                    hundredths_range(w.y).c_str());
      out += line;
      continue;
    }
    std::snprintf(line, sizeof line, "record %2d %-7s x %s  y %s  clear %s (expects %.1f)\n", w.record,
                  kind_text(r).c_str(), hundredths_range(w.x).c_str(), hundredths_range(w.y).c_str(),
                  count_range(w.clear).c_str(), static_cast<double>(w.expected));
    out += line;
    if (r.lab) {
      std::snprintf(line, sizeof line,
                    "          L*a*b* %.1f, %.1f, %.1f; dE00 to the x, y edge %.1f to %.1f", r.lab->L,
                    r.lab->a, r.lab->b, r.de_edge_min, r.de_edge_max);
      out += line;
      if (!w.clear.empty()) {
        std::snprintf(line, sizeof line, ", to the clear limits %.1f and %.1f", r.de_clear_lo, r.de_clear_hi);
        out += line;
      }
      std::snprintf(line, sizeof line, "; the rounding alone up to %.1f", r.de_rounding);
      out += line;
      out += "\n";
    }
  }
  for (const Overlap& o : f.overlaps) {
    // Picks one of three endings. With first 2, second 5 and before {1}, it reads "record 2 wins
    // there, except where record 1 is found first"; if record 1 takes the whole region, the text
    // says neither is found; with `before` empty, record 2 simply wins.
    std::string winner = "record " + std::to_string(o.first) + " wins there";
    if (o.covered)
      winner = records_word(o.before) + (o.before.size() == 1 ? " is" : " are") +
               " found first everywhere: neither is found there";
    else if (!o.before.empty())
      winner += ", except where " + records_word(o.before) + (o.before.size() == 1 ? " is" : " are") +
                " found first";
    std::snprintf(line, sizeof line, "overlap: records %d and %d both accept x %s, y %s, clear %s: %s",
                  o.first, o.second, hundredths_range(o.x).c_str(), hundredths_range(o.y).c_str(),
                  count_range(o.clear).c_str(), winner.c_str());
    out += line;
    if (o.de) {
      std::snprintf(line, sizeof line, " (stored colours dE00 %.1f apart)", *o.de);
      out += line;
    }
    out += "\n";
    // The cells of one overlap were tested at the same middle count, so the first cell's count can
    // speak for them all.
    if (!o.nearer.empty()) {
      std::snprintf(
          line, sizeof line,
          "nearer: records %d and %d share %zu x, y cells; at clear %u the record found is not the nearest "
          "in %zu%s:",
          o.first, o.second, o.cells, static_cast<unsigned>(o.nearer.front().clear), o.nearer.size(),
          o.listed_before ? " more" : "");
      out += line;
      for (const NearerCell& c : o.nearer) {
        std::snprintf(line, sizeof line, " x %s y %s finds %d (dE00 %.1f), nearest %d (%.1f);",
                      format_hundredths(c.x).c_str(), format_hundredths(c.y).c_str(), c.found, c.de_found,
                      c.nearest, c.de_nearest);
        out += line;
      }
      // Each cell's text ends in a semicolon, and the last one becomes the line's newline. This
      // relies on the list not being empty, as tested above.
      out.back() = '\n';
    }
  }
  for (const Shadow& s : f.shadowed) {
    if (s.by.empty())
      std::snprintf(line, sizeof line,
                    "shadowed: record %d is never found: no measured clear count reaches what it expects\n",
                    s.record);
    else
      std::snprintf(line, sizeof line,
                    "shadowed: record %d is never found: %s %s found first wherever it accepts\n", s.record,
                    records_word(s.by).c_str(), s.by.size() == 1 ? "is" : "are");
    out += line;
  }
  if (!f.colours_without_white.empty())
    out += "no white: the image holds colours but no white in record 0 (colours: " +
           records_word(f.colours_without_white) + "); the instrument identifies nothing without one\n";
  for (int n : f.foreign) {
    // A region exists only for a marked record, so its presence separates a record with an
    // unfitting kind byte, which is still tested, from stray bytes, which are not.
    const Region* r = f.region(n);
    out += "foreign: record " + std::to_string(n) +
           (r ? " is marked with a kind byte that does not fit its number; the identification tests it all "
                "the same\n"
              : " holds bytes of neither a record nor an erase\n");
  }
  // Notes do not count against clean(), so this text can hold notes and the "clean" line together.
  for (const BoxesMeet& b : f.boxes_meet) {
    std::snprintf(
        line, sizeof line,
        "note: records %d and %d meet in x %s, y %s, but their clear counts lie apart: never both\n", b.first,
        b.second, hundredths_range(b.x).c_str(), hundredths_range(b.y).c_str());
    out += line;
  }
  if (f.clean())
    out += "clean: no overlaps, no shadowed records, no colour without a white, no foreign record\n";
  return out;
}

nlohmann::json check_json(const Findings& f) {
  using nlohmann::json;
  // Starting from an explicit array makes an empty list come out as [] instead of null; the other
  // lists below do the same.
  json regions = json::array();
  for (const Region& r : f.regions) {
    json lab = nullptr;
    if (r.lab)
      lab = {{"L", r.lab->L},
             {"a", r.lab->a},
             {"b", r.lab->b},
             {"dE00_edge", {r.de_edge_min, r.de_edge_max}},
             {"dE00_rounding", r.de_rounding},
             {"dE00_clear",
              r.window.clear.empty() ? json(nullptr) : json::array({r.de_clear_lo, r.de_clear_hi})}};
    regions.push_back({{"record", r.window.record},
                       {"kind", kind_text(r)},
                       {"stored", {{"x", r.x / 100.0}, {"y", r.y / 100.0}}},
                       {"x", span_json(r.window.x, true)},
                       {"y", span_json(r.window.y, true)},
                       {"clear", f.white ? span_json(r.window.clear, false) : json(nullptr)},
                       {"expected", f.white ? json(r.window.expected) : json(nullptr)},
                       {"lab", std::move(lab)}});
  }
  json overlaps = json::array();
  for (const Overlap& o : f.overlaps) {
    json nearer = json::array();
    for (const NearerCell& c : o.nearer)
      nearer.push_back({{"x", c.x / 100.0},
                        {"y", c.y / 100.0},
                        {"clear", c.clear},
                        {"found", c.found},
                        {"dE00_found", c.de_found},
                        {"nearest", c.nearest},
                        {"dE00_nearest", c.de_nearest}});
    // "winner" is null when earlier records take the whole shared region. "first" holds the
    // records found before both, not the pair's first member.
    overlaps.push_back({{"records", {o.first, o.second}},
                        {"winner", o.covered ? nlohmann::json(nullptr) : nlohmann::json(o.first)},
                        {"first", o.before},
                        {"x", span_json(o.x, true)},
                        {"y", span_json(o.y, true)},
                        {"clear", span_json(o.clear, false)},
                        {"dE00", o.de ? json(*o.de) : json(nullptr)},
                        {"cells", o.cells},
                        {"nearer", std::move(nearer)}});
  }
  json shadows = json::array();
  for (const Shadow& s : f.shadowed) shadows.push_back({{"record", s.record}, {"by", s.by}});
  json meet = json::array();
  for (const BoxesMeet& b : f.boxes_meet)
    meet.push_back(
        {{"records", {b.first, b.second}}, {"x", span_json(b.x, true)}, {"y", span_json(b.y, true)}});
  json white = nullptr;
  if (f.white) {
    // The cct and duv keys exist from the start as null, so a reader finds them even when no
    // colour temperature could be worked out.
    white = {{"record", 0}, {"clear", f.white_clear}, {"cct", nullptr}, {"duv", nullptr}};
    if (f.white_cct) white["cct"] = f.white_cct->kelvin, white["duv"] = f.white_cct->duv;
  }
  return {{"white", std::move(white)},
          {"windows", std::move(regions)},
          {"overlaps", std::move(overlaps)},
          {"shadowed", std::move(shadows)},
          {"colours_without_white", f.colours_without_white},
          {"foreign", f.foreign},
          {"boxes_meet", std::move(meet)},
          {"clean", f.clean()}};
}

// Filters the finished report rather than the Findings, so import shows the same words as check.
// The white, window, "nearer:", "note:" and "clean:" lines are dropped.
std::vector<std::string> check_warnings(const Findings& f) {
  std::vector<std::string> out;
  const std::string text = check_text(f);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // Moves past the newline. The text must end in one: if find returned npos, adding 1 would wrap
    // to 0 and the loop would start again from the top.
    at = end + 1;
    for (const char* kind : {"overlap:", "shadowed:", "no white:", "foreign:"})
      if (line.starts_with(kind)) out.push_back(line);
  }
  return out;
}

}  // namespace records
