/*
 * Reads a measurement log into Marks and formats a Mark as one row. read_log takes the first
 * non-blank line as the header, which fixes the column names and their count, and then looks cells
 * up by name, so both headers share one path. Bad rows are collected so that they can be reported
 * together, and a single one makes the whole read throw. log_row leaves an empty cell for an
 * absent value, which read_log turns back into an absence.
 */
#include "log_file.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "codec.hpp"
#include "table.hpp"

namespace records {

namespace {

// Twelve characters cannot overflow 64 bits, so strtoll's range error needs no test. Text left
// over after the digits refuses the cell.
std::optional<std::int64_t> whole(const std::string& s, std::int64_t lo, std::int64_t hi) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::string fixed(const std::optional<double>& v, int decimals) {
  if (!v) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *v);
  std::string out = text;
  // At two decimals -0.004 prints as "-0.00" and leaves as "0.00", while "-0.01" keeps its sign
  // because of the 1.
  if (out.starts_with('-') && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);  // "-0.00"
  return out;
}

}  // namespace

std::vector<Mark> read_log(std::string_view text) {
  std::vector<Mark> marks;
  std::vector<Problem> problems;
  const auto lines = parse_csv(text);
  std::vector<std::string> names;
  for (const CsvLine& l : lines) {
    if (l.cells.size() == 1 && l.cells[0].empty()) continue;
    if (names.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < l.cells.size(); ++i) joined += (i != 0 ? "," : "") + l.cells[i];
      if (joined != kLogHeader && joined != kFirstLogHeader) {
        problems.push_back({l.line, "the header is not " + std::string(kLogHeader)});
        // Without a known header the columns have no meaning, so reading on would only add an
        // error for each row.
        break;
      }
      names = l.cells;
      continue;
    }
    if (l.cells.size() != names.size()) {
      problems.push_back(
          {l.line, std::to_string(l.cells.size()) + " cells; a log row has " + std::to_string(names.size())});
      continue;
    }
    // The map points into l.cells, which stays unchanged for as long as the map lives.
    std::map<std::string, const std::string*> cell;
    for (std::size_t i = 0; i < names.size(); ++i) cell[names[i]] = &l.cells[i];
    // A column the header lacks reads as empty, so rows under the first header leave those values
    // absent. kNone is static so that the returned reference stays valid.
    const auto of = [&](const char* name) -> const std::string& {
      static const std::string kNone;
      const auto it = cell.find(name);
      return it == cell.end() ? kNone : *it->second;
    };
    Mark m;
    bool ok = true;
    // An empty cell leaves the value absent and is no error; other text must be a finite number to
    // its last character. Like the lambdas below, it can clear ok but not set it again, so one bad
    // cell rejects the row.
    const auto real = [&](const char* name, std::optional<double>& out) {
      const std::string& s = of(name);
      if (s.empty()) return;
      char* end = nullptr;
      const double v = std::strtod(s.c_str(), &end);
      ok = ok && *end == '\0' && std::isfinite(v);
      out = v;
    };
    const auto count = [&](const char* name, std::optional<std::uint32_t>& out) {
      const std::string& s = of(name);
      if (s.empty()) return;
      const auto v = whole(s, 0, 0xFFFF'FFFFLL);
      ok = ok && v.has_value();
      if (v) out = static_cast<std::uint32_t>(*v);
    };
    const auto number = [&](const char* name, std::optional<int>& out) {
      const std::string& s = of(name);
      if (s.empty()) return;
      const auto r = whole(s, 0, kRecords - 1);
      ok = ok && r.has_value();
      if (r) out = static_cast<int>(*r);
    };
    std::optional<double> time;
    real("time_s", time);
    // The time is the one number a row must have. The 0 used in its place below can only reach a
    // row that is rejected.
    ok = ok && time.has_value();
    m.time_s = time.value_or(0);
    count("G", m.green);
    count("R", m.red);
    count("B", m.blue);
    count("C", m.clear);
    real("X", m.X);
    real("Y", m.Y);
    real("Z", m.Z);
    real("x_raw", m.x_raw);
    real("y_raw", m.y_raw);
    for (const char* name : {"x", "y"}) {
      const std::string& s = of(name);
      if (s.empty() || s == "nan") continue;  // the first logs wrote nan for no chromaticity
      // Parsed as decimal text and not through a double, so "0.31" is exactly 31; a third decimal
      // is refused.
      const auto h = parse_hundredths(s, kChromaMin, kChromaMax);
      ok = ok && h.has_value();
      (name[0] == 'x' ? m.x : m.y) = h;
    }
    real("c", m.c);
    count("white_C", m.white_clear);
    real("L", m.L);
    real("a", m.a);
    real("b", m.b);
    m.action = of("action");
    ok = ok && (m.action == "measure" || m.action == "store" || m.action == "identify");
    number("record", m.record);
    m.verdict = of("verdict");
    number("nearest", m.nearest);
    real("dE00_nearest", m.de_nearest);
    m.sample = of("sample");
    real("CCT_K", m.cct);
    real("Duv", m.duv);
    if (!ok)
      problems.push_back(
          {l.line, "not a log row: " + std::string(names.size() == 10 ? kFirstLogHeader : kLogHeader)});
    else
      marks.push_back(std::move(m));
  }
  if (!problems.empty()) throw TableError(std::move(problems));
  return marks;
}

std::string log_row(const Mark& m) {
  const auto count = [](const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : std::string();
  };
  const auto chroma = [](const std::optional<std::int32_t>& v) {
    return v ? format_hundredths(*v) : std::string();
  };
  const auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); };
  // The order must match the 25 columns of kLogHeader, because read_log pairs names with cells by
  // position. Text goes in unquoted, so action, verdict and sample must hold no comma.
  const std::vector<std::string> cells = {fixed(m.time_s, 3), count(m.green),
                                          count(m.red),       count(m.blue),
                                          count(m.clear),     fixed(m.X, 3),
                                          fixed(m.Y, 3),      fixed(m.Z, 3),
                                          fixed(m.x_raw, 6),  fixed(m.y_raw, 6),
                                          chroma(m.x),        chroma(m.y),
                                          fixed(m.c, 4),      count(m.white_clear),
                                          fixed(m.L, 2),      fixed(m.a, 2),
                                          fixed(m.b, 2),      m.action,
                                          number(m.record),   m.verdict,
                                          number(m.nearest),  fixed(m.de_nearest, 2),
                                          m.sample,           fixed(m.cct, 0),
                                          fixed(m.duv, 4)};
  std::string row;
  for (std::size_t i = 0; i < cells.size(); ++i) row += (i != 0 ? "," : "") + cells[i];
  return row;
}

}  // namespace records
