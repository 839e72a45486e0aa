// The VCD capture of the board's lines, decoded by sigrok's own protocol decoders and compared
// with what the models saw: the I2C controller's trace and the bytes the panel took in.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/app.hpp"
#include "board/GLCD.hpp"
#include "drivers/Quorvanel.hpp"
#include "instrument.hpp"
#include "sim/scenario.hpp"

namespace test {
namespace {

// A VCD file read back: each line's changes by its name, and whether the file was well formed.
struct Waves {
  std::map<std::string, std::vector<std::pair<Time, bool>>> lines;
  bool in_order = true;
};

Waves read_vcd(const std::string& path) {
  Waves w;
  std::ifstream in(path);
  std::map<std::string, std::string> names;
  std::string word;
  Time now = 0;
  bool seen_time = false;
  while (in >> word) {
    if (word == "$var") {
      std::string type, width, code, name;
      in >> type >> width >> code >> name;
      names[code] = name;
    } else if (word[0] == '#') {
      const Time t = std::stoull(word.substr(1));
      if (seen_time && t <= now) w.in_order = false;
      now = t;
      seen_time = true;
    } else if ((word[0] == '0' || word[0] == '1') && names.count(word.substr(1)) != 0) {
      w.lines[names[word.substr(1)]].emplace_back(now, word[0] == '1');
    }
  }
  return w;
}

std::string run(const std::string& command) {
  std::string out;
  // NOLINTNEXTLINE(cert-env33-c): runs sigrok-cli, a command line the test builds itself
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

constexpr const char* kSigrok = SIGROK_CLI;

// sigrok's I2C decoder on a capture, its annotations in our trace's notation, one string per
// transaction. Idle stretches are compressed to 200 us: they carry nothing to decode.
std::vector<std::string> sigrok_i2c(const std::string& vcd) {
  const std::string out =
      run(std::string(kSigrok) + " -i " + vcd +
          " -I vcd:compress=20000 -P i2c:scl=scl:sda=sda"
          " -A i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write 2>&1");
  std::vector<std::string> transactions;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string a = line.substr(colon + 2);
    std::string token;
    if (a == "Start") {
      transactions.emplace_back();
      token = "S";
    } else if (a == "Start repeat") {
      token = "Sr";
    } else if (a == "Stop") {
      token = "P";
    } else if (a == "ACK") {
      token = "A";
    } else if (a == "NACK") {
      token = "NA";
    } else if (a.rfind("Address write: ", 0) == 0) {
      token = a.substr(15) + "W";
    } else if (a.rfind("Address read: ", 0) == 0) {
      token = a.substr(14) + "R";
    } else if (a.rfind("Data write: ", 0) == 0 || a.rfind("Data read: ", 0) == 0) {
      token = a.substr(a.find(": ") + 2);
    } else if (a == "Write" || a == "Read") {
      continue;
    } else {
      token = "?" + a + "?";  // anything else the decoder says shows in the comparison
    }
    if (transactions.empty()) transactions.emplace_back("(no start)");
    if (!transactions.back().empty()) transactions.back() += ' ';
    transactions.back() += token;
  }
  return transactions;
}

// sigrok's SPI decoder (mode 0, 8-bit words, most significant bit first) with `select` as the
// chip select: the first sample of each decoded byte, and the byte.
std::vector<std::pair<long, unsigned>> sigrok_spi(const std::string& vcd, const std::string& select,
                                                  const char* polarity) {
  const std::string out = run(std::string(kSigrok) + " -i " + vcd + " -P spi:clk=sck:mosi=mosi:cs=" + select +
                              ":cs_polarity=" + polarity +
                              ":cpol=0:cpha=0:bitorder=msb-first:wordsize=8"
                              " -A spi=mosi-data --protocol-decoder-samplenum 2>&1");
  std::vector<std::pair<long, unsigned>> bytes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    long from = 0, to = 0;
    unsigned value = 0;
    // NOLINTNEXTLINE(cert-err34-c): a line without all three fields is not a decoded byte
    if (std::sscanf(line.c_str(), "%ld-%ld spi-1: %x", &from, &to, &value) == 3)
      bytes.emplace_back(from, value);
  }
  return bytes;
}

class Capture : public Instrument {
 protected:
  std::ostringstream out, err;
  sim::Scenario scenario{m, out};
  std::size_t mark_ = 0;

