#include "table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

namespace records {

namespace {

constexpr std::array<std::string_view, 4> kKindNames = {"white", "colour", "empty", "foreign"};
constexpr std::array<std::string_view, 7> kColumns = {"record", "kind", "x", "y", "c", "clear", "raw"};
constexpr int kLastRecord = kRecords - 1;

[[nodiscard]] std::uint16_t get16(const Bytes& b, unsigned first) {
  return static_cast<std::uint16_t>(b[first] << 8 | b[first + 1]);
}
void put16(Bytes& b, unsigned first, std::int32_t v) {
  const auto u = static_cast<std::uint16_t>(v);  // the low 16 bits, as the firmware stores them
  b[first] = static_cast<std::uint8_t>(u >> 8);
  b[first + 1] = static_cast<std::uint8_t>(u);
}

[[nodiscard]] std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 0xF];
  }
  return s;
}

[[nodiscard]] std::optional<Bytes> parse_hex(std::string_view s) {
  if (s.size() != std::size_t{2} * kRecordSize) return std::nullopt;
  Bytes b{};
  // cppcheck-suppress unsignedLessThanZero ; a false alarm: i counts up from 0
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    int v = 0;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else
      return std::nullopt;
    b[i / 2] = static_cast<std::uint8_t>(b[i / 2] << 4 | v);
  }
  return b;
}

// Plain decimal digits, no sign, at most six of them, within [0, hi].
[[nodiscard]] std::optional<std::int32_t> parse_count(std::string_view s, std::int32_t hi) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  std::int32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v > hi) return std::nullopt;
  return v;
}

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

[[nodiscard]] std::string in_quotes(std::string_view s) {
  return "'" + std::string(s) + "'";
}

[[nodiscard]] std::string a_record(Kind k) {
  return (k == Kind::empty ? "an " : "a ") + std::string(kind_name(k)) + " record";
}

// Converts one row's cells and checks them against the field ranges and the kind's rules.
class RowReader {
 public:
  RowReader(const Fields& f, std::vector<Problem>& problems) : f_(f), problems_(problems) {}

