/*
 * Turns a raw record image into findings about which reference records can be identified, and
 * renders them as text, JSON or warnings. check builds a Findings from the decoded rows and the
 * acceptance windows: first the regions, then the pairs of windows that meet, then who wins in
 * each overlap. check_text and check_json only read that result and do not recompute it, and
 * check_warnings filters the lines of check_text, so the wording there is also an interface. A
 * lower record number takes precedence throughout, which is why the pairs are always built as
 * earlier and later.
 */
#include "check.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace records {

namespace {

// Reads two bytes as an unsigned number, high byte first: 0x01, 0x2C gives 1 * 256 + 44 = 300.
[[nodiscard]] std::uint32_t field(const Bytes& b, unsigned first) {
  return static_cast<std::uint32_t>(b[first] << 8 | b[first + 1]);
}

[[nodiscard]] bool meets(Span a, Span b) {
  return !intersect(a, b).empty();
}

// Joins with commas and puts "and" before the last entry: {1, 2, 3} gives "1, 2 and 3", {1, 2}
// gives "1 and 2", a single entry stands alone and an empty list gives "".
[[nodiscard]] std::string list(const std::vector<int>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i)
    s += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + std::to_string(v[i]);
  return s;
}

[[nodiscard]] std::string records_word(const std::vector<int>& v) {
  return (v.size() == 1 ? "record " : "records ") + list(v);
}

// An empty span becomes null. With hundredths, 43 to 47 becomes [0.43, 0.47]; counts stay
// integers.
[[nodiscard]] nlohmann::json span_json(Span s, bool hundredths) {
  if (s.empty()) return nullptr;
  if (hundredths) return nlohmann::json::array({s.lo / 100.0, s.hi / 100.0});
  return nlohmann::json::array({s.lo, s.hi});
}

[[nodiscard]] std::string kind_text(const Region& r) {
  return std::string(kind_name(r.kind));
}

}  // namespace

// Searches by record number because regions holds marked records only, so a position in it need
// not equal the number. The pointer refers into this Findings and lasts only as long as its
// regions vector is left unchanged.
const Region* Findings::region(int n) const {
  const auto it =
      std::find_if(regions.begin(), regions.end(), [n](const Region& r) { return r.window.record == n; });
  return it == regions.end() ? nullptr : &*it;
}

// Both ends belong to the span, so lo == hi is one value and prints once, as "0.43" rather than
// "0.43-0.43".
std::string hundredths_range(Span s) {
  if (s.empty()) return "none";
  return s.lo == s.hi ? format_hundredths(s.lo) : format_hundredths(s.lo) + "-" + format_hundredths(s.hi);
}
std::string count_range(Span s) {
  if (s.empty()) return "none";
  return s.lo == s.hi ? std::to_string(s.lo) : std::to_string(s.lo) + "-" + std::to_string(s.hi);
}

