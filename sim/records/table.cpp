/*
 * Reads a CSV or JSON table of records into checked rows, and writes rows back as text. read_table
 * bounds the size, drops a byte-order mark and has the parser of the format turn the text into one
 * Fields a row. Each of these goes through a RowReader of its own, which converts the cells first
 * and then holds the values against the rules of the row's kind. Parsers and readers append to one
 * shared list of problems, so a bad row does not keep the following ones from being checked. A
 * single entry in that list at the end makes the whole table fail.
 */
#include "table.hpp"

#include <algorithm>
#include <map>

#include "fields.hpp"

namespace records {

namespace {

using detail::Cell;
using detail::Fields;

// The messages below spell this bound out as 49, so they have to change along with kRecords.
constexpr int kLastRecord = kRecords - 1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // as spreadsheets and editors write it

[[nodiscard]] std::string_view without_mark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

[[nodiscard]] std::string a_record(Kind k) {
  return (k == Kind::empty ? "an " : "a ") + std::string(kind_name(k)) + " record";
}

// Converts one row's cells and checks them against the field ranges and the kind's rules.
class RowReader {
 public:
  // Both arguments are kept by reference and must outlive the reader. It serves one row: ok_ is
  // never set back to true, so a second read() after a fault would fail as well.
  RowReader(const Fields& f, std::vector<Problem>& problems) : f_(f), problems_(problems) {}

  // Conversion carries on after a fault, so that one pass reports the bad cells of a row together.
  // Nothing is returned once fail() has been called.
  std::optional<Row> read() {
    Row row;
    row.line = f_.line;
    const auto record = number(
        "record", [](std::string_view s) { return parse_count(s, kLastRecord); }, "a record number 0-49");
    const Cell* kind = cell("kind", Cell::Type::text);
    // cell() gives a null pointer both for a missing cell and for one of the wrong type, and has
    // already reported the latter. Asking absent() here keeps that case to a single message.
    if (absent("kind")) fail(f_.line, "kind is missing");
    std::optional<Kind> k;
    if (kind != nullptr) {
      k = kind_named(kind->text);
      if (!k) fail(kind->line, "kind " + quote_cell(kind->text) + " is not white, colour, empty or foreign");
    }
    row.x = chroma("x");
    row.y = chroma("y");
    row.c = number(
        "c", [](std::string_view s) { return parse_hundredths(s, 0, kRatioMax); },
        "a relative clear count 0.00-655.35 with at most two decimals");
    row.clear = number(
        "clear", [](std::string_view s) { return parse_count(s, kWhiteClearMax); }, "a clear count 0-65535");
    if (const Cell* raw = cell("raw", Cell::Type::text)) {
      row.raw = parse_hex(raw->text);
      if (!row.raw) fail(raw->line, "raw " + quote_cell(raw->text) + " is not 16 hexadecimal digits");
    }
    if (absent("record")) fail(f_.line, "record is missing");
    // A missing or unreadable record or kind has cleared ok_ by now; testing both as well guards
    // the dereferences below.
    if (!ok_ || !record || !k) return std::nullopt;
    row.record = *record;
    row.kind = *k;
    check_kind(row);
    if (!ok_) return std::nullopt;
    return row;
  }

 private:
  void fail(int line, std::string message) {
    problems_.push_back({line, std::move(message)});
    ok_ = false;
  }

  // A cell of type null counts as missing, just like a field that is not there at all.
  [[nodiscard]] bool absent(const std::string& name) const {
    const auto it = f_.cells.find(name);
    return it == f_.cells.end() || it->second.type == Cell::Type::null;
  }

  // The cell of a field when present and of the right type.
  const Cell* cell(const std::string& name, Cell::Type type) {
    if (absent(name)) return nullptr;
    const Cell& c = f_.cells.at(name);
    // A cell of type any passes for text and for a number; its content is then judged by the parse
    // function alone.
    if (c.type != type && c.type != Cell::Type::any) {
      fail(c.line, name + " must be " + (type == Cell::Type::text ? "a string" : "a number"));
      return nullptr;
    }
    return &c;
  }

  // nullopt comes back for an absent cell as well as for a bad one, but only the bad one is
  // reported. Whether a field may be absent depends on the kind, which need() settles later.
  template <typename Parse>
  std::optional<std::int32_t> number(const std::string& name, Parse parse, const std::string& what) {
    const Cell* c = cell(name, Cell::Type::number);
    if (c == nullptr) return std::nullopt;
    auto v = parse(c->text);
    if (!v) fail(c->line, name + " " + quote_cell(c->text) + " is not " + what);
    return v;
  }

  std::optional<std::int32_t> chroma(const std::string& name) {
    return number(
        name, [](std::string_view s) { return parse_hundredths(s, kChromaMin, kChromaMax); },
        "a chromaticity -327.68 to 327.67 with at most two decimals");
  }