  std::optional<Row> read() {
    Row row;
    row.line = f_.line;
    const auto record = number(
        "record", [](std::string_view s) { return parse_count(s, kLastRecord); }, "a record number 0-49");
    const Cell* kind = cell("kind", Cell::Type::text);
    if (absent("kind")) fail(f_.line, "kind is missing");
    std::optional<Kind> k;
    if (kind != nullptr) {
      const auto it = std::find(kKindNames.begin(), kKindNames.end(), kind->text);
      if (it == kKindNames.end())
        fail(kind->line, "kind " + in_quotes(kind->text) + " is not white, colour, empty or foreign");
      else
        k = static_cast<Kind>(it - kKindNames.begin());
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
      if (!row.raw) fail(raw->line, "raw " + in_quotes(raw->text) + " is not 16 hexadecimal digits");
    }
    if (absent("record")) fail(f_.line, "record is missing");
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

  [[nodiscard]] bool absent(const std::string& name) const {
    const auto it = f_.cells.find(name);
    return it == f_.cells.end() || it->second.type == Cell::Type::null;
  }

  // The cell of a field when present and of the right type.
  const Cell* cell(const std::string& name, Cell::Type type) {
    if (absent(name)) return nullptr;
    const Cell& c = f_.cells.at(name);
    if (c.type != type && c.type != Cell::Type::any) {
      fail(c.line, name + " must be " + (type == Cell::Type::text ? "a string" : "a number"));
      return nullptr;
    }
    return &c;
  }

  template <typename Parse>
  std::optional<std::int32_t> number(const std::string& name, Parse parse, const std::string& what) {
    const Cell* c = cell(name, Cell::Type::number);
    if (c == nullptr) return std::nullopt;
    auto v = parse(c->text);
    if (!v) fail(c->line, name + " " + in_quotes(c->text) + " is not " + what);
    return v;
  }

  std::optional<std::int32_t> chroma(const std::string& name) {
    return number(
        name, [](std::string_view s) { return parse_hundredths(s, kChromaMin, kChromaMax); },
        "a chromaticity -327.68 to 327.67 with at most two decimals");
  }

  void need(const Row& row, const std::optional<std::int32_t>& v, const char* name, bool wanted) {
    if (v.has_value() == wanted) return;
    const std::string kind = a_record(row.kind);
    fail(row.line, wanted ? kind + " needs " + name : std::string(name) + " has no place in " + kind);
  }

  void check_kind(const Row& row) {
    const bool white = row.kind == Kind::white, colour = row.kind == Kind::colour;
    if (white && row.record != 0) fail(row.line, "the white is record 0; records 1-49 hold colours");
    if (colour && row.record == 0) fail(row.line, "record 0 holds the white, not a colour");
    need(row, row.x, "x", white || colour);
    need(row, row.y, "y", white || colour);
    need(row, row.c, "c", colour);
    need(row, row.clear, "clear", white);
    if (!ok_) return;
    if (row.kind == Kind::foreign) {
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

// ---- CSV

std::vector<Fields> csv_fields(std::string_view text, std::vector<Problem>& problems) {
  std::vector<Fields> rows;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the byte-order mark spreadsheets write
  const auto lines = parse_csv(text);
  auto blank = [](const CsvLine& l) { return l.cells.size() == 1 && l.cells[0].empty(); };
  auto it = std::find_if_not(lines.begin(), lines.end(), blank);
  if (it == lines.end()) {
    problems.push_back(
        {1, "the table is empty; its first line names the columns: record,kind,x,y,c,clear,raw"});
    return rows;
  }
  const CsvLine& header = *it;
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    const std::string& name = header.cells[i];
    if (std::find(kColumns.begin(), kColumns.end(), name) == kColumns.end())
      problems.push_back({header.line, "unknown column " + in_quotes(name) +
                                           "; the columns are record,kind,x,y,c,clear,raw"});
    else if (std::find(header.cells.begin(), header.cells.begin() + static_cast<std::ptrdiff_t>(i), name) !=
             header.cells.begin() + static_cast<std::ptrdiff_t>(i))
      problems.push_back({header.line, "column " + in_quotes(name) + " appears twice"});
  }
  for (const char* required : {"record", "kind"})
    if (std::find(header.cells.begin(), header.cells.end(), required) == header.cells.end())
      problems.push_back({header.line, std::string("the header has no column ") + required});
  if (!problems.empty()) return rows;

  for (++it; it != lines.end(); ++it) {
    if (blank(*it)) continue;
    if (it->cells.size() != header.cells.size()) {
      problems.push_back({it->line, std::to_string(it->cells.size()) + " cells; the header names " +
                                        std::to_string(header.cells.size()) + " columns"});
      continue;
    }
    Fields f{it->line, {}};
    for (std::size_t i = 0; i < header.cells.size(); ++i)
      if (!it->cells[i].empty()) f.cells[header.cells[i]] = Cell{Cell::Type::any, it->cells[i], it->line};
    rows.push_back(std::move(f));
  }
  return rows;
}

void write_csv(std::string& out, const std::vector<Row>& rows) {
  auto opt = [](const std::optional<std::int32_t>& v, bool hundredths) {
    return !v ? std::string() : hundredths ? format_hundredths(*v) : std::to_string(*v);
  };
  out += "record,kind,x,y,c,clear,raw\n";
  for (const Row& r : rows) {
    out += std::to_string(r.record) + ',' + std::string(kind_name(r.kind)) + ',' + opt(r.x, true) + ',' +
           opt(r.y, true) + ',' + opt(r.c, true) + ',' + opt(r.clear, false) + ',' +
           (r.raw ? hex(*r.raw) : "") + '\n';
  }
}

// ---- JSON

// Walks the text for the JSON parser and counts the line breaks it has consumed, so that each
// row and each key knows its line.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, int* line) : p_(p), line_(line) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (*p_ == '\n') ++*line_;
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  int* line_;
};

// Reads an array of flat objects into Fields; anything else is a problem at its line.
class JsonRows : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonRows(const int& line, std::vector<Fields>& rows, std::vector<Problem>& problems)
      : line_(line), rows_(rows), problems_(problems) {}

  bool null() override { return value(Cell::Type::null, ""); }
  bool boolean(bool) override { return value(Cell::Type::other, ""); }
  bool number_integer(number_integer_t v) override { return value(Cell::Type::number, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Cell::Type::number, std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return value(Cell::Type::number, s); }
  bool string(string_t& s) override { return value(Cell::Type::text, s); }
  bool binary(binary_t&) override { return value(Cell::Type::other, ""); }

  bool start_object(std::size_t) override {
    if (depth_ != 1) return fail(depth_ == 0 ? kNotArray : kNotFlat);
    ++depth_;
    rows_.push_back(Fields{line_, {}});
    return true;
  }
  bool key(string_t& k) override {
    if (std::find(kColumns.begin(), kColumns.end(), k) == kColumns.end())
      return fail("unknown field " + in_quotes(k) + "; the fields are record, kind, x, y, c, clear, raw");
    if (rows_.back().cells.contains(k)) return fail("field " + in_quotes(k) + " appears twice");
    key_ = k;
    key_line_ = line_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return fail(depth_ == 1 ? kNotObject : kNotFlat);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    if (const auto col = what.find("column "); col != std::string::npos)
      if (const auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    return fail("not valid JSON: " + what);
  }

 private:
  static constexpr const char* kNotArray = "the table is a JSON array of records";
  static constexpr const char* kNotObject = "each record is a JSON object";
  static constexpr const char* kNotFlat = "a field's value is a number, a string or null";

  bool fail(std::string message) {
    problems_.push_back({line_, std::move(message)});
    if (depth_ == 2) rows_.pop_back();  // the row the parse stopped in is not checked
    return false;
  }
  bool value(Cell::Type type, const std::string& text) {
    if (depth_ == 0) return fail(kNotArray);
    if (depth_ == 1) return fail(kNotObject);
    rows_.back().cells[key_] = Cell{type, text, key_line_};
    return true;
  }

  const int& line_;
  std::vector<Fields>& rows_;
  std::vector<Problem>& problems_;
  int depth_ = 0;
  std::string key_;
  int key_line_ = 0;
};

std::vector<Fields> json_fields(std::string_view text, std::vector<Problem>& problems) {
  std::vector<Fields> rows;
  int line = 1;
  JsonRows sax(line, rows, problems);
  nlohmann::json::sax_parse(CountingIterator(text.data(), &line),
                            CountingIterator(text.data() + text.size(), &line), &sax);
  return rows;
}

void write_json(std::string& out, const std::vector<Row>& rows) {
  out += "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    nlohmann::ordered_json j;
    auto hundredths = [](const std::optional<std::int32_t>& v) -> nlohmann::ordered_json {
      if (!v) return nullptr;
      return static_cast<double>(*v) / 100.0;
    };
    j["record"] = r.record;
    j["kind"] = std::string(kind_name(r.kind));
    j["x"] = hundredths(r.x);
    j["y"] = hundredths(r.y);
    j["c"] = hundredths(r.c);
    j["clear"] = r.clear ? nlohmann::ordered_json(*r.clear) : nlohmann::ordered_json(nullptr);
    j["raw"] = r.raw ? hex(*r.raw) : std::string();
    out += "  " + j.dump() + (i + 1 < rows.size() ? ",\n" : "\n");
  }
  out += "]\n";
}

}  // namespace

TableError::TableError(std::vector<Problem> problems)
    : std::runtime_error(problems.empty() ? "bad table"
                                          : "line " + std::to_string(problems.front().line) + ": " +
                                                problems.front().message),
      problems_(std::move(problems)) {}

std::string_view kind_name(Kind k) {
  return kKindNames[static_cast<std::size_t>(k)];
}

Row decode(int record, const Bytes& b) {
  Row r;
  r.record = record;
  r.raw = b;
  const bool marked = b[kMarkerByte] == kRecordMarker;
  const auto all = [&b](std::uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](auto u) { return u == v; });
  };
  if (all(kErased) || all(k24LCxxBlank)) {
    r.kind = Kind::empty;
  } else if (marked && record == 0 && b[kKindByte] == kKindWhite) {
    r.kind = Kind::white;
    r.clear = get16(b, kCField);
  } else if (marked && record != 0 && b[kKindByte] == kKindColour) {
    r.kind = Kind::colour;
    r.c = get16(b, kCField);
  } else {
    r.kind = Kind::foreign;
    return r;
  }
  if (r.kind != Kind::empty) {
    r.x = static_cast<std::int16_t>(get16(b, kXField));
    r.y = static_cast<std::int16_t>(get16(b, kYField));
  }
  return r;
}