  static std::string file(const std::string& name) {
    return ::testing::TempDir() + "vcd_test_" + name + ".vcd";
  }
  void command(const std::string& line) {
    std::istringstream in(line + "\n");
    ASSERT_EQ(scenario.run(in, "t.scn", err), 0) << err.str();
  }
  void start(const std::string& name, const std::string& groups = "i2c") {
    command("vcd " + file(name) + " " + groups);
    mark_ = board.i2c0.trace().size();
  }
  // Ends the window once the last STOP is out; our trace's transactions in it.
  std::vector<std::string> stop() {
    m.run_for(us(100));
    command("vcd off");
    return transactions(board.i2c0.trace(), mark_);
  }
};

// Start-up (the sensor test and initialisation), a measurement's block read, the store of the
// white reference (its three writes and the read-back), an erase (14 page writes) and the store
// again with the EEPROM gone (its address NACKed): sigrok reads the same transactions off the
// wire.
TEST_F(Capture, SigrokDecodesTheSameI2cTransactionsAsOurTrace) {
  ASSERT_EQ(std::string(kSigrok).empty(), false) << "sigrok-cli is not installed";
  struct Window {
    const char* name;
    std::function<void()> act;
    std::size_t at_least;  // transactions
  };
  const std::vector<Window> windows = {
      {"startup", [&] { boot(); }, 11},
      {"block_read",
       [&] {
         bool taken = false;
         m.call([&] { taken = READ_Quorvanel_ADC_BLOCK_AVERAGE(); });
         EXPECT_TRUE(taken);
       },
       1},
      {"page_write",
       [&] {
         x = 0.31f;
         y = 0.33f;
         C = 3150;
         Data_valid = 1;
         press(0);
         until("Num Color = 0000", ms(2000));
       },
       4},
      {"erase_pages",
       [&] {
         press(4, ms(2200));
         until("Clear OK", ms(5000));
       },
       14},
      {"eeprom_absent",
       [&] {
         command("fault eeprom absent");
         press(0);
         until("Error I2C Bus", ms(1000));
       },
       1},
  };
  std::vector<std::string> ours;
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    start(w.name);
    w.act();
    ours = stop();
    EXPECT_GE(ours.size(), w.at_least);
    EXPECT_EQ(sigrok_i2c(file(w.name)), ours);
    EXPECT_TRUE(read_vcd(file(w.name)).in_order);
  }
  // The absent EEPROM's address went out and nobody pulled SDA low for its acknowledge.
  EXPECT_NE(std::find(ours.begin(), ours.end(), "S 50W NA P"), ours.end());
}

// The bit time from I2SCLH/I2SCLL = 250/250 at 25 MHz PCLK: SCL high 10 us, low 10 us, so
// rising edges within a byte 20 us apart; SDA moves while SCL is high only for START (falling)
// and STOP (rising) conditions, each within a bit time of the moment the trace gives it.
TEST_F(Capture, SclRunsAtTheControllersBitTimeAndSdaChangesOnlyWhileSclIsLow) {
  start("timing");
  boot();
  m.call([] { (void)READ_Quorvanel_ADC_BLOCK_AVERAGE(); });
  stop();
  const auto w = read_vcd(file("timing"));
  ASSERT_TRUE(w.in_order);
  const auto& scl = w.lines.at("scl");
  const auto& sda = w.lines.at("sda");
  std::map<Time, int> periods, highs;
  for (std::size_t i = 1; i < scl.size(); ++i) {
    if (scl[i].second) continue;
    highs[scl[i].first - scl[i - 1].first]++;
    if (i + 1 < scl.size()) periods[scl[i + 1].first - scl[i - 1].first]++;
  }
  // The most common rise-to-rise interval is the bit time.
  const auto mode = [](const std::map<Time, int>& counts) {
    return std::max_element(counts.begin(), counts.end(),
                            [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
  };
  EXPECT_EQ(mode(periods), board.i2c0.bit_time());
  EXPECT_EQ(mode(periods), us(20));
  EXPECT_EQ(mode(highs), us(10));
  // SDA edges while SCL is high, against the conditions in our trace: as many, and each within
  // the bit time before the moment the trace gives its condition.
  std::vector<Time> falls, rises;
  for (const auto& [t, level] : std::vector(sda.begin() + 1, sda.end())) {  // after the initial level
    auto after = std::upper_bound(scl.begin(), scl.end(), std::make_pair(t, true));
    const bool scl_high = after == scl.begin() || std::prev(after)->second;
    if (scl_high) (level ? rises : falls).push_back(t);
  }
  std::vector<Time> starts, stops;
  for (const auto& e : board.i2c0.trace()) {
    if (e.kind == vboard::TraceEvent::Kind::Start || e.kind == vboard::TraceEvent::Kind::RepeatedStart)
      starts.push_back(e.when);
    if (e.kind == vboard::TraceEvent::Kind::Stop) stops.push_back(e.when);
  }
  ASSERT_EQ(falls.size(), starts.size());
  ASSERT_EQ(rises.size(), stops.size());
  const Time bit = board.i2c0.bit_time();
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_TRUE(falls[i] <= starts[i] && starts[i] - falls[i] < bit)
        << "START " << i << " in the trace at " << starts[i] << ", on the wire at " << falls[i];
  for (std::size_t i = 0; i < stops.size(); ++i)
    EXPECT_TRUE(rises[i] <= stops[i] && stops[i] - rises[i] < bit)
        << "STOP " << i << " in the trace at " << stops[i] << ", on the wire at " << rises[i];
}

// One text string: per character CASET, PASET, RAMWR with their parameters and the pixels. sigrok
// decodes the bytes framed by chip select, and again with D/C as the select line (active low)
// to tell the command bytes; both must be what the panel took in.
TEST_F(Capture, SigrokDecodesThePanelsCommandAndParameterBytes) {
  boot();
  std::vector<std::pair<unsigned, bool>> panel;
  board.panel.on_byte = [&](std::uint8_t b, bool is_command) { panel.emplace_back(b, is_command); };
  start("panel", "spi");
  m.call([] { GLCD_DisplayString(2, 3, 1, "Ab"); });
  stop();
  board.panel.on_byte = nullptr;

  const auto all = sigrok_spi(file("panel"), "cs", "active-low");
  const auto commands = sigrok_spi(file("panel"), "dc", "active-low");
  std::vector<std::pair<unsigned, bool>> decoded;
  decoded.reserve(all.size());
  for (const auto& [at, byte] : all)
    decoded.emplace_back(
        byte, std::find(commands.begin(), commands.end(), std::make_pair(at, byte)) != commands.end());
  ASSERT_EQ(panel.size(), 2u * (11 + 16 * 24 * 2));
  ASSERT_EQ(decoded, panel);
  // The first character's window: columns 48..63, rows 48..71.
  const std::vector<std::pair<unsigned, bool>> head = {{0x2A, true}, {0, false},   {48, false}, {0, false},
                                                       {63, false},  {0x2B, true}, {0, false},  {48, false},
                                                       {0, false},   {71, false},  {0x2C, true}};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), decoded.begin()));
  // 12.5 MHz: SCK rises 8 cycles apart within a byte.
  const auto waves = read_vcd(file("panel"));
  EXPECT_TRUE(waves.in_order);
  const auto& sck = waves.lines.at("sck");
  ASSERT_GT(sck.size(), 4u);
  EXPECT_EQ(sck[3].first - sck[1].first, 8u);
}

