// Reference tables: the 50 records of an EEPROM image as rows of a CSV or JSON table, and back.
// The record layout, the field ranges and the erase are the firmware's (app/records.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "drivers/24LCxx.hpp"

namespace records {

using Bytes = std::array<std::uint8_t, kRecordSize>;
using Image = std::vector<std::uint8_t>;

// white: record 0 with the marker and kind 0x45; colour: records 1-49 with the marker and kind
// 0x30; empty: no marker and eight bytes 0x30 (as the erase leaves a record) or eight 0xFF (a new
// part's never-written bytes); foreign: anything else. The one reading of a record on the host,
// for colorimeter-records and the browser panel alike.
enum class Kind { white, colour, empty, foreign };
enum class Format { csv, json };

[[nodiscard]] std::string_view kind_name(Kind k);

// One record. x, y and c in hundredths, clear a count; raw the eight bytes.
struct Row {
  int record = 0;
  Kind kind = Kind::empty;
  std::optional<std::int32_t> x, y, c, clear;
  std::optional<Bytes> raw;  // on import, optional for white, colour and empty
  int line = 0;              // the table line the row starts on (import)
};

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

// An image that cannot be read, has the wrong size, or cannot be written.
class ImageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Record n of the image decoded.
[[nodiscard]] Row decode(int record, const Bytes& b);
// The bytes the firmware writes for a white or colour row with these values; for an empty row
// its raw bytes when given (eight 0x30 or eight 0xFF), else eight 0x30 as the erase writes; the
// raw bytes of a foreign row.
[[nodiscard]] Bytes encode(const Row& row);

[[nodiscard]] std::vector<Row> decode_image(const Image& image);
[[nodiscard]] std::string write_table(const std::vector<Row>& rows, Format f);

// Parses a table and checks every row against the field ranges and the record kinds' rules;
// throws TableError with every bad row.
[[nodiscard]] std::vector<Row> read_table(std::string_view text, Format f);
// JSON when the first character other than white space is '[' or '{', else CSV.
[[nodiscard]] Format guess_format(std::string_view text);

// The image as the firmware's erase leaves a new part.
[[nodiscard]] Image erased_image();
// Writes the rows' records into the image; the other records keep their bytes.
void apply_rows(Image& image, const std::vector<Row>& rows);

// A file of exactly k24LCxxSize bytes, or ImageError.
[[nodiscard]] Image load_image(const std::string& path);
// Writes a temporary file beside path and renames it into place, so that path holds either the
// old image or the whole new one; or ImageError, with path untouched.
void save_image(const std::string& path, const Image& image);

// Hundredths as a decimal with two places ("-0.05"), and back: at most two decimals, within
// [lo, hi], or nullopt.
[[nodiscard]] std::string format_hundredths(std::int32_t h);
[[nodiscard]] std::optional<std::int32_t> parse_hundredths(std::string_view s, std::int32_t lo,
                                                           std::int32_t hi);

// The cells of a strict CSV table: comma-separated, cells optionally in double quotes ("" for
// a quote inside), LF or CRLF line ends, no line breaks inside cells. Each line gives its number.
struct CsvLine {
  int line;
  std::vector<std::string> cells;
};
[[nodiscard]] std::vector<CsvLine> parse_csv(std::string_view text);

}  // namespace records
