#include "log_file.hpp"

#include <cstdio>
#include <cstdlib>

#include "codec.hpp"
#include "table.hpp"

namespace records {

namespace {

std::optional<std::int64_t> whole(const std::string& s, std::int64_t lo, std::int64_t hi) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::vector<Mark> read_log(std::string_view text) {
  std::vector<Mark> marks;
  std::vector<Problem> problems;
  const auto lines = parse_csv(text);
  bool header = true;
  for (const CsvLine& l : lines) {
    if (l.cells.size() == 1 && l.cells[0].empty()) continue;
    if (header) {
      std::string joined;
      for (std::size_t i = 0; i < l.cells.size(); ++i) {
        if (i != 0) joined += ',';
        joined += l.cells[i];
      }
      if (joined != kLogHeader) problems.push_back({l.line, "the header is not " + std::string(kLogHeader)});
      header = false;
      if (!problems.empty()) break;
      continue;
    }
    if (l.cells.size() != 10) {
      problems.push_back({l.line, std::to_string(l.cells.size()) + " cells; a log row has 10"});
      continue;
    }
    Mark m;
    bool ok = true;
    char* end = nullptr;
    m.time_s = std::strtod(l.cells[0].c_str(), &end);
    ok = ok && !l.cells[0].empty() && *end == '\0';
    const auto count = [&](const std::string& s, std::optional<std::uint32_t>& out) {
      if (s.empty()) return;
      const auto v = whole(s, 0, 0xFFFF'FFFFLL);
      ok = ok && v.has_value();
      if (v) out = static_cast<std::uint32_t>(*v);
    };
    count(l.cells[1], m.green);
    count(l.cells[2], m.red);
    count(l.cells[3], m.blue);
    count(l.cells[4], m.clear);
    for (int i : {5, 6}) {
      const std::string& s = l.cells[static_cast<std::size_t>(i)];
      if (s.empty()) continue;
      const auto h = s == "nan" ? std::nullopt : parse_hundredths(s, kChromaMin, kChromaMax);
      if (s != "nan") ok = ok && h.has_value();
      (i == 5 ? m.x : m.y) = h;
    }
    m.action = l.cells[7];
    ok = ok && (m.action == "measure" || m.action == "store" || m.action == "identify");
    if (!l.cells[8].empty()) {
      const auto r = whole(l.cells[8], 0, kRecords - 1);
      ok = ok && r.has_value();
      if (r) m.record = static_cast<int>(*r);
    }
    m.verdict = l.cells[9];
    if (!ok)
      problems.push_back(
          {l.line, "not a log row: time_s, four counts, x, y, measure|store|identify, record, verdict"});
    else
      marks.push_back(std::move(m));
  }
  if (!problems.empty()) throw TableError(std::move(problems));
  return marks;
}

std::string log_row(const Mark& m) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", m.time_s);
  const auto count = [](const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : std::string();
  };
  const auto chroma = [&](const std::optional<std::int32_t>& v) {
    if (!v) return m.clear ? std::string("nan") : std::string();
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", *v / 100.0);  // exact for whole hundredths
    return std::string(text);
  };
  return std::string(t) + ',' + count(m.green) + ',' + count(m.red) + ',' + count(m.blue) + ',' +
         count(m.clear) + ',' + chroma(m.x) + ',' + chroma(m.y) + ',' + m.action + ',' +
         (m.record ? std::to_string(*m.record) : "") + ',' + m.verdict;
}

}  // namespace records