Findings check(const Image& image) {
  Findings f;
  const std::vector<Row> rows = decode_image(image);
  std::array<RecordBytes, kRecords> bytes{};
  for (int n = 0; n < kRecords; ++n)
    std::copy_n(image.begin() + std::ptrdiff_t{n} * kRecordSize, kRecordSize,
                bytes[static_cast<std::size_t>(n)].begin());
  const Windows w = windows(bytes);
  // Set before the loop over the rows, which tests f.white to list colours stored without a white.
  f.white = w.white;
  f.white_clear = w.white_clear;

  for (const Row& row : rows) {
    const auto n = static_cast<std::size_t>(row.record);
    if (row.kind == Kind::foreign) f.foreign.push_back(row.record);
    if (row.kind == Kind::colour && !f.white) f.colours_without_white.push_back(row.record);
    // Unmarked records get no region and take no part in the pairs below. The foreign test stands
    // above this line so that an unmarked foreign record is still listed; check_text words it
    // differently when region() finds nothing.
    if (bytes[n][kMarkerByte] != kRecordMarker) continue;
    Region r;
    r.window = w.of[n];
    r.kind = row.kind;
    // The stored x and y are signed 16-bit values, so 0xFFFF reads as -1; the count below stays
    // unsigned and would read 65535.
    r.x = static_cast<std::int16_t>(field(bytes[n], kXField));
    r.y = static_cast<std::int16_t>(field(bytes[n], kYField));
    r.c = field(bytes[n], kCField);
    f.regions.push_back(r);
  }

  for (std::size_t i = 0; i < f.regions.size(); ++i) {
    const Window& later = f.regions[i].window;
    // Collects the earlier records that overlap this one; it is kept only if the test after the
    // inner loop finds the record shadowed.
    Shadow s{later.record, {}};
    for (std::size_t j = 0; j < i; ++j) {
      const Window& earlier = f.regions[j].window;
      const Window both = overlap(earlier, later);
      // A true overlap needs x, y and clear count together. With x 43-47 against 46-50, equal y,
      // and clear 1146-1400 against 1500-1700, no measurement fits both, so the pair goes to
      // boxes_meet with x 46-47.
      if (!both.empty()) {
        f.overlaps.push_back({earlier.record, later.record, both.x, both.y, both.clear, {}, false});
        s.by.push_back(earlier.record);
      } else if (!earlier.empty() && !later.empty() && meets(earlier.x, later.x) &&
                 meets(earlier.y, later.y)) {
        f.boxes_meet.push_back({earlier.record, later.record, both.x, both.y});
      }
    }
    // A window that is empty by itself is recorded with an empty by, which check_text reads as "no
    // measured clear count reaches what it expects". Otherwise some earlier window must overlap it
    // and the earlier ones must accept all of it; by then names every earlier record that
    // overlaps.
    if (later.empty() || (!s.by.empty() && shadowed(later, w.of, static_cast<std::size_t>(later.record))))
      f.shadowed.push_back(later.empty() ? Shadow{later.record, {}} : s);
  }
  // Treats the shared part as a window of its own and tests it against the records before the
  // pair. If 1, 2 and 3 all share a region, pair 2 and 3 gets before = {1}, while pair 1 and 2 has
  // record 1 as the winner.
  for (Overlap& ov : f.overlaps) {
    Window shared;
    shared.record = ov.first;
    shared.x = ov.x, shared.y = ov.y, shared.clear = ov.clear;
    for (int n = 0; n < ov.first; ++n)
      if (!overlap(shared, w.of[static_cast<std::size_t>(n)]).empty()) ov.before.push_back(n);
    ov.covered = !ov.before.empty() && shadowed(shared, w.of, static_cast<std::size_t>(ov.first));
  }
  // The loops above run by later record and yield (1,2), (1,3), (2,3), (1,4); sorting puts (1,4)
  // ahead of (2,3). The lambda is generic so that it serves both Overlap and BoxesMeet.
  const auto pair_order = [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second) < std::pair(b.first, b.second);
  };
  std::sort(f.overlaps.begin(), f.overlaps.end(), pair_order);
  std::sort(f.boxes_meet.begin(), f.boxes_meet.end(), pair_order);
  return f;
}