  // Presence must equal `wanted`. A colour without x gives "a colour record needs x"; an empty
  // record with c gives "c has no place in an empty record".
  void need(const Row& row, const std::optional<std::int32_t>& v, const char* name, bool wanted) {
    if (v.has_value() == wanted) return;
    const std::string kind = a_record(row.kind);
    fail(row.line, wanted ? kind + " needs " + name : std::string(name) + " has no place in " + kind);
  }

  // White takes x, y and clear; colour takes x, y and c; empty and foreign take none of the four
  // and are described by raw, if at all.
  void check_kind(const Row& row) {
    const bool white = row.kind == Kind::white, colour = row.kind == Kind::colour;
    if (white && row.record != 0) fail(row.line, "the white is record 0; records 1-49 hold colours");
    if (colour && row.record == 0) fail(row.line, "record 0 holds the white, not a colour");
    need(row, row.x, "x", white || colour);
    need(row, row.y, "y", white || colour);
    need(row, row.c, "c", colour);
    need(row, row.clear, "clear", white);
    // encode() below works from the row's values, so a row with a missing or misplaced one must
    // not get that far.
    if (!ok_) return;
    if (row.kind == Kind::foreign) {
      // Only raw describes a foreign record, so it is required, and it must decode as foreign:
      // bytes that read as another kind would contradict the kind given in the table.
      if (!row.raw)
        fail(row.line, "a foreign record needs raw, its eight bytes");
      else if (const Kind as_read = decode(row.record, *row.raw).kind; as_read != Kind::foreign)
        fail(row.line, "raw " + hex(*row.raw) + " reads as " + a_record(as_read) + "; give it that kind");
    } else if (row.kind == Kind::empty) {
      if (row.raw && decode(row.record, *row.raw).kind != Kind::empty)
        fail(row.line,
             "raw " + hex(*row.raw) + " is not an empty record's bytes, which are all 30 or all FF");
    } else if (row.raw && *row.raw != encode(row)) {
      fail(row.line, "raw " + hex(*row.raw) + " does not match the values, which give " + hex(encode(row)) +
                         "; correct it or leave raw out");
    }
  }

  const Fields& f_;
  std::vector<Problem>& problems_;
  bool ok_ = true;
};

}  // namespace

// The text of the exception is the first problem alone. The base class is built before problems_,
// so that text is read from the argument before the move empties it.
TableError::TableError(std::vector<Problem> problems)
    : std::runtime_error(problems.empty() ? "bad table"
                                          : "line " + std::to_string(problems.front().line) + ": " +
                                                problems.front().message),
      problems_(std::move(problems)) {}

std::string quote_cell(std::string_view s) {
  std::size_t n = std::min(s.size(), kMaxQuoted);
  // A cut in front of a continuation byte moves back to the lead byte. With a two-byte character
  // at bytes 79 and 80, n goes from 80 to 79 and the character is left out whole.
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;  // whole UTF-8 characters
  std::string out = "'";
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
  // would turn into question marks.
  for (const char ch : s.substr(0, n)) out += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch;
  out += '\'';
  if (n < s.size()) out += "... (" + std::to_string(s.size()) + " characters)";
  return out;
}

std::string write_table(const std::vector<Row>& rows, Format f) {
  std::string out;
  if (f == Format::csv)
    detail::write_csv(out, rows);
  else
    detail::write_json(out, rows);
  return out;
}

Format guess_format(std::string_view text) {
  text = without_mark(text);
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '[' || text[first] == '{') ? Format::json
                                                                                       : Format::csv;
}

std::vector<Row> read_table(std::string_view text, Format f) {
  // Checked before any parsing, so an oversized text costs no more than this comparison.
  if (text.size() > kMaxTableBytes)
    throw TableError(
        {{1, "the table holds " + std::to_string(text.size()) + " bytes; a table holds at most " +
                 std::to_string(kMaxTableBytes) + " (one row a record)"}});
  text = without_mark(text);
  std::vector<Problem> problems;
  std::vector<Fields> fields =
      f == Format::csv ? detail::csv_fields(text, problems) : detail::json_fields(text, problems);
  // The row after the last allowed one carries the message. The surplus is then dropped unchecked,
  // while the first kMaxRows rows are still checked.
  if (fields.size() > kMaxRows) {
    problems.push_back({fields[kMaxRows].line, "more than " + std::to_string(kMaxRows) +
                                                   " rows; a table holds one row a record, 0-49"});
    fields.resize(kMaxRows);
  }
  std::vector<Row> rows;
  std::map<int, int> line_of;  // record -> the line that gave it
  for (const Fields& fs : fields) {
    auto row = RowReader(fs, problems).read();
    if (!row) continue;
    if (const auto [it, fresh] = line_of.emplace(row->record, row->line); !fresh) {
      problems.push_back({row->line, "record " + std::to_string(row->record) + " is already on line " +
                                         std::to_string(it->second)});
      continue;
    }
    rows.push_back(*row);
  }
  if (!problems.empty()) {
    // The parser's problems come before those of the rows in the list, so the two have to be
    // merged by line. A stable sort keeps the order in which faults of one line were found.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    throw TableError(std::move(problems));
  }
  return rows;
}

}  // namespace records