Bytes encode(const Row& row) {
  Bytes b{};
  switch (row.kind) {
    case Kind::empty:
      if (row.raw)
        b = *row.raw;
      else
        b.fill(kErased);
      break;
    case Kind::foreign:
      b = row.raw.value();
      break;
    case Kind::white:
    case Kind::colour:
      b[kMarkerByte] = kRecordMarker;
      b[kKindByte] = row.kind == Kind::white ? kKindWhite : kKindColour;
      put16(b, kXField, row.x.value());
      put16(b, kYField, row.y.value());
      put16(b, kCField, row.kind == Kind::white ? row.clear.value() : row.c.value());
      break;
  }
  return b;
}

std::vector<Row> decode_image(const Image& image) {
  std::vector<Row> rows;
  for (int n = 0; n < kRecords; ++n) {
    Bytes b{};
    std::copy_n(image.begin() + std::ptrdiff_t{n} * kRecordSize, kRecordSize, b.begin());
    rows.push_back(decode(n, b));
  }
  return rows;
}

std::string write_table(const std::vector<Row>& rows, Format f) {
  std::string out;
  if (f == Format::csv)
    write_csv(out, rows);
  else
    write_json(out, rows);
  return out;
}

Format guess_format(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '[' || text[first] == '{') ? Format::json
                                                                                       : Format::csv;
}

