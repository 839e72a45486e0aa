#include "measurement_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <bit>
#include <cmath>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/colour_matrix.hpp"
#include "catalogue.hpp"
#include "machine.hpp"
#include "shown.hpp"
#include "sim/records/check.hpp"

namespace sim {

namespace {

// The firmware's measurement globals, from the host build's own variables or the image's RAM.
struct Values {
  std::uint32_t green, red, blue, clear;
  float x, y;
  std::int32_t valid, record;
};

Values read_values(Machine& m) {
  const auto word = [&m](const char* name) { return m.global(name).value_or(0); };
  return {word("Data_Green"),
          word("Data_Red"),
          word("Data_Blue"),
          word("Data_Clear"),
          std::bit_cast<float>(word("x")),
          std::bit_cast<float>(word("y")),
          static_cast<std::int32_t>(word("Data_valid")),
          static_cast<std::int32_t>(word("num_Color"))};
}

// The measurement of `v` into the row, when the firmware holds a complete one.
void take_values(records::Mark& row, const Values& v) {
  if (v.valid != 1) return;
  row.green = v.green;
  row.red = v.red;
  row.blue = v.blue;
  row.clear = v.clear;
  // X, Y, Z and x, y before the rounding, in the firmware's own steps: its matrix in double
  // precision, each result narrowed to float, then single precision. (The image keeps none of
  // them in memory, so both builds take them from the averages alike.)
  const auto tristimulus = [&](const MatrixRow& r) {
    return static_cast<float>((r.red * v.red + r.green * v.green) + r.blue * v.blue);
  };
  const float X = tristimulus(kToX), Y = tristimulus(kToY), Z = tristimulus(kToZ);
  row.X = X, row.Y = Y, row.Z = Z;
  const float S = (X + Y) + Z;
  const float x_raw = X / S, y_raw = Y / S;
  if (std::isfinite(x_raw) && std::isfinite(y_raw)) row.x_raw = x_raw, row.y_raw = y_raw;
  // x and y are whole hundredths in single precision; a dark sample has none.
  if (std::isfinite(v.x) && std::isfinite(v.y)) {
    row.x = static_cast<std::int32_t>(std::lround(static_cast<double>(v.x) * 100));
    row.y = static_cast<std::int32_t>(std::lround(static_cast<double>(v.y) * 100));
  }
}

// The catalogue's name of the sample whose counts the sensor is given, or "".
std::string sample_name(const vboard::ColourSensor::Counts& counts) {
  static const auto kNamed = [] {
    std::vector<std::pair<vboard::ColourSensor::Counts, std::string>> named;
    for (const CatalogueEntry& e : catalogue()) {
      std::string why;
      if (const auto c = counts_from_xyY(e.x, e.y, e.Y, why)) named.emplace_back(*c, e.name);
    }
    return named;
  }();
  for (const auto& [c, name] : kNamed)
    if (c.green == counts.green && c.red == counts.red && c.blue == counts.blue && c.clear == counts.clear)
      return name;
  return {};
}

// What the stored records make of the row's measurement: the white's count in force and c,
// CIELAB against the stored white, the nearest record; the colour temperature of a white.
void place_row(records::Mark& row, const std::vector<std::uint8_t>& eeprom) {
  if (row.x_raw && row.y_raw)
    if (const auto t = colour::cct({*row.x_raw, *row.y_raw})) row.cct = t->kelvin, row.duv = t->duv;
  constexpr std::ptrdiff_t kRecordBytes = std::ptrdiff_t{kRecords} * kRecordSize;
  if (!row.clear || eeprom.size() < static_cast<std::size_t>(kRecordBytes)) return;
  const records::Image image(eeprom.begin(), eeprom.begin() + kRecordBytes);
  const records::Findings f = records::check(image);
  if (!f.white) return;
  row.white_clear = f.white_clear;
  if (f.white_clear != 0) row.c = static_cast<double>(*row.clear) / f.white_clear;
  if (!row.x_raw || !row.y_raw) return;
  const records::Placement p = records::place(f, *row.x_raw, *row.y_raw, *row.clear);
  if (p.lab) row.L = p.lab->L, row.a = p.lab->a, row.b = p.lab->b;
  if (p.nearest) row.nearest = p.nearest, row.de_nearest = p.de;
}

const char* action_of(int button) {
  return button == 0 ? "store" : button == 1 ? "identify" : "measure";
}

// What the screen says of the press of `button` once the firmware has finished drawing its
// outcome; nullopt while it has not (a cleared screen, a title waiting for the measurement).
std::optional<records::Mark> classify(int button, const Shown& s, const Values& v) {
  records::Mark row;
  row.action = action_of(button);
  if (s.page == Page::BusError) {
    row.verdict = kBusErrorTitle;
    return row;
  }
  if (button == 5) {
    if (s.result) {
      row.verdict = "measured";
      take_values(row, v);
    } else if (s.verdict == kNoSensorData) {
      row.verdict = s.verdict;
    } else {
      return std::nullopt;
    }
    return row;
  }
  if (button == 1) {
    if (s.page != Page::Identify) return std::nullopt;
    if (s.found) {
      row.verdict = "Find OK";
      row.record = s.found;
    } else if (s.verdict == kNoSensorData || s.verdict == kNotFound || s.verdict == kNoWhite) {
      row.verdict = s.verdict;
    } else {
      return std::nullopt;
    }
    if (s.verdict != kNoSensorData) take_values(row, v);
    return row;
  }
  // Store: the record read back (lines 7 to 9), or the refusal on a cleared screen.
  if (s.read_back && s.record) {
    row.verdict = "stored";
    row.record = s.record;
  } else if (s.page == Page::Blank && s.refused() && s.verdict != kNotFound) {
    row.verdict = s.verdict;
    row.record = v.record;
  } else {
    return std::nullopt;
  }
  take_values(row, v);
  return row;
}

}  // namespace

MeasurementLog::~MeasurementLog() {
  if (file_ != nullptr && !to_stdout_) std::fclose(file_);
}

// A log is a regular file, appended to, or "-" for standard output. Anything else (a FIFO, a pipe,
// a device such as /dev/full) is refused before the run: a reader that never comes would stall
// it, a device would take rows without end. An existing file must be a log and end in a whole
// row: a run that stopped half way through one leaves a torn row, which the next must not
// extend.
bool MeasurementLog::open(const std::string& path, std::string& why) {
  if (path == "-") {
    file_ = stdout;
    to_stdout_ = true;
    file_ok_ = std::fprintf(file_, "%s\n", records::kLogHeader.data()) > 0 && std::fflush(file_) == 0;
    return true;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    why = "cannot open '" + path + "' for appending: " + std::generic_category().message(errno);
    return false;
  }
  struct stat st {};
  const auto refuse = [&](const std::string& what) {
    ::close(fd);
    why = what;
    return false;
  };
  if (::fstat(fd, &st) != 0)
    return refuse("cannot open '" + path + "': " + std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode))
    return refuse("'" + path +
                  "' is not a regular file (a log goes to a regular file, or - for standard output)");
  std::string first(records::kLogHeader.size() + 1, '\0');
  const auto got = ::pread(fd, first.data(), first.size(), 0);
  if (st.st_size > 0) {
    first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (first != std::string(records::kLogHeader) + "\n")
      return refuse("'" + path + "' is not a measurement log (its first line is not " +
                    std::string(records::kLogHeader) + ")");
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n')
      return refuse("'" + path + "' ends in a partial row (a run that stopped while writing it); " +
                    "the log is appended to only after whole rows");
  }
  file_ = ::fdopen(fd, "ab");
  if (file_ == nullptr)
    return refuse("cannot open '" + path + "' for appending: " + std::generic_category().message(errno));
  if (st.st_size == 0 &&
      (std::fprintf(file_, "%s\n", records::kLogHeader.data()) < 0 || std::fflush(file_) != 0)) {
    why = "cannot write '" + path + "': " + std::generic_category().message(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void MeasurementLog::observe(Machine& m) {
  auto& board = m.board();
  const std::uint64_t gen = board.panel.generation();
  std::uint8_t held = 0;
  for (std::size_t n = 0; n < vboard::kButtonPins.size(); ++n) {
    const auto pin = vboard::kButtonPins[n];
    if (!board.gpio.level(pin.port, pin.bit)) held = static_cast<std::uint8_t>(held | 1u << n);
  }
  for (int n = 0; n < static_cast<int>(vboard::kButtonPins.size()); ++n)
    if ((held >> n & 1) != 0 && (held_ >> n & 1) == 0) {
      pending_ = (n == 0 || n == 1 || n == 5) ? std::optional<int>(n) : std::nullopt;
      pressed_gen_ = gen;
      // A store uses the last measurement, so keeps the sample of its press.
      if (n == 1 || n == 5) sample_at_press_ = sample_name(board.sensor.sample());
    }
  held_ = held;
  // The screen is read once the panel has been left alone for a look, and once per picture.
  const bool quiet = gen == last_gen_;
  last_gen_ = gen;
  if (!pending_ || !quiet || gen == pressed_gen_ || gen == looked_gen_) return;
  looked_gen_ = gen;
  auto row = classify(*pending_, shown(Screen(board.panel)), read_values(m));
  if (!row) return;
  if (row->measured() || row->x_raw) row->sample = sample_at_press_;
  place_row(*row, board.eeprom.contents());
  row->time_s = static_cast<double>(board.now()) / static_cast<double>(vboard::kCyclesPerSecond);
  pending_.reset();
  emit(std::move(*row));
  if (!file_ok_ && !reported_) {
    reported_ = true;
    board.problems.report(std::string(kNotWritten) + ": " + file_error_);
  }
}

void MeasurementLog::emit(records::Mark row) {
  if (file_ != nullptr) {
    const std::string line = records::log_row(row) + "\n";
    if (file_ok_ && (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0)) {
      file_ok_ = false;
      file_error_ = std::generic_category().message(errno);
    }
  }
  rows_.push_back(std::move(row));
  if (rows_.size() > kKept) rows_.pop_front();
  ++written_;
}

std::string MeasurementLog::csv() const {
  std::string out = std::string(records::kLogHeader) + "\n";
  for (const auto& r : rows_) out += records::log_row(r) + "\n";
  return out;
}

}  // namespace sim
