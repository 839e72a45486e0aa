// colorimeter-records: the reference records of an EEPROM image (as colorimeter-sim --eeprom
// keeps it) as a CSV or JSON table, and a table written into an image.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "check.hpp"
#include "check_and_plot.hpp"
#include "table.hpp"

namespace {

// Parses the command line into one of four subcommands and turns the outcome into an exit status.
// For export, an image is decoded to rows and printed as text. For import, the rows of a table are
// applied to an image held in memory, which is saved only once read_table has accepted them. The
// check and plot subcommands fill an options object of their own, and the result of run_check or
// run_plot becomes the exit status. Errors travel up to main as exceptions, except TableError,
// whose problems import prints itself.
constexpr int kFailed = 1;      // a bad table or image; nothing was written
constexpr int kUsageError = 2;  // a bad command line

// The keys must cover the names that the --format checks of export and import let through: at()
// throws std::out_of_range for any other.
const std::map<std::string, records::Format>& formats() {
  static const std::map<std::string, records::Format> table = {{"csv", records::Format::csv},
                                                               {"json", records::Format::json}};
  return table;
}

// Filled by the parser for export and import alike. An empty format means that --format was not
// given: export then takes CSV, import guesses from the table's text.
struct Options {
  std::string image;
  std::string table;
  std::string format;
  bool fresh = false;
};

int run_export(const Options& opt) {
  const records::Image image = records::load_image(opt.image);
  const auto format = opt.format.empty() ? records::Format::csv : formats().at(opt.format);
  std::cout << records::write_table(records::decode_image(image), format) << std::flush;
  // The flush comes before this test because a failed write, as on a full disk, may show only when
  // the buffered bytes go out.
  return std::cout ? 0 : kFailed;
}

// The table's text, refused when it is longer than any table can be (so that /dev/zero or a
// stray file ends at once); TABLE "-" is standard input.
[[nodiscard]] std::string read_text(const std::string& path) {
  std::ifstream file;
  if (path != "-") {
    std::error_code ec;
    // Opening a directory can succeed on Linux and fail only at the read, hence the test. With
    // `ec`, a path that cannot be examined gives false here and is left for the open to report.
    if (std::filesystem::is_directory(path, ec))
      throw std::runtime_error("cannot read table " + path + ": a directory");
    file.open(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read table " + path);
  }
  std::istream& in = path == "-" ? std::cin : file;
  // One byte more than the limit tells a table that just fits from a longer one: 1048576 bytes
  // pass, while a longer input stops at a count of 1048577 and is refused.
  std::string text(records::kMaxTableBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A table shorter than the buffer sets eofbit and failbit, which is the normal case; only badbit
  // means that reading itself failed.
  if (in.bad()) throw std::runtime_error("cannot read table " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > records::kMaxTableBytes)
    throw std::runtime_error("table " + path + " is longer than " + std::to_string(records::kMaxTableBytes) +
                             " bytes; a table holds one row a record and is a few kilobytes");
  return text;
}

int run_import(const Options& opt) {
  // The image first: one that a simulator holds, or that cannot be read or replaced (read-only
  // among them, as the simulator refuses it) is refused before the table's rows are looked at.
  const records::ImageLock lock(opt.image, "colorimeter-records import");
  // Rows left out of the table keep what this starting image holds: the old records, or erased
  // ones with --new.
  records::Image image = opt.fresh ? records::erased_image() : records::load_image(opt.image);
  records::check_image_writable(opt.image);
  const std::string text = read_text(opt.table);
  const auto format = opt.format.empty() ? records::guess_format(text) : formats().at(opt.format);
  std::vector<records::Row> rows;
  try {
    // Only the table's own faults are caught here, to be listed by line; other exceptions go on to
    // main.
    rows = records::read_table(text, format);
  } catch (const records::TableError& e) {
    const std::string name = opt.table == "-" ? "<stdin>" : opt.table;
    const auto& problems = e.problems();
    for (std::size_t i = 0; i < problems.size() && i < records::kMaxProblemsShown; ++i)
      std::cerr << name << ":" << problems[i].line << ": " << problems[i].message << "\n";
    // With 23 problems, the first 20 are listed and this adds "3 more problems". The test also
    // keeps the unsigned subtraction from wrapping.
    if (problems.size() > records::kMaxProblemsShown)
      std::cerr << name << ": " << problems.size() - records::kMaxProblemsShown << " more problems\n";
    std::cerr << "colorimeter-records: " << opt.image << " left unchanged\n";
    return kFailed;
  }
  // Changes the copy in memory only; the file keeps its old contents until save_image.
  records::apply_rows(image, rows);
  records::save_image(opt.image, image);
  // What `check` finds, as warnings: the image is written all the same.
  for (const auto& w : records::check_warnings(records::check(image)))
    std::cerr << "colorimeter-records: warning: " << opt.image << ": " << w << "\n";
  // Counts the table's rows, not the image's 50 records.
  std::cout << "colorimeter-records: " << rows.size() << " record" << (rows.size() == 1 ? "" : "s")
            << " written into " << opt.image << (opt.fresh ? " (a newly erased image)" : "") << "\n";
  return 0;
}

}  // namespace

// A function try block, so that exceptions from setting up the parser, or from check and plot,
// also end in a message and a status.
int main(int argc, char** argv) try {
  CLI::App app{
      "colorimeter-records: the instrument's 50 reference records (record 0 the white, 1-49 colours)\n"
      "between an EEPROM image and a CSV or JSON table.",
      "colorimeter-records"};
  // Exactly one subcommand must be given, which the dispatch after parsing relies on.
  app.require_subcommand(1);
  // The options are bound by reference, so this object must outlive the parse.
  Options opt;

  CLI::App* exp = app.add_subcommand("export", "print the records of IMAGE as a table");
  exp->add_option("IMAGE", opt.image, "EEPROM image (8192 bytes)")->required();
  exp->add_option("--format", opt.format, "table format (default csv)")
      ->check(CLI::IsMember({"csv", "json"}))
      ->type_name("csv|json");

  CLI::App* imp = app.add_subcommand("import", "write the records of TABLE into IMAGE");
  imp->add_option("TABLE", opt.table, "CSV or JSON table (- for standard input)")->required();
  imp->add_option("IMAGE", opt.image, "EEPROM image, replaced whole only when every row is good")->required();
  imp->add_flag("--new", opt.fresh, "start from an erased image instead of IMAGE's contents");
  imp->add_option("--format", opt.format,
                  "table format (default: json when the table starts with '[' or '{')")
      ->check(CLI::IsMember({"csv", "json"}))
      ->type_name("csv|json");
  records::CheckPlotOptions options;
  CLI::App* chk =
      app.add_subcommand("check", "list the windows of INPUT's records, their overlaps and problems");
  chk->add_option("INPUT", options.input,
                  "EEPROM image (8192 bytes) or CSV/JSON table (- for standard input)")
      ->required();
  chk->add_option("--format", options.format, "output format (default text)")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("text|json");
  CLI::App* plot = app.add_subcommand("plot", "draw INPUT's records on a chromaticity chart");
  plot->add_option("INPUT", options.input, "EEPROM image (8192 bytes) or CSV/JSON table")->required();
  plot->add_option("--svg", options.svg, "write the chart as SVG to FILE (- for standard output)")
      ->required()
      ->type_name("FILE");
  plot->add_option("--log", options.log,
                   "colorimeter-sim's measurement log: the trail and the latest outcome")
      ->type_name("FILE");
  plot->add_flag("--zoom", options.zoom, "show the region of the records and measurements only");
  app.footer(
      "\nColumns: record (0-49), kind (white, colour, empty, foreign), x and y (chromaticity, two\n"
      "decimals), c (a colour's clear count relative to the white's, two decimals), clear (the white's\n"
      "clear count), raw (the record's 8 bytes in hexadecimal). Rows left out of a table keep the\n"
      "image's bytes.\n"
      "Exit status: 0 done, 1 a bad table or image (nothing written), 2 a bad command line; check: 0\n"
      "clean, 1 with findings, 2 a bad input or command line.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help arrives as an exception derived from ParseError, so it is caught first; otherwise
    // asking for help would end with the usage error's status.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "colorimeter-records: " << e.what() << "\nRun with --help for the commands.\n";
    return kUsageError;
  }

  if (chk->parsed()) return records::run_check(options);
  if (plot->parsed()) return records::run_plot(options);
  try {
    // With check and plot already dealt with, a command that is not export can only be import.
    return exp->parsed() ? run_export(opt) : run_import(opt);
  } catch (const std::exception& e) {
    std::cerr << "colorimeter-records: " << e.what() << (exp->parsed() ? "" : "; image left unchanged")
              << "\n";
    return kFailed;
  }
} catch (const std::exception& e) {  // nothing may escape main: say what failed
  std::cerr << "colorimeter-records: " << e.what() << "\n";
  return kFailed;
}
