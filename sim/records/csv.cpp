// CSV tables: the strict cell syntax, the header and its rows' cells, and the writer.
#include <algorithm>

#include "fields.hpp"

namespace records {

// Reads the text in one pass, with i as the only position: a round of the outer loop takes a line,
// a round of the inner one a cell. The first problem throws a TableError, so no partial result is
// returned. A blank line comes back as one empty cell, and an empty text gives no lines.
std::vector<CsvLine> parse_csv(std::string_view text) {
  std::vector<CsvLine> lines;
  int line = 1;
  std::size_t i = 0;
  auto problem = [&](const std::string& message) { throw TableError({{line, message}}); };
  while (i < text.size()) {
    CsvLine current{line, {}};
    // The length is tested before any cell is built, and a carriage return counts towards it. On a
    // last line without a line feed, find gives npos and min turns that into the end of the text.
    const std::size_t end = std::min(text.find('\n', i), text.size());
    if (end - i > kMaxLineLength)
      problem("the line holds " + std::to_string(end - i) + " characters; a line holds at most " +
              std::to_string(kMaxLineLength));
    for (;;) {  // one cell a pass
      std::string cell;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] == '"') {
        // Starts after the opening quote. A doubled quote stands for one, so "a""b" reads as a"b.
        // At the closing quote i is moved on by hand, because the break skips the loop's own ++i.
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
        // Blanks at the end of an unquoted cell are trimmed after this loop; blanks within quotes
        // are kept.
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') problem("a quote inside an unquoted cell");
          cell += text[i++];
        }
        while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.pop_back();
      }
      current.cells.push_back(std::move(cell));
      if (i < text.size() && text[i] == ',') {
        // A comma promises another cell, so "1," gives two cells, the second one empty, even at
        // the end of the text.
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') problem("a carriage return without a line feed");
      ++i;
    }
    // The last line may lack its line feed. When it has one, i reaches the end of the text and no
    // further empty line is added.
    if (i < text.size()) ++i;  // the line feed
    lines.push_back(std::move(current));
    ++line;
  }
  return lines;
}

namespace detail {

// problems must be empty on entry, since any entry in it ends the reading after the header. Header
// problems are gathered and reported together, because cells cannot be matched to columns without
// a good header. A row with the wrong number of cells is noted and left out, and the rows after it
// are still read.
std::vector<Fields> csv_fields(std::string_view text, std::vector<Problem>& problems) {
  std::vector<Fields> rows;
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
    // The name is looked for only among those before it: in x,y,x the second x is reported and the
    // first is not.
    const std::string& name = header.cells[i];
    if (std::find(kColumns.begin(), kColumns.end(), name) == kColumns.end())
      problems.push_back({header.line, "unknown column " + quote_cell(name) +
                                           "; the columns are record,kind,x,y,c,clear,raw"});
    else if (std::find(header.cells.begin(), header.cells.begin() + static_cast<std::ptrdiff_t>(i), name) !=
             header.cells.begin() + static_cast<std::ptrdiff_t>(i))
      problems.push_back({header.line, "column " + quote_cell(name) + " appears twice"});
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
    // With empty cells left out of the map, an empty cell and a column missing from the header
    // look the same to whoever reads the row.
    Fields f{it->line, {}};
    for (std::size_t i = 0; i < header.cells.size(); ++i)
      if (!it->cells[i].empty()) f.cells[header.cells[i]] = Cell{Cell::Type::any, it->cells[i], it->line};
    rows.push_back(std::move(f));
  }
  return rows;
}

void write_csv(std::string& out, const std::vector<Row>& rows) {
  auto opt = [](const std::optional<std::int32_t>& v, bool hundredths) {
    // A missing value becomes an empty cell and its comma stays, so each row has as many cells as
    // the header.
    return !v ? std::string() : hundredths ? format_hundredths(*v) : std::to_string(*v);
  };
  out += "record,kind,x,y,c,clear,raw\n";
  // No cell needs quotes: numbers, kind names and hexadecimal digits hold neither commas nor
  // quotes. The order of the cells must follow the header line above.
  for (const Row& r : rows) {
    out += std::to_string(r.record) + ',' + std::string(kind_name(r.kind)) + ',' + opt(r.x, true) + ',' +
           opt(r.y, true) + ',' + opt(r.c, true) + ',' + opt(r.clear, false) + ',' +
           (r.raw ? hex(*r.raw) : "") + '\n';
  }
}

}  // namespace detail
}  // namespace records
