// What the CSV and JSON readers hand to the row checks: each row's cells before they are
// checked, and the writers of each format.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "table.hpp"

namespace records::detail {

inline constexpr std::array<std::string_view, 7> kColumns = {"record", "kind", "x", "y", "c", "clear", "raw"};

// A table cell before it is checked. CSV cells are text that may stand for anything; JSON
// values keep their type, so that "x": "0.31" is refused.
struct Cell {
  enum class Type { null, text, number, other, any } type = Type::any;
  std::string text;
  int line = 0;
};
struct Fields {
  int line = 0;
  std::map<std::string, Cell> cells;  // empty CSV cells are left out
};

// Every row of a table, or the problems that keep it from being read.
[[nodiscard]] std::vector<Fields> csv_fields(std::string_view text, std::vector<Problem>& problems);
[[nodiscard]] std::vector<Fields> json_fields(std::string_view text, std::vector<Problem>& problems);

void write_csv(std::string& out, const std::vector<Row>& rows);
void write_json(std::string& out, const std::vector<Row>& rows);

}  // namespace records::detail
