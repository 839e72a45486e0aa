// Fuzz target: an EEPROM image file of any size and content, loaded by the EEPROM model's loader
// and by the reference-table tool's, decoded into a table by the tool (written as CSV and JSON
// and read back), and read by the firmware's record decoding: the read-back of one record
// (browse) and the identification of a measurement against every record. The input's first
// bytes also choose the record and the measurement; the whole input is the image.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app.hpp"
#include "sim/machine.hpp"
#include "sim/records/table.hpp"
#include "sim/screen.hpp"

namespace {

sim::Machine& booted() {
  static sim::Machine m;
  static const bool ready = m.run_until_screen(
      [](const sim::Screen& s) { return s.line(6) == "REG_CTL= 000019"; }, 10 * vboard::kCyclesPerSecond);
  if (!ready) std::abort();
  return m;
}

// Two image files: the device keeps the file it took locked (a second use of it is refused), so
// each input goes to the one it does not hold.
std::string image_path(int which) {
  static const std::string path = [] {
    char name[] = "/tmp/eeprom_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path + (which == 0 ? ".a" : ".b");
}
int held = -1;  // which of the two the device holds

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Machine& m = booted();
  vboard::Board& board = m.board();
  const std::string path = image_path(held == 0 ? 1 : 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::vector<std::uint8_t> before = board.eeprom.contents();
  const std::string refused = board.eeprom.use_image(path);
  if (refused.empty()) held = held == 0 ? 1 : 0;
  const auto& mem = board.eeprom.contents();
  // An image of the device's size is taken whole; any other file is refused and left alone, and
  // the device keeps what it held.
  const bool whole = size == mem.size();
  if (refused.empty() != whole || (whole ? !std::equal(data, data + size, mem.begin()) : mem != before))
    std::abort();
  {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    if (file.size() != size || !std::equal(file.begin(), file.end(), data)) std::abort();
  }
  try {
    const records::Image image = records::load_image(path);
    if (!whole) std::abort();
    const auto rows = records::decode_image(image);
    for (const records::Format f : {records::Format::csv, records::Format::json}) {
      const auto back = records::read_table(records::write_table(rows, f), f);
      records::Image rebuilt = image;  // the records' bytes from the table alone
      std::fill_n(rebuilt.begin(), 50 * 8, std::uint8_t{0});
      records::apply_rows(rebuilt, back);
      if (rebuilt != image) std::abort();  // a table the tool wrote gives the image back
    }
  } catch (const records::ImageError&) {
    if (whole) std::abort();
  }
  board.problems.clear();

  const auto byte = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
  m.call([&] {
    num_Color = byte(0) % 50;
    addr_mem_i2C = num_Color * 8;
    Control_read_I2C_Memory();
    x = static_cast<float>(byte(1)) / 255.0f;
    y = static_cast<float>(byte(2)) / 255.0f;
    C = static_cast<std::uint32_t>(byte(3) << 8 | byte(4));
    Data_valid = 1;
    Find_I2C_Memory();
  });
  for (const auto& p : board.problems.list()) {
    (void)p;
    std::abort();  // the firmware misused the board
  }
  return 0;
}
