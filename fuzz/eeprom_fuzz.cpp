// Fuzz target: an EEPROM image of any size and content, loaded by the EEPROM model's loader, then
// read by the firmware's record decoding: the read-back of one record (browse) and the
// identification of a measurement against every record. The input's first bytes also choose
// the record and the measurement; the whole input is the image.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/app.hpp"
#include "sim/machine.hpp"
#include "sim/screen.hpp"

namespace {

sim::Machine& booted() {
  static sim::Machine m;
  static const bool ready = m.run_until_screen(
      [](const sim::Screen& s) { return s.line(6) == "REG_CTL= 000019"; }, 10 * vboard::kCyclesPerSecond);
  if (!ready) std::abort();
  return m;
}

std::string image_path() {
  static const std::string path = [] {
    char name[] = "/tmp/eeprom_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Machine& m = booted();
  vboard::Board& board = m.board();
  {
    std::ofstream out(image_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  board.eeprom.use_image(image_path());
  const auto& mem = board.eeprom.contents();
  const std::size_t kept = std::min(size, mem.size());
  // The loader keeps the file's bytes, fills a short image with 0xFF, and says so when the size
  // is not the device's.
  if (mem.size() != 8192 || !std::equal(data, data + kept, mem.begin()) ||
      !std::all_of(mem.begin() + static_cast<std::ptrdiff_t>(kept), mem.end(),
                   [](std::uint8_t b) { return b == 0xFF; }) ||
      board.problems.list().empty() != (size == mem.size()))
    std::abort();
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