std::vector<Row> read_table(std::string_view text, Format f) {
  std::vector<Problem> problems;
  const std::vector<Fields> fields =
      f == Format::csv ? csv_fields(text, problems) : json_fields(text, problems);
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
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    throw TableError(std::move(problems));
  }
  return rows;
}

Image erased_image() {
  Image image(k24LCxxSize, k24LCxxBlank);
  std::fill_n(image.begin(), kEraseEnd, kErased);
  return image;
}

void apply_rows(Image& image, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const Bytes b = encode(r);
    std::copy(b.begin(), b.end(), image.begin() + std::ptrdiff_t{r.record} * kRecordSize);
  }
}

std::string format_hundredths(std::int32_t h) {
  const std::int32_t a = h < 0 ? -h : h;
  const std::int32_t frac = a % 100;
  return (h < 0 ? "-" : "") + std::to_string(a / 100) + (frac < 10 ? ".0" : ".") + std::to_string(frac);
}

std::optional<std::int32_t> parse_hundredths(std::string_view s, std::int32_t lo, std::int32_t hi) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (whole.empty() || whole.size() > 6 || !digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 2 || !digits(frac)))
    return std::nullopt;
  std::int32_t v = 0;
  for (char ch : whole) v = v * 10 + (ch - '0');
  v *= 100;
  if (!frac.empty()) v += (frac[0] - '0') * 10 + (frac.size() == 2 ? frac[1] - '0' : 0);
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::vector<CsvLine> parse_csv(std::string_view text) {
  std::vector<CsvLine> lines;
  int line = 1;
  std::size_t i = 0;
  auto problem = [&](const std::string& message) { throw TableError({{line, message}}); };
  while (i < text.size()) {
    CsvLine current{line, {}};
    for (;;) {  // one cell a pass
      std::string cell;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] == '"') {
        for (++i;; ++i) {
          if (i >= text.size() || text[i] == '\n' || text[i] == '\r')
            problem("a quoted cell does not end on its line");
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              cell += '"';
              ++i;
            } else {
              ++i;
              break;
            }
          } else {
            cell += text[i];
          }
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
          problem("text after a quoted cell's closing quote");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') problem("a quote inside an unquoted cell");
          cell += text[i++];
        }
        while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.pop_back();
      }
      current.cells.push_back(std::move(cell));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') problem("a carriage return without a line feed");
      ++i;
    }
    if (i < text.size()) ++i;  // the line feed
    lines.push_back(std::move(current));
    ++line;
  }
  return lines;
}

Image load_image(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ImageError("cannot read " + path + ": " + std::generic_category().message(errno));
  struct stat st {};
  std::string why;
  Image image;
  if (::fstat(fd, &st) != 0) {
    why = std::generic_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a file";
  } else if (st.st_size != static_cast<off_t>(k24LCxxSize)) {
    why = "holds " + std::to_string(st.st_size) + " bytes; an EEPROM image holds exactly " +
          std::to_string(k24LCxxSize);
  } else {
    image.resize(k24LCxxSize);
    std::size_t got = 0;
    while (got < image.size()) {
      const auto n = ::read(fd, image.data() + got, image.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n < 0 ? std::generic_category().message(errno) : "shorter than it said";
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!why.empty()) throw ImageError("cannot read " + path + ": " + why);
  return image;
}

void save_image(const std::string& path, const Image& image) {
  namespace fs = std::filesystem;
  // Through a symbolic link to the file it names, so that the link stays.
  struct stat link {};
  fs::path target = path;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) throw ImageError("cannot write " + path + ": " + ec.message());
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw ImageError("cannot write " + path + ": " + std::generic_category().message(errno));

  // The new file gets the old one's permissions, or those of any new file.
  struct stat st {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string why;
  std::size_t put = 0;
  while (why.empty() && put < image.size()) {
    const auto n = ::write(fd, image.data() + put, image.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      why = std::generic_category().message(errno);
    else
      put += static_cast<std::size_t>(n);
  }
  if (why.empty() && ::fchmod(fd, mode) != 0) why = std::generic_category().message(errno);
  if (why.empty() && ::fsync(fd) != 0) why = std::generic_category().message(errno);
  if (::close(fd) != 0 && why.empty()) why = std::generic_category().message(errno);
  if (why.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) why = std::generic_category().message(errno);
  if (!why.empty()) {
    ::unlink(tmp.c_str());
    throw ImageError("cannot write " + path + ": " + why);
  }
}

}  // namespace records
