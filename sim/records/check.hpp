// What the identification makes of a set of reference records: each record's window (the
// firmware's own acceptance model, app/acceptance.hpp), the windows that overlap and which record
// wins there, the records that can never be found, colours stored without a white, and
// foreign records. For `colorimeter-records check`, the warnings of `import` and the charts.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/acceptance.hpp"
#include "colour.hpp"
#include "table.hpp"

namespace records {

// A record the identification tests: marked with 0x41, of any kind byte.
struct Region {
  Window window;
  Kind kind = Kind::empty;
  std::int32_t x = 0, y = 0;  // stored, hundredths
  std::uint32_t c = 0;        // stored bytes 6-7: the white's count, or a colour's c in hundredths
  // With a white: the stored colour in CIELAB (at c, the white at 1), and how far its window
  // reaches in CIEDE2000: over the edge of its x, y box (stored +-0.025, what rounds to within
  // 0.02) at the stored brightness, over the half hundredth that rounds to the stored values (the
  // rounding's own cost), and at its lowest and highest accepted clear counts.
  std::optional<colour::Lab> lab;
  double de_edge_min = 0, de_edge_max = 0, de_rounding = 0, de_clear_lo = 0, de_clear_hi = 0;
};

// An x, y cell (hundredths) that two records share where the record found first is not the
// nearest in CIEDE2000, at the clear count `clear`.
struct NearerCell {
  std::int32_t x = 0, y = 0;
  std::uint32_t clear = 0;
  int found = 0, nearest = 0;
  double de_found = 0, de_nearest = 0;
};

// Two windows that accept some measurement alike: the earlier record (`first`) wins there,
// except where records before both (`before`: those the identification finds there instead) are
// found first; `covered` when they take all of it, so that neither of the two is found there.
struct Overlap {
  int first = 0, second = 0;
  Span x, y, clear;  // what both accept
  std::vector<int> before;
  bool covered = false;
  std::optional<double> de;        // CIEDE2000 between the two stored colours, with a white
  std::size_t cells = 0;           // x, y cells shared
  std::vector<NearerCell> nearer;  // cells not listed with an earlier overlap
  bool listed_before = false;      // some were
};

// Two windows whose x, y boxes meet while their clear-count ranges lie apart: never both.
struct BoxesMeet {
  int first = 0, second = 0;
  Span x, y;
};

// A record the identification never reports: what it accepts goes to earlier records (`by`: the
// records found there, a minimal covering set), or it accepts no measurement at all (`by` empty:
// its expected count is beyond any).
struct Shadow {
  int record = 0;
  std::vector<int> by;
};

struct Findings {
  bool white = false;                    // record 0's kind byte is 0x45
  std::uint32_t white_clear = 0;         // record 0's bytes 6-7
  std::optional<colour::Xyz> reference;  // CIELAB's white: record 0's x, y at luminance 1
  std::optional<colour::Cct> white_cct;  // of record 0's stored x, y
  std::vector<Region> regions;           // in record order
  std::vector<Overlap> overlaps;
  std::vector<Shadow> shadowed;
  std::vector<int> colours_without_white;  // colours stored while record 0 holds no white
  std::vector<int> foreign;
  std::vector<BoxesMeet> boxes_meet;  // a note, not a finding
  [[nodiscard]] bool clean() const {
    return overlaps.empty() && shadowed.empty() && colours_without_white.empty() && foreign.empty();
  }
  // The region of record n, or nullptr.
  [[nodiscard]] const Region* region(int n) const;
};

[[nodiscard]] Findings check(const Image& image);

// A measurement among the stored records: its CIELAB against the stored white and the record
// nearest to it in CIEDE2000 (of those with a window). x, y its chromaticity (unrounded where
// known), clear its averaged clear count. Empty without a white.
struct Placement {
  std::optional<colour::Lab> lab;
  std::optional<int> nearest;
  double de = 0;
};
[[nodiscard]] Placement place(const Findings& f, double x, double y, double clear);

// One line per finding (and note), "clean" lines when there is none.
[[nodiscard]] std::string check_text(const Findings& f);
[[nodiscard]] nlohmann::json check_json(const Findings& f);
// The findings as one-line warnings, for import; empty when clean.
[[nodiscard]] std::vector<std::string> check_warnings(const Findings& f);

// "0.43 to 0.47" for a span of hundredths, "1146 to 1400" for counts, "-2.47 to -2.43".
[[nodiscard]] std::string hundredths_range(Span s);
[[nodiscard]] std::string count_range(Span s);

}  // namespace records
