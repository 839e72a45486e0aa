// JSON tables: an array of flat objects read with the line of each row and key, and the writer.
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fields.hpp"

namespace records::detail {

namespace {

// Walks the text for the JSON parser and counts the line breaks it has consumed, so that each
// row and each key knows its line.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Both iterators and all their copies share the counter behind line, so a step of any copy
  // counts for all of them. The text must therefore be walked just once.
  CountingIterator(const char* p, int* line) : p_(p), line_(line) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // Counted as the line feed is passed, so what stands before it still belongs to the old line.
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
  // Keeps references, so line, rows and problems must outlive it. line_ changes while the parse
  // runs, because the iterators write to the same int.
  JsonRows(const int& line, std::vector<Fields>& rows, std::vector<Problem>& problems)
      : line_(line), rows_(rows), problems_(problems) {}

  bool null() override { return value(Cell::Type::null, ""); }
  bool boolean(bool) override { return value(Cell::Type::other, ""); }
  bool number_integer(number_integer_t v) override { return value(Cell::Type::number, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Cell::Type::number, std::to_string(v)); }
  // s is the number as spelled in the table. Passing it on, and not the double, keeps the decimals
  // free of binary rounding.
  bool number_float(number_float_t, const string_t& s) override { return value(Cell::Type::number, s); }
  bool string(string_t& s) override { return value(Cell::Type::text, s); }
  bool binary(binary_t&) override { return value(Cell::Type::other, ""); }

  bool start_object(std::size_t) override {
    // At depth 0 the whole table is an object instead of an array; at depth 2 an object stands
    // where a field's value belongs.
    if (depth_ != 1) return fail(depth_ == 0 ? kNotArray : kNotFlat);
    ++depth_;
    rows_.push_back(Fields{line_, {}});
    return true;
  }
  bool key(string_t& k) override {
    if (std::find(kColumns.begin(), kColumns.end(), k) == kColumns.end())
      return fail("unknown field " + quote_cell(k) + "; the fields are record, kind, x, y, c, clear, raw");
    // cells is a map, so without this test a repeated key would silently replace the earlier
    // value.
    if (rows_.back().cells.contains(k)) return fail("field " + quote_cell(k) + " appears twice");
    key_ = k;
    // The line is taken at the key because the parser has to read one character past a number to
    // find its end; if that is a line feed, line_ is already one too high when the value arrives.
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
    // The parser puts its own line and column in front of the reason. Both are cut off up to the
    // ": " after the column, as the problem carries its own line. A message without a column, such
    // as that of a number overflow, is kept whole.
    std::string what = e.what();
    if (const auto col = what.find("column "); col != std::string::npos)
      if (const auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    if (what.size() > 2 * kMaxQuoted) {  // a long token it read
      what.resize(2 * kMaxQuoted);
      what += "...";
    }
    return fail("not valid JSON: " + what);
  }

 private:
  static constexpr const char* kNotArray = "the table is a JSON array of records";
  static constexpr const char* kNotObject = "each record is a JSON object";
  static constexpr const char* kNotFlat = "a field's value is a number, a string or null";

  // Returning false stops the parser, so a JSON table yields at most one problem here, while CSV
  // rows can yield several. Rows finished before it stay in rows_.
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
  // 0 outside the array, 1 inside it, 2 inside a record's object. A row is open in rows_ only at
  // 2, which value() and key() rely on when they use rows_.back().
  int depth_ = 0;
  std::string key_;
  int key_line_ = 0;
};

}  // namespace

std::vector<Fields> json_fields(std::string_view text, std::vector<Problem>& problems) {
  std::vector<Fields> rows;
  int line = 1;
  JsonRows sax(line, rows, problems);
  // The result can be ignored, because each callback that returns false has first added its
  // problem through fail. Text after the closing bracket is a parse error as well.
  nlohmann::json::sax_parse(CountingIterator(text.data(), &line),
                            CountingIterator(text.data() + text.size(), &line), &sax);
  return rows;
}

void write_json(std::string& out, const std::vector<Row>& rows) {
  out += "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // ordered_json writes the keys in the order they are set below; plain json would sort them by
    // name.
    nlohmann::ordered_json j;
    auto hundredths = [](const std::optional<std::int32_t>& v) -> nlohmann::ordered_json {
      if (!v) return nullptr;
      // The division gives the double nearest to the decimal, and dump() prints the shortest text
      // that reads back as it: 31 becomes 0.31, and 30 becomes 0.3.
      return static_cast<double>(*v) / 100.0;
    };
    j["record"] = r.record;
    j["kind"] = std::string(kind_name(r.kind));
    j["x"] = hundredths(r.x);
    j["y"] = hundredths(r.y);
    j["c"] = hundredths(r.c);
    j["clear"] = r.clear ? nlohmann::ordered_json(*r.clear) : nlohmann::ordered_json(nullptr);
    j["raw"] = r.raw ? hex(*r.raw) : std::string();
    // One row a line, with a comma after each but the last, as JSON allows no comma before the
    // closing bracket.
    out += "  " + j.dump() + (i + 1 < rows.size() ? ",\n" : "\n");
  }
  out += "]\n";
}

}  // namespace records::detail