std::string check_text(const Findings& f) {
  std::string out;
  char line[200];
  if (f.white)
    std::snprintf(line, sizeof line, "white: record 0, clear count %u\n",
                  static_cast<unsigned>(f.white_clear));
  else
    std::snprintf(line, sizeof line,
                  "white: none (record 0's kind byte is not 0x45): nothing is identified\n");
  out += line;
  for (const Region& r : f.regions) {
    const Window& w = r.window;
    // Skips a record only when it has no x range either; one whose window is empty but still has
    // an x range is listed.
    if (w.empty() && w.x.empty()) continue;
    std::snprintf(line, sizeof line, "record %2d %-7s x %s  y %s  clear %s (expects %.1f)\n", w.record,
                  kind_text(r).c_str(), hundredths_range(w.x).c_str(), hundredths_range(w.y).c_str(),
                  count_range(w.clear).c_str(), static_cast<double>(w.expected));
    out += line;
  }
  for (const Overlap& o : f.overlaps) {
    std::string winner = "record " + std::to_string(o.first) + " wins there";
    // Tested first because covered implies a non-empty before, and would otherwise be reported as
    // a mere exception to the first record's win.
    if (o.covered)
      winner = records_word(o.before) + " accept" + (o.before.size() == 1 ? "s" : "") +
               " all of it first: neither is found there";
    else if (!o.before.empty())
      winner += ", except where " + records_word(o.before) + " accept" + (o.before.size() == 1 ? "s" : "") +
                " first";
    std::snprintf(line, sizeof line, "overlap: records %d and %d both accept x %s, y %s, clear %s: %s\n",
                  o.first, o.second, hundredths_range(o.x).c_str(), hundredths_range(o.y).c_str(),
                  count_range(o.clear).c_str(), winner.c_str());
    out += line;
  }
  for (const Shadow& s : f.shadowed) {
    if (s.by.empty())
      std::snprintf(line, sizeof line,
                    "shadowed: record %d is never found: no measured clear count reaches what it expects\n",
                    s.record);
    else
      std::snprintf(line, sizeof line, "shadowed: record %d is never found: %s accept%s all it accepts\n",
                    s.record, records_word(s.by).c_str(), s.by.size() == 1 ? "s" : "");
    out += line;
  }
  if (!f.colours_without_white.empty())
    out += "no white: the image holds colours but no white in record 0 (colours: " +
           records_word(f.colours_without_white) + "); the instrument identifies nothing without one\n";
  for (int n : f.foreign) {
    const Region* r = f.region(n);
    out += "foreign: record " + std::to_string(n) +
           (r ? " is marked with a kind byte that does not fit its number; the identification tests it all "
                "the same\n"
              : " holds bytes of neither a record nor an erase\n");
  }
  for (const BoxesMeet& b : f.boxes_meet) {
    std::snprintf(
        line, sizeof line,
        "note: records %d and %d meet in x %s, y %s, but their clear counts lie apart: never both\n", b.first,
        b.second, hundredths_range(b.x).c_str(), hundredths_range(b.y).c_str());
    out += line;
  }
  // Notes on meeting boxes do not count against clean, so this line can follow them. A missing
  // white does not either, as long as no colours are stored.
  if (f.clean())
    out += "clean: no overlaps, no shadowed records, no colour without a white, no foreign record\n";
  return out;
}

nlohmann::json check_json(const Findings& f) {
  using nlohmann::json;
  json regions = json::array();
  for (const Region& r : f.regions)
    regions.push_back({{"record", r.window.record},
                       {"kind", kind_text(r)},
                       {"stored", {{"x", r.x / 100.0}, {"y", r.y / 100.0}}},
                       {"x", span_json(r.window.x, true)},
                       {"y", span_json(r.window.y, true)},
                       {"clear", span_json(r.window.clear, false)},
                       {"expected", r.window.expected}});
  // In each entry "winner" is null when earlier records cover the whole overlap, and "first" holds
  // the records of before, not the first of the pair.
  json overlaps = json::array();
  for (const Overlap& o : f.overlaps)
    overlaps.push_back({{"records", {o.first, o.second}},
                        {"winner", o.covered ? nlohmann::json(nullptr) : nlohmann::json(o.first)},
                        {"first", o.before},
                        {"x", span_json(o.x, true)},
                        {"y", span_json(o.y, true)},
                        {"clear", span_json(o.clear, false)}});
  json shadows = json::array();
  for (const Shadow& s : f.shadowed) shadows.push_back({{"record", s.record}, {"by", s.by}});
  json meet = json::array();
  for (const BoxesMeet& b : f.boxes_meet)
    meet.push_back(
        {{"records", {b.first, b.second}}, {"x", span_json(b.x, true)}, {"y", span_json(b.y, true)}});
  return {{"white", f.white ? json{{"record", 0}, {"clear", f.white_clear}} : json(nullptr)},
          {"windows", std::move(regions)},
          {"overlaps", std::move(overlaps)},
          {"shadowed", std::move(shadows)},
          {"colours_without_white", f.colours_without_white},
          {"foreign", f.foreign},
          {"boxes_meet", std::move(meet)},
          {"clean", f.clean()}};
}

std::vector<std::string> check_warnings(const Findings& f) {
  std::vector<std::string> out;
  const std::string text = check_text(f);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // These prefixes must match the wording in check_text. The "white:", "record", "note:" and
    // "clean:" lines match none of them, so a clean result gives an empty list.
    for (const char* kind : {"overlap:", "shadowed:", "no white:", "foreign:"})
      if (line.starts_with(kind)) out.push_back(line);
  }
  return out;
}

}  // namespace records
