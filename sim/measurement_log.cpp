/*
 * Turns button presses and the screens that follow them into log rows. Each look samples the
 * buttons and remembers the latest press it follows, then waits until the panel shows a picture
 * newer than that press which has stayed unchanged since the previous look. Only then is the
 * screen text matched against the known outcomes and the firmware's globals read. A recognised
 * outcome goes to the file, if one was opened, and to the bounded list in memory; rows logged
 * before open never reach the file.
 */
#include "measurement_log.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <regex>

#include "app/app.hpp"
#include "machine.hpp"

namespace sim {

namespace {

constexpr std::array<const char*, 4> kStoreRefusals = {"NO Sensor data", "Sample too dark", "White too dark",
                                                       "NO White"};

// The firmware's measurement globals, from the host build's own variables or the image's RAM.
struct Values {
  std::uint32_t green, red, blue, clear;
  float x, y;
  std::int32_t valid, record;
};

// On the image each global is found by its symbol name and read as a raw word. A missing symbol
// reads as 0, which for Data_valid makes take_values leave the row without a measurement.
Values read_values(Machine& m) {
  if (const auto* cpu = m.image_cpu()) {
    const auto word = [cpu](const char* name) {
      const auto addr = cpu->image().symbol(name);
      return addr ? cpu->ram_word(*addr) : 0u;
    };
    return {word("Data_Green"),
            word("Data_Red"),
            word("Data_Blue"),
            word("Data_Clear"),
            std::bit_cast<float>(word("x")),
            std::bit_cast<float>(word("y")),
            static_cast<std::int32_t>(word("Data_valid")),
            static_cast<std::int32_t>(word("num_Color"))};
  }
  return {Data_Green, Data_Red, Data_Blue, Data_Clear, x, y, Data_valid, num_Color};
}

// The measurement of `v` into the row, when the firmware holds a complete one.
void take_values(records::Mark& row, const Values& v) {
  // The row's fields then stay empty, which log_row writes as empty cells.
  if (v.valid != 1) return;
  row.green = v.green;
  row.red = v.red;
  row.blue = v.blue;
  row.clear = v.clear;
  // x and y are whole hundredths in single precision; a dark sample has none.
  if (std::isfinite(v.x) && std::isfinite(v.y)) {
    // Rounding is needed because most hundredths are inexact in binary: 0.29f times 100 is
    // 28.999999, which truncation would turn into 28.
    row.x = static_cast<std::int32_t>(std::lround(static_cast<double>(v.x) * 100));
    row.y = static_cast<std::int32_t>(std::lround(static_cast<double>(v.y) * 100));
  }
}

const char* action_of(int button) {
  return button == 0 ? "store" : button == 1 ? "identify" : "measure";
}

// What the screen says of the press of `button` once the firmware has finished drawing its
// outcome; nullopt while it has not (a cleared screen, a title waiting for the measurement).
std::optional<records::Mark> classify(int button, const Screen& s, const Values& v) {
  // The four dashes stand where a dark sample has no y, so such a measurement still counts as
  // finished.
  static const std::regex kMeasured(R"(^y = +(-?\d+\.\d\d|----)$)");
  static const std::regex kFound(R"(^Num = (\d{4})$)");
  static const std::regex kFoundLast(R"(y_e=-?\d+\.\d\d$)");
  static const std::regex kStored(R"(^Num Color = (\d{4})$)");
  records::Mark row;
  row.action = action_of(button);
  const std::string l0 = s.line(0), l3 = s.line(3);
  std::smatch match;
  // Tested before the button is considered, since the bus error can end any of the three actions.
  if (l0 == "Error I2C Bus") {
    row.verdict = l0;
    return row;
  }
  if (button == 5) {
    // The title alone is not enough: the y line must be there too, or a measurement still under
    // way would be logged.
    if (l0 == "Averaging of Block:" && std::regex_match(s.line(6), kMeasured)) {
      row.verdict = "measured";
      take_values(row, v);
      return row;
    }
    if (l3 == "NO Sensor data") {
      row.verdict = l3;
      return row;
    }
    return std::nullopt;
  }
  if (button == 1) {
    if (l0 != "Find I2C Memory") return std::nullopt;
    if (l3 == "NO Sensor data") {
      row.verdict = l3;
      return row;
    }
    if (l3 == "Find NO OK" || l3 == "NO White") {
      row.verdict = l3;
      take_values(row, v);
      return row;
    }
    const std::string l6 = s.line(6);
    if (s.line(2) == "Find OK" && std::regex_match(l3, match, kFound) && std::regex_search(l6, kFoundLast)) {
      row.verdict = "Find OK";
      row.record = std::stoi(match[1]);
      take_values(row, v);
      return row;
    }
    return std::nullopt;
  }
  // Store: the record read back (lines 7 to 9), or the refusal on a cleared screen.
  const std::string l9 = s.line(9);
  if (s.line(7).starts_with("x=") && std::regex_match(l9, match, kStored)) {
    row.verdict = "stored";
    row.record = std::stoi(match[1]);
    take_values(row, v);
    return row;
  }
  // A refusal shows no record number, so num_Color supplies it.
  for (const char* why : kStoreRefusals)
    if (l0.empty() && l3 == why) {
      row.verdict = why;
      row.record = v.record;
      take_values(row, v);
      return row;
    }
  return std::nullopt;
}

}  // namespace

MeasurementLog::~MeasurementLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool MeasurementLog::open(const std::string& path, std::string& why) {
  std::string first;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) std::getline(in, first);
  }
  if (!first.empty() && first != records::kLogHeader) {
    why = "'" + path + "' is not a measurement log (its first line is not " +
          std::string(records::kLogHeader) + ")";
    return false;
  }
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    why = "cannot open '" + path + "' for appending";
    return false;
  }
  // A failed header write does not fail open; it shows in file_ok, as a failed row does.
  if (first.empty()) {
    file_ok_ = std::fprintf(file_, "%s\n", records::kLogHeader.data()) > 0 && std::fflush(file_) == 0;
  }
  return true;
}