// The store's beep and the button that asked for it: the file's gpio lines hold exactly the
// board's pin changes in the window.
TEST_F(Capture, GpioLinesFollowThePinLog) {
  boot();
  const Time from = m.now();
  start("gpio", "gpio");
  press(0);
  run_ms(300);
  stop();
  const auto waves = read_vcd(file("gpio"));
  EXPECT_TRUE(waves.in_order);
  const std::vector<std::pair<const char*, vboard::PinRef>> lines = {{"buzzer", vboard::kBuzzerPin},
                                                                     {"button0", vboard::kButtonPins[0]}};
  for (const auto& [name, pin] : lines) {
    std::vector<std::pair<Time, bool>> log;
    for (const auto& c : board.gpio.log())
      if (c.when >= from && c.port == pin.port && c.bit == pin.bit) log.emplace_back(c.when, c.level);
    const auto& changes = waves.lines.at(name);
    ASSERT_FALSE(changes.empty()) << name;
    EXPECT_EQ(std::vector(changes.begin() + 1, changes.end()), log) << name;  // after the initial level
    EXPECT_GE(log.size(), 2u) << name;
  }
  EXPECT_EQ(waves.lines.count("scl"), 0u);  // only the groups asked for
}

// A model may report a frame after later changes of other lines (a lazily completed SSP frame):
// the writer puts it in its place in time.
TEST(VcdWriter, AFrameReportedLateLandsInTimeOrder) {
  vboard::Board board;
  const std::string path = ::testing::TempDir() + "vcd_test_" + std::to_string(getpid()) + "_late.vcd";
  std::string error;
  ASSERT_TRUE(board.start_vcd(path, vboard::Vcd::kSpi | vboard::Vcd::kGpio, error)) << error;
  board.sched.run_until(1000);
  board.press(0);                                // button0 falls at 1000
  board.ssp1.vcd->spi_frame(500, 0x81, 8, 8.0);  // a frame that began at 500
  board.sched.run_until(2000);
  ASSERT_TRUE(board.stop_vcd());
  const auto w = read_vcd(path);
  std::remove(path.c_str());
  EXPECT_TRUE(w.in_order);
  EXPECT_EQ(w.lines.at("button0").back(), std::make_pair(Time{1000}, false));
  // 0x81: MOSI high for the first and the last bit; SCK high in the second half of each bit.
  EXPECT_EQ(w.lines.at("mosi"),
            (std::vector<std::pair<Time, bool>>{{0, false}, {500, true}, {508, false}, {556, true}}));
  EXPECT_EQ(w.lines.at("sck").at(1), std::make_pair(Time{504}, true));
  EXPECT_EQ(w.lines.at("sck").back(), std::make_pair(Time{564}, false));
  EXPECT_TRUE(board.problems.list().empty());
}

}  // namespace
}  // namespace test
