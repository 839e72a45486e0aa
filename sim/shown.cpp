/*
 * Works out what the firmware is displaying from the text of fixed screen lines. The title picks
 * the page, and further lines are then matched against exact texts or patterns, so a line that is
 * only partly drawn leaves its field unset. A bus error ends the reading early, before any result,
 * verdict or record is looked for.
 */
#include "shown.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace sim {

namespace {

Page page_of(const std::string& title) {
  if (title.empty()) return Page::Blank;
  if (title == kVersionTitle) return Page::Version;
  if (title == kResultTitle) return Page::Result;
  if (title == kIdentifyTitle) return Page::Identify;
  if (title == kBusErrorTitle) return Page::BusError;
  return Page::Other;
}

// "x =      0.37" in hundredths; nullopt for "----".
std::optional<std::int32_t> hundredths_after(const std::string& line) {
  // strtod skips the blanks after '='. Rounding is needed because 0.29 * 100 comes out just below
  // 29 in binary and would be cut to 28.
  const auto eq = line.find('=');
  if (eq == std::string::npos || line.find("----") != std::string::npos) return std::nullopt;
  return static_cast<std::int32_t>(std::lround(std::strtod(line.c_str() + eq + 1, nullptr) * 100));
}

}  // namespace

Shown shown(const Screen& s) {
  static const std::regex kResultY(R"(^y = +(-?\d+\.\d\d|----)$)");
  static const std::regex kFoundRecord(R"(^Num = (\d{4})$)");
  static const std::regex kFoundLast(R"(y_e=-?\d+\.\d\d$)");
  static const std::regex kRecord(R"(^Num Color = (\d{4})$)");
  Shown out;
  const std::string l0 = s.line(0), l3 = s.line(3);
  out.page = page_of(l0);
  out.initialised = s.line(6) == kInitialisedLine;
  if (out.page == Page::BusError) return out;
  std::smatch match;
  // The y line has to be complete: "y = 0.3" does not match yet, while "y = 0.37" gives 37 and
  // "----" gives a result without a y.
  if (out.page == Page::Result && std::regex_match(s.line(6), kResultY)) {
    const std::string clear = s.line(4);
    const auto eq = clear.find('=');
    out.result =
        ShownResult{.x = hundredths_after(s.line(5)),
                    .y = hundredths_after(s.line(6)),
                    .clear = static_cast<std::uint32_t>(
                        eq == std::string::npos ? 0 : std::strtoul(clear.c_str() + eq + 1, nullptr, 10))};
  }
  for (const std::string_view v : {kNoSensorData, kSampleTooDark, kWhiteTooDark, kNoWhite, kNotFound})
    if (l3 == v) out.verdict = l3;
  const std::string l6 = s.line(6);
  // The number is taken only once the last line ends in a full y_e value, so an outcome still
  // being drawn is not reported.
  if (out.page == Page::Identify && s.line(2) == "Find OK" && std::regex_match(l3, match, kFoundRecord) &&
      std::regex_search(l6, kFoundLast))
    out.found = std::stoi(match[1]);
  const std::string l9 = s.line(9);
  // This does not depend on the page, so a record can be named beside a result or a verdict.
  if (std::regex_match(l9, match, kRecord)) {
    out.record = std::stoi(match[1]);
    out.read_back = s.line(7).starts_with("x=");
  }
  return out;
}

// Pads with zeros to the four digits that kRecord expects: 3 gives "0003".
std::string record_line(int n) {
  std::array<char, 8> digits{};
  std::snprintf(digits.data(), digits.size(), "%04d", n);
  return std::string(kRecordLabel) + digits.data();
}

}  // namespace sim
