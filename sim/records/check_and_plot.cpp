#include "check_and_plot.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chart.hpp"
#include "check.hpp"
#include "table.hpp"

namespace records {

namespace {

constexpr int kFindings = 1;
constexpr int kBadInput = 2;

// The text of a table or a log, at most kMaxTableBytes, as import reads a table: a longer input
// (such as /dev/zero) is refused once that much has been read, not read to its end.
std::string read_text(const std::string& path) {
  std::ifstream file;
  if (path != "-") file.open(path, std::ios::binary);
  std::istream& in = path == "-" ? std::cin : file;
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string text(kMaxTableBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxTableBytes)
    throw std::runtime_error((path == "-" ? std::string("<stdin>") : path) + " is longer than " +
                             std::to_string(kMaxTableBytes) +
                             " bytes; a table or a log of records is a few kilobytes");
  return text;
}

// An image when the file holds exactly an EEPROM's bytes, else a table written into an erased
// image as import --new would.
Image load_records(const std::string& path) {
  // With an error_code, a path that has no size, such as a missing file, does not throw here; it
  // goes on to read_text, which names it in its error.
  std::error_code ec;
  if (path != "-" && std::filesystem::file_size(path, ec) == k24LCxxSize && !ec) return load_image(path);
  const std::string text = read_text(path);
  Image image = erased_image();
  apply_rows(image, read_table(text, guess_format(text)));
  return image;
}

// Runs `body`, turning a bad input into its messages and kBadInput.
template <typename Body>
int guarded(const std::string& what, Body body) {
  try {
    return body();
  } catch (const TableError& e) {
    for (const auto& p : e.problems()) std::cerr << what << ":" << p.line << ": " << p.message << "\n";
  } catch (const std::exception& e) {
    std::cerr << "colorimeter-records: " << e.what() << "\n";
  }
  return kBadInput;
}

}  // namespace

int run_check(const CheckPlotOptions& opt) {
  return guarded(opt.input, [&] {
    const Findings f = check(load_records(opt.input));
    if (opt.format == "json")
      std::cout << check_json(f).dump(2) << "\n";
    else
      std::cout << check_text(f);
    std::cout << std::flush;
    // The flush above pushes out what is buffered, so a failed write shows here and does not end
    // as status 0.
    if (!std::cout) return kBadInput;
    return f.clean() ? 0 : kFindings;
  });
}

int run_plot(const CheckPlotOptions& opt) {
  return guarded(opt.input, [&] {
    const Findings f = check(load_records(opt.input));
    std::vector<Mark> log;
    // A second guarded inside the first, so that a TableError from the log is printed under the
    // log's name and not the input's. The body returns 0, so any other value means the message is
    // already out.
    if (!opt.log.empty() && guarded(opt.log, [&] {
                              log = read_log(read_text(opt.log));
                              return 0;
                            }) != 0)
      return kBadInput;
    ChartOptions o;
    o.zoom = opt.zoom;
    const std::string svg = chart_svg(f, log, o);
    if (opt.svg == "-") {
      std::cout << svg << std::flush;
      return std::cout ? 0 : kBadInput;
    }
    std::ofstream out(opt.svg, std::ios::binary | std::ios::trunc);
    out << svg;
    // Closing writes the last buffered bytes, so the test after it also sees a disk that fills up
    // at the very end.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + opt.svg);
    return 0;
  });
}

}  // namespace records