void MeasurementLog::observe(Machine& m) {
  auto& board = m.board();
  const std::uint64_t gen = board.panel.generation();
  std::uint8_t held = 0;
  for (std::size_t n = 0; n < vboard::kButtonPins.size(); ++n) {
    const auto pin = vboard::kButtonPins[n];
    // A low pin means the button is held.
    if (!board.gpio.level(pin.port, pin.bit)) held = static_cast<std::uint8_t>(held | 1u << n);
  }
  // Only a change from released to held counts. With button 0 still down and button 5 newly down,
  // 5 becomes the press followed; a button other than 0, 1 or 5 cancels the one pending.
  for (int n = 0; n < static_cast<int>(vboard::kButtonPins.size()); ++n)
    if ((held >> n & 1) != 0 && (held_ >> n & 1) == 0) {
      pending_ = (n == 0 || n == 1 || n == 5) ? std::optional<int>(n) : std::nullopt;
      pressed_gen_ = gen;
    }
  held_ = held;
  // The screen is read once the panel has been left alone for a look, and once per picture.
  const bool quiet = gen == last_gen_;
  last_gen_ = gen;
  // An unchanged pressed_gen_ means the screen still predates the press. A picture that was read
  // but not recognised leaves the press pending, so the next settled picture is tried.
  if (!pending_ || !quiet || gen == pressed_gen_ || gen == looked_gen_) return;
  looked_gen_ = gen;
  const Screen screen(board.panel);
  auto row = classify(*pending_, screen, read_values(m));
  if (!row) return;
  row->time_s = static_cast<double>(board.now()) / static_cast<double>(vboard::kCyclesPerSecond);
  pending_.reset();
  emit(std::move(*row));
}

void MeasurementLog::emit(records::Mark row) {
  if (file_ != nullptr) {
    const std::string line = records::log_row(row) + "\n";
    if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) file_ok_ = false;
  }
  rows_.push_back(std::move(row));
  // Only the oldest row in memory is dropped; written_ goes on counting all of them.
  if (rows_.size() > kKept) rows_.pop_front();
  ++written_;
}

std::string MeasurementLog::csv() const {
  std::string out = std::string(records::kLogHeader) + "\n";
  for (const auto& r : rows_) out += records::log_row(r) + "\n";
  return out;
}

}  // namespace sim
