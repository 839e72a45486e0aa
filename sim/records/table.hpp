// Reference tables: the 50 records of an EEPROM image as rows of a CSV or JSON table, and back.
// The rows and their bytes are the codec's (codec.hpp); the readers check every row and bound
// what they take in, so that a table of any size or content is refused with a short message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec.hpp"

namespace records {

enum class Format { csv, json };

// What a table may hold: one row a record, within a size that no table of 50 records comes
// near (a full one is under 4 KiB), and CSV lines of a bounded length.
inline constexpr std::size_t kMaxTableBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLineLength = 1024;
inline constexpr std::size_t kMaxRows = kRecords;
// A message quotes at most this many characters of a bad cell, a tool lists at most this many
// problems and then says how many more there were.
inline constexpr std::size_t kMaxQuoted = 80;
inline constexpr std::size_t kMaxProblemsShown = 20;

// A fault in a table, at its line (1 = the first).
struct Problem {
  int line;
  std::string message;
};

// Thrown with every problem of a table, in line order.
class TableError : public std::runtime_error {
 public:
  explicit TableError(std::vector<Problem> problems);
  [[nodiscard]] const std::vector<Problem>& problems() const { return problems_; }

 private:
  std::vector<Problem> problems_;
};

[[nodiscard]] std::string write_table(const std::vector<Row>& rows, Format f);

// Parses a table and checks every row against the field ranges and the record kinds' rules;
// throws TableError with every bad row. A UTF-8 byte-order mark before the table is skipped, in
// either format.
[[nodiscard]] std::vector<Row> read_table(std::string_view text, Format f);
// JSON when the first character other than white space (after a byte-order mark) is '[' or
// '{', else CSV.
[[nodiscard]] Format guess_format(std::string_view text);

// The cells of a strict CSV table: comma-separated, cells optionally in double quotes ("" for
// a quote inside), LF or CRLF line ends, no line breaks inside cells, lines of at most
// kMaxLineLength characters. Each line gives its number.
struct CsvLine {
  int line;
  std::vector<std::string> cells;
};
[[nodiscard]] std::vector<CsvLine> parse_csv(std::string_view text);

// `s` in single quotes for a message: at most kMaxQuoted characters of it (then "..." and its
// length), control characters shown as '?'.
[[nodiscard]] std::string quote_cell(std::string_view s);

}  // namespace records
