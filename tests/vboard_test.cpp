// The virtual board's models on their own, where the firmware does not reach every case.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "vboard/board.hpp"

namespace {

using vboard::Time;

// Drives I2C0 from its registers as a bare-bones polled master would.
class I2cRig : public ::testing::Test {
 public:
  static constexpr std::uint32_t AA = 0x04, SI = 0x08, STO = 0x10, STA = 0x20, I2EN = 0x40;
  static constexpr std::uint32_t CONSET = 0x00, STAT = 0x04, DAT = 0x08, ADR = 0x0C, SCLH = 0x10, SCLL = 0x14,
                                 CONCLR = 0x18;
  static constexpr std::uint8_t kSensorW = 0x72, kSensorR = 0x73;

  vboard::Board board;
  void SetUp() override {
    board.syscon.write(0x0C4, 4, 1u << 7);     // PCONP: I2C0 only
    board.pincon.write(0x04, 4, 0x0140'0000);  // P0.27, P0.28: SDA0, SCL0
    board.i2c0.write(SCLH, 4, 5);  // SCLH, SCLL: 100 kHz from the 1 MHz peripheral clock after reset
    board.i2c0.write(SCLL, 4, 5);
    board.i2c0.write(CONSET, 4, I2EN);
  }
  [[nodiscard]] std::uint32_t reg(std::uint32_t offset) { return board.i2c0.read(offset, 4); }
  // Sets and clears control bits, then runs until the controller asks for software (SI) or has
  // nothing more to do; the status then.
  std::uint32_t step(std::uint32_t conset, std::uint32_t conclr = SI) {
    if (conset != 0) board.i2c0.write(CONSET, 4, conset);
    if (conclr != 0) board.i2c0.write(CONCLR, 4, conclr);
    while ((reg(CONSET) & SI) == 0 && board.sched.next() != vboard::kNever)
      board.sched.run_until(board.sched.next());
    return reg(STAT);
  }
  // START (or repeated START): the status, with STA taken back.
  std::uint32_t start() {
    const std::uint32_t stat = step(STA, (reg(CONSET) & SI) != 0 ? SI : 0);
    board.i2c0.write(CONCLR, 4, STA);
    return stat;
  }
  std::uint32_t send(std::uint8_t b) {
    board.i2c0.write(DAT, 4, b);
    return step(0);
  }
  // One byte in, acknowledged when `ack`.
  std::uint8_t receive(bool ack) {
    step(ack ? AA : 0, ack ? SI : SI | AA);
    return static_cast<std::uint8_t>(reg(DAT));
  }
  void stop() {
    board.i2c0.write(CONSET, 4, STO);
    board.i2c0.write(CONCLR, 4, SI);
    board.sched.run_until(board.now() + 1000);  // half a bit time at 100 kHz
  }
  void write(const std::vector<std::uint8_t>& bytes, bool then_stop = true) {
    ASSERT_EQ(start(), 0x08u);
    ASSERT_EQ(send(0xA0), 0x18u);
    for (auto b : bytes) ASSERT_EQ(send(b), 0x28u);
    if (then_stop) stop();
  }
  std::vector<std::uint8_t> read(std::uint16_t addr, int n) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(start(), 0x08u);
    EXPECT_EQ(send(0xA0), 0x18u);
    EXPECT_EQ(send(static_cast<std::uint8_t>(addr >> 8)), 0x28u);
    EXPECT_EQ(send(static_cast<std::uint8_t>(addr)), 0x28u);
    EXPECT_EQ(start(), 0x10u);
    EXPECT_EQ(send(0xA1), 0x40u);
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
    stop();
    return out;
  }
  // The colour sensor: a command byte and data written; `n` bytes read after a command byte
  // (none: the read goes on from where the sensor's command left it).
  void sensor_write(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(start(), 0x08u);
    ASSERT_EQ(send(kSensorW), 0x18u);
    for (auto b : bytes) ASSERT_EQ(send(b), 0x28u);
    stop();
  }
  std::vector<std::uint8_t> sensor_read(std::optional<std::uint8_t> command, int n) {
    EXPECT_EQ(start(), 0x08u);
    if (command) {
      EXPECT_EQ(send(kSensorW), 0x18u);
      EXPECT_EQ(send(*command), 0x28u);
      EXPECT_EQ(start(), 0x10u);
    }
    EXPECT_EQ(send(kSensorR), 0x40u);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
    stop();
    return out;
  }
  void run_ms(double v) { board.sched.run_until(board.now() + static_cast<Time>(v * vboard::kCyclesPerMs)); }
};

TEST_F(I2cRig, EepromPagesWrapAndReadsRollOver) {
  board.eeprom.set_write_cycle(1000);
  std::vector<std::uint8_t> cmd = {0x00, 0x3E};  // two bytes before the end of page 1
  for (std::uint8_t i = 1; i <= 4; ++i) cmd.push_back(i);
  write(cmd);
  board.sched.run_until(board.now() + 2000);
  EXPECT_EQ(read(0x3E, 2), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(read(0x20, 2), (std::vector<std::uint8_t>{3, 4}));  // wrapped to the page start
  board.eeprom.poke(8191, 0x77);
  board.eeprom.poke(0, 0x11);
  EXPECT_EQ(read(8191, 2), (std::vector<std::uint8_t>{0x77, 0x11}));  // rolls over to 0
}

TEST_F(I2cRig, EepromRefusesItsAddressDuringTheWriteCycle) {
  write({0x00, 0x00, 0x42});
  EXPECT_TRUE(board.eeprom.busy());
  EXPECT_EQ(start(), 0x08u);
  EXPECT_EQ(send(0xA0), 0x20u);  // NACK while busy
  stop();
  board.sched.run_until(board.now() + 5 * vboard::kCyclesPerMs);
  EXPECT_FALSE(board.eeprom.busy());
  EXPECT_EQ(board.eeprom.contents()[0], 0x42);
}

TEST_F(I2cRig, EepromImagePersistsEachCompletedWriteCycle) {
  const std::string path = ::testing::TempDir() + "eeprom.img";
  std::remove(path.c_str());
  ASSERT_EQ(board.eeprom.use_image(path), "");
  EXPECT_EQ(board.eeprom.contents()[5], 0xFF);  // a new device
  write({0x00, 0x05, 0xAB});
  board.sched.run_until(board.now() + 6 * vboard::kCyclesPerMs);
  const auto saved = vboard::image_file::read(path, 8192);
  ASSERT_EQ(saved.error, "");
  EXPECT_EQ(saved.bytes[5], 0xAB);
  std::remove(path.c_str());
}

// The supply goes in the middle of a sensor write, with a picture on the panel: the trace
// reports the transaction it cut (no STOP); the controller, the sensor (registers, command byte,
// conversions) and the panel (picture and registers) are back at reset; the EEPROM keeps its
// array.
TEST_F(I2cRig, APowerCycleLeavesOnlyTheEepromsArray) {
  std::vector<std::string> reported;
  board.i2c0.on_transaction = [&](const std::vector<vboard::TraceEvent>& ev) {
    reported.push_back(vboard::format_trace(ev));
  };
  board.eeprom.poke(0x123, 0x5A);
  sensor_write({0x81, 0x05});
  sensor_write({0x87, 0x20});
  sensor_write({0x80, 0x03});
  run_ms(70);
  ASSERT_EQ(board.sensor.reg(0), 0x13);
  board.i2c0.write(ADR, 4, 0x42);
  board.i2c0.write(SCLH, 4, 0x7D);
  ASSERT_EQ(start(), 0x08u);
  ASSERT_EQ(send(kSensorW), 0x18u);
  ASSERT_EQ(send(0x84), 0x28u);  // the command byte: the ID register
  vboard::Panel& panel = board.panel;
  auto cmd = [&](std::uint8_t c, const std::vector<std::uint8_t>& params) {
    panel.set_dc(false);
    panel.frame(c, 8);
    panel.set_dc(true);
    for (auto p : params) panel.frame(p, 8);
  };
  panel.set_cs(false);
  cmd(0x11, {});
  run_ms(10);
  cmd(0x3A, {0x55});
  cmd(0x2C, {});
  panel.frame(0xF800, 16);
  cmd(0x29, {});
  ASSERT_TRUE(panel.showing());
  ASSERT_EQ(panel.pixel(0, 0), 0xF800);
  const std::uint64_t generation = panel.generation();
  const unsigned conversions = board.sensor.conversions();
  reported.clear();

  board.power_cycle();
  EXPECT_EQ(reported, std::vector<std::string>{"S 39W A 84 A"});
  for (const auto& [offset, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {CONSET, 0}, {STAT, 0xF8}, {DAT, 0}, {ADR, 0}, {SCLH, 4}, {SCLL, 4}})
    EXPECT_EQ(reg(offset), value) << "I2C0 offset 0x" << std::hex << offset;
  for (unsigned r = 0; r < 32; ++r)
    EXPECT_EQ(board.sensor.reg(r), r == 4 ? 0x11 : 0) << "sensor register " << r;
  EXPECT_FALSE(panel.showing());
  EXPECT_GT(panel.generation(), generation);  // readers of the picture look again
  EXPECT_EQ(panel.madctl(), 0x00);
  EXPECT_EQ(panel.colmod(), 0x66);
  int lit = 0;
  for (unsigned y = 0; y < vboard::Panel::kHeight; ++y)
    for (unsigned x = 0; x < vboard::Panel::kWidth; ++x) lit += panel.pixel(x, y) != 0;
  EXPECT_EQ(lit, 0);
  EXPECT_EQ(board.eeprom.contents()[0x123], 0x5A);
  run_ms(100);
  EXPECT_EQ(board.sensor.conversions(), conversions);  // powered down: no conversion runs
  // The command byte went too: a read without one starts at register 0, not at the ID.
  SetUp();
  EXPECT_EQ(sensor_read(std::nullopt, 1), std::vector<std::uint8_t>{0x00});
  board.i2c0.on_transaction = nullptr;
}

// A power cut against the page write of four bytes at 0x42..0x45, in a page of 0x30: before its
// STOP (or once a START has ended the write without one) the device has nothing to write; while
// the write cycle runs, up to its very end, the four bytes are undefined and the rest of the
// page keeps its bytes; after the cycle the four are written.
struct WriteCut {
  const char* name;
  bool stop;          // the write ends with STOP (else with a START, then the power goes)
  double into_cycle;  // fraction of the write cycle passed at the cut (negative: before STOP)
  enum { Old, Torn, New } four;
};
void PrintTo(const WriteCut& c, std::ostream* os) {
  *os << c.name;
}
class EepromPowerCut : public I2cRig, public ::testing::WithParamInterface<WriteCut> {};

TEST_P(EepromPowerCut, LeavesTheBytesBeingWrittenUndefinedAndTheRestOfThePageAsItWas) {
  const WriteCut& c = GetParam();
  for (std::size_t a = 0x40; a < 0x60; ++a) board.eeprom.poke(a, 0x30);
  board.eeprom.poke(0x100, 0x41);
  write({0x00, 0x42, 0xA1, 0xA2, 0xA3, 0xA4}, c.stop && c.into_cycle >= 0);
  if (!c.stop) {
    EXPECT_EQ(start(), 0x10u);  // a repeated START instead of the STOP
    EXPECT_EQ(send(0xA1), 0x40u);
    (void)receive(false);
    stop();
    EXPECT_FALSE(board.eeprom.busy());
  } else if (c.into_cycle >= 0) {
    ASSERT_EQ(board.i2c0.trace().back().kind, vboard::TraceEvent::Kind::Stop);
    const Time cycle_start = board.i2c0.trace().back().when;
    ASSERT_TRUE(board.eeprom.busy());
    board.sched.run_until(cycle_start +
                          static_cast<Time>(c.into_cycle * static_cast<double>(board.eeprom.write_cycle())));
  }
  board.power_cycle();
  const auto& mem = board.eeprom.contents();
  for (std::size_t a = 0x40; a < 0x60; ++a) {
    if (a >= 0x42 && a < 0x46 && c.four != WriteCut::Old) {
      if (c.four == WriteCut::New) {
        EXPECT_EQ(mem[a], 0xA1 + (a - 0x42)) << a;
      }
      continue;
    }
    EXPECT_EQ(mem[a], 0x30) << "byte 0x" << std::hex << a;
  }
  const std::vector<std::size_t> torn = {0x42, 0x43, 0x44, 0x45};
  EXPECT_EQ(board.eeprom.torn(), c.four == WriteCut::Torn ? torn : std::vector<std::size_t>{});
  EXPECT_EQ(mem[0x100], 0x41);  // the array outlives the supply
  EXPECT_FALSE(board.eeprom.busy());
}

INSTANTIATE_TEST_SUITE_P(Cuts, EepromPowerCut,
                         ::testing::Values(WriteCut{"before_the_stop", true, -1, WriteCut::Old},
                                           WriteCut{"after_a_start_instead_of_the_stop", false, 0,
                                                    WriteCut::Old},
                                           WriteCut{"at_the_stop", true, 0, WriteCut::Torn},
                                           WriteCut{"at_half", true, 0.5, WriteCut::Torn},
                                           WriteCut{"just_before_the_end", true, 0.999, WriteCut::Torn},
                                           WriteCut{"after_the_cycle", true, 1.001, WriteCut::New}),
                         [](const auto& p) { return std::string(p.param.name); });

// The values a cut leaves come from the seed: the same seed and cycle give the same bytes, another
// seed others; over many seeds every value turns up, old and new among them.
TEST_F(I2cRig, EepromTornBytesFollowTheSeed) {
  const auto cut = [&](std::uint64_t seed) {
    board.eeprom.set_tear_seed(seed);
    for (std::size_t a = 0x40; a < 0x60; ++a) board.eeprom.poke(a, 0x30);
    write({0x00, 0x40, 0x41, 0x45, 0x00, 0x1F});
    board.power_cycle();
    SetUp();
    const auto& mem = board.eeprom.contents();
    return std::vector<std::uint8_t>(mem.begin() + 0x40, mem.begin() + 0x44);
  };
  const auto first = cut(1);
  EXPECT_EQ(cut(1), first);
  EXPECT_NE(cut(2), first);
  std::vector<bool> seen(256);
  for (std::uint64_t seed = 0; seed < 4000; ++seed)
    for (auto b : cut(seed)) seen[b] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

// The I2C0 registers as the chip's manual lays them out: each written register reads back what
// it holds (its width), and no other register moves.
struct RegisterCase {
  const char* name;
  std::uint32_t offset, written, read_back;
};
void PrintTo(const RegisterCase& c, std::ostream* os) {
  *os << c.name;
}
class I2cRegisters : public I2cRig, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(I2cRegisters, ReadBackAtTheirOffsets) {
  const RegisterCase& c = GetParam();
  constexpr std::array<std::uint32_t, 6> kReadable = {CONSET, STAT, DAT, ADR, SCLH, SCLL};
  std::array<std::uint32_t, 6> before{};
  for (std::size_t i = 0; i < kReadable.size(); ++i) before[i] = reg(kReadable[i]);
  board.i2c0.write(c.offset, 4, c.written);
  for (std::size_t i = 0; i < kReadable.size(); ++i)
    EXPECT_EQ(reg(kReadable[i]), kReadable[i] == c.offset ? c.read_back : before[i])
        << "offset 0x" << std::hex << kReadable[i];
}

INSTANTIATE_TEST_SUITE_P(Offsets, I2cRegisters,
                         ::testing::Values(RegisterCase{"I2DAT", 0x08, 0x1A5, 0xA5},
                                           RegisterCase{"I2ADR", 0x0C, 0x1FF, 0xFF},
                                           RegisterCase{"I2SCLH", 0x10, 0x1'2345, 0x2345},
                                           RegisterCase{"I2SCLL", 0x14, 0x1'5432, 0x5432}),
                         [](const auto& p) { return std::string(p.param.name); });

// Master status codes (I2STAT) after each kind of step, also those this firmware never meets.
struct StatusCase {
  const char* name;
  std::uint32_t (*drive)(I2cRig&);
  std::uint32_t status;
};
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}
class I2cStatus : public I2cRig, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(I2cStatus, AsTheChipReportsIt) {
  EXPECT_EQ(GetParam().drive(*this), GetParam().status);
}

using R = I2cRig;
INSTANTIATE_TEST_SUITE_P(
    Steps, I2cStatus,
    ::testing::Values(StatusCase{"idle", [](R& r) { return r.reg(R::STAT); }, 0xF8},
                      StatusCase{"start", [](R& r) { return r.start(); }, 0x08},
                      StatusCase{"address_write_acked",
                                 [](R& r) {
                                   r.start();
                                   return r.send(0xA0);
                                 },
                                 0x18},
                      StatusCase{"address_write_refused",
                                 [](R& r) {
                                   r.start();
                                   return r.send(0x20);  // nobody at 0x10
                                 },
                                 0x20},
                      StatusCase{"data_acked",
                                 [](R& r) {
                                   r.start();
                                   r.send(R::kSensorW);
                                   return r.send(0x80);
                                 },
                                 0x28},
                      StatusCase{"data_refused",
                                 [](R& r) {
                                   r.start();
                                   r.send(R::kSensorW);
                                   return r.send(
                                       0x04);  // not a command byte: the sensor does not acknowledge it
                                 },
                                 0x30},
                      StatusCase{"repeated_start",
                                 [](R& r) {
                                   r.start();
                                   r.send(0xA0);
                                   return r.start();
                                 },
                                 0x10},
                      StatusCase{"address_read_acked",
                                 [](R& r) {
                                   r.start();
                                   return r.send(0xA1);
                                 },
                                 0x40},
                      StatusCase{"address_read_refused",
                                 [](R& r) {
                                   r.start();
                                   return r.send(0x21);
                                 },
                                 0x48},
                      StatusCase{"data_received_acked",
                                 [](R& r) {
                                   r.start();
                                   r.send(0xA1);
                                   r.receive(true);
                                   return r.reg(R::STAT);
                                 },
                                 0x50},
                      StatusCase{"data_received_not_acked",
                                 [](R& r) {
                                   r.start();
                                   r.send(0xA1);
                                   r.receive(false);
                                   return r.reg(R::STAT);
                                 },
                                 0x58},
                      StatusCase{"arbitration_lost",
                                 [](R& r) {
                                   r.board.i2c0.faults.arblost_at_byte = 0;
                                   r.start();
                                   return r.send(0xA0);
                                 },
                                 0x38},
                      StatusCase{"bus_error",
                                 [](R& r) {
                                   r.board.i2c0.faults.error_at_byte = 0;
                                   r.start();
                                   return r.send(0xA0);
                                 },
                                 0x00},
                      // Recovery: STO after a bus error releases the bus, and STA with it sends a START at
                      // once; after lost arbitration STA sends a START once the bus is free, else the bus is
                      // released.
                      StatusCase{"start_after_bus_error",
                                 [](R& r) {
                                   r.board.i2c0.faults.error_at_byte = 1;
                                   r.start();
                                   r.send(0xA0);
                                   r.send(0x00);
                                   return r.step(R::STA | R::STO);
                                 },
                                 0x08},
                      StatusCase{"released_after_bus_error",
                                 [](R& r) {
                                   r.board.i2c0.faults.error_at_byte = 0;
                                   r.start();
                                   r.send(0xA0);
                                   return r.step(R::STO);
                                 },
                                 0xF8},
                      StatusCase{"start_after_arbitration_lost",
                                 [](R& r) {
                                   r.board.i2c0.faults.arblost_at_byte = 1;
                                   r.start();
                                   r.send(0xA0);
                                   r.send(0x00);
                                   return r.step(R::STA);
                                 },
                                 0x08},
                      StatusCase{"released_after_arbitration_lost",
                                 [](R& r) {
                                   r.board.i2c0.faults.arblost_at_byte = 0;
                                   r.start();
                                   r.send(0xA0);
                                   return r.step(0);
                                 },
                                 0xF8},
                      StatusCase{"stop_then_start",
                                 [](R& r) {
                                   r.start();
                                   r.send(0xA0);
                                   return r.step(R::STO | R::STA);
                                 },
                                 0x08}),
    [](const auto& p) { return std::string(p.param.name); });

// The colour sensor's register protocol, driven over the wire. Each row starts with the sensor
// powered and converting (timing 0x01) and one conversion of green 0x1234, red 0x5678, blue
// 0x9ABC, clear 0xDEF0 done; what the row reads.
using Bytes = std::vector<std::uint8_t>;
struct SensorCase {
  const char* name;
  std::vector<std::uint8_t> (*act)(I2cRig&);
  std::vector<std::uint8_t> read;
};
void PrintTo(const SensorCase& c, std::ostream* os) {
  *os << c.name;
}
class SensorRig : public I2cRig {
 protected:
  void SetUp() override {
    I2cRig::SetUp();
    board.sensor.set_sample({0x1234, 0x5678, 0x9ABC, 0xDEF0});
    sensor_write({0x81, 0x01});
    sensor_write({0x80, 0x03});
    run_ms(25);
  }
};
class SensorRegisters : public SensorRig, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorRegisters, ReadAsTheDeviceDocumentsThem) {
  EXPECT_EQ(GetParam().act(*this), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, SensorRegisters,
    ::testing::Values(
        SensorCase{"id", [](R& r) { return r.sensor_read(0x84, 1); }, {0x11}},
        SensorCase{"byte_form_runs_on", [](R& r) { return r.sensor_read(0x80, 3); }, {0x13, 0x01, 0x00}},
        SensorCase{"word_form", [](R& r) { return r.sensor_read(0xB2, 2); }, {0x78, 0x56}},
        SensorCase{"block_form_count_then_channels_then_zero",
                   [](R& r) { return r.sensor_read(0xCF, 10); },
                   {0x08, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0x00}},
        SensorCase{"past_the_register_file", [](R& r) { return r.sensor_read(0x9F, 3); }, {0x00, 0x00, 0x00}},
        SensorCase{"every_read_starts_at_the_command_register",
                   [](R& r) {
                     Bytes b = r.sensor_read(0x84, 2);
                     const Bytes again = r.sensor_read(std::nullopt, 1);
                     b.insert(b.end(), again.begin(), again.end());
                     return b;
                   },
                   {0x11, 0x00, 0x11}},
        SensorCase{"a_read_after_a_write_starts_at_the_command_register",
                   [](R& r) {
                     r.sensor_write({0x81, 0x05});
                     return r.sensor_read(std::nullopt, 1);
                   },
                   {0x05}},
        SensorCase{"id_is_read_only",
                   [](R& r) {
                     r.sensor_write({0x84, 0x55});
                     return r.sensor_read(0x84, 1);
                   },
                   {0x11}},
        SensorCase{"valid_bit_is_the_sensors_own",
                   [](R& r) {
                     r.sensor_write({0x80, 0x13});
                     return r.sensor_read(0x80, 1);
                   },
                   {0x03}},
        SensorCase{"conversion_off_keeps_the_result",
                   [](R& r) {
                     r.sensor_write({0x80, 0x01});
                     r.run_ms(50);
                     return r.sensor_read(0x90, 1);
                   },
                   {0x34}}),
    [](const auto& p) { return std::string(p.param.name); });

// Reading any byte of the four channels (0x10..0x17) clears the valid bit; no other register does.
class SensorValidBit : public SensorRig, public ::testing::WithParamInterface<int> {};

TEST_P(SensorValidBit, ClearedOnlyByReadingAChannelByte) {
  const auto r = static_cast<std::uint8_t>(GetParam());
  ASSERT_EQ(sensor_read(0x80, 1), Bytes{0x13});
  (void)sensor_read(static_cast<std::uint8_t>(0x80 | r), 1);
  EXPECT_EQ(sensor_read(0x80, 1), Bytes{r >= 0x10 && r <= 0x17 ? std::uint8_t{0x03} : std::uint8_t{0x13}});
}

INSTANTIATE_TEST_SUITE_P(Registers, SensorValidBit, ::testing::Range(0, 0x20));

TEST(Syscon, ReportsAClockSetUpThatIsNot100MHz) {
  vboard::Board board;
  board.syscon.write(0x1A0, 4, 0x20);  // oscillator on
  board.sched.run_until(vboard::kCyclesPerMs);
  board.syscon.write(0x10C, 4, 1);
  board.syscon.write(0x084, 4, (5u << 16) | 99);  // PLL0: M 100, N 6
  board.syscon.write(0x08C, 4, 0xAA);
  board.syscon.write(0x08C, 4, 0x55);
  board.syscon.write(0x080, 4, 1);
  board.syscon.write(0x08C, 4, 0xAA);
  board.syscon.write(0x08C, 4, 0x55);
  board.sched.run_until(board.now() + vboard::kCyclesPerMs);
  board.syscon.write(0x104, 4, 2);  // divide by 3: 133 MHz
  board.syscon.write(0x000, 4, 0x503A);
  board.syscon.write(0x080, 4, 3);
  board.syscon.write(0x08C, 4, 0xAA);
  board.syscon.write(0x08C, 4, 0x55);
  EXPECT_NEAR(board.syscon.cclk_hz(), 400e6 / 3, 1);
  board.core.write(0xE014, 4, 9999);
  board.core.write(0xE010, 4, 7);
  ASSERT_FALSE(board.problems.list().empty());
  EXPECT_NE(board.problems.list().back().find("not 100 MHz"), std::string::npos);
}

TEST(Syscon, ReportsAnUnpoweredPeripheral) {
  vboard::Board board;
  board.syscon.write(0x0C4, 4, 0);  // everything off
  board.gpio.write(0x00, 4, 1);
  ASSERT_EQ(board.problems.list().size(), 1u);
  EXPECT_NE(board.problems.list()[0].find("GPIO used while its PCONP bit 15 is clear"), std::string::npos);
}

// An access where the chip has nothing is reported with its kind and its address, which is
// what the firmware's developer needs to find it.
TEST(Bus, ReportsAnUnmappedAccessWithItsAddress) {
  vboard::Board board;
  EXPECT_EQ(board.bus.read(0x4009'0004, 4), 0u);
  board.bus.write(0x4009'8010, 1, 0x5A);
  EXPECT_EQ(board.problems.list(), (std::vector<std::string>{"read of unmapped address 0x40090004",
                                                             "write of unmapped address 0x40098010"}));
}

// Values from the Cortex-M3 r2p0 and ARMv7-M reference manuals and the LPC17xx user manual.
TEST(SystemControlSpace, ReadsAsTheChipAfterReset) {
  struct Case {
    std::uint32_t addr;
    std::uint32_t value;
  };
  constexpr Case kCases[] = {
      {0xE000'ED00, 0x412F'C230},  // CPUID r2p0
      {0xE000'ED04, 0x0000'0800},  // ICSR: nothing pending, RETTOBASE
      {0xE000'ED08, 0},            // VTOR
      {0xE000'ED0C, 0xFA05'0000},  // AIRCR: VECTKEYSTAT
      {0xE000'ED14, 0x0000'0200},  // CCR: STKALIGN
      {0xE000'ED24, 0},            // SHCSR
      {0xE000'ED28, 0},            // CFSR
      {0xE000'ED2C, 0},            // HFSR
      {0xE000'E004, 1},            // ICTR
      {0xE000'E01C, 0x000F'423F},  // STCALIB
      {0xE000'1000, 0x4000'0000},  // DWT_CTRL: four comparators
      {0xE000'2000, 0x0000'0260},  // FP_CTRL: six code, two literal comparators
      {0xE00F'F000, 0xFFF0'F003},  // ROM table: the SCS
      {0xE00F'FFCC, 0x0000'0001},  // ROM table MEMTYPE
      {0xE00F'FFF4, 0x0000'0010},  // ROM table CID1: class 1
      {0xE000'EFE0, 0x0000'0000},  // SCS PID0
      {0xE000'1FE0, 0x0000'0002},  // DWT PID0
      {0xE000'2FE0, 0x0000'0003},  // FPB PID0
      {0xE000'0FE0, 0x0000'0001},  // ITM PID0
  };
  vboard::Board board;
  for (const Case& c : kCases) {
    EXPECT_EQ(board.bus.read(c.addr, 4), c.value) << std::hex << c.addr;
    EXPECT_EQ(board.core.access(c.addr - vboard::Core::kBase, 4, 0, false, vboard::Access::Debug), c.value)
        << std::hex << c.addr;
  }
  EXPECT_TRUE(board.problems.list().empty());
}

TEST(SystemControlSpace, WritesBehaveAsTheChipsRegisters) {
  vboard::Board board;
  board.core.record_fault(1u << 25, 1u << 30);  // DIVBYZERO, FORCED
  board.bus.write(0xE000'ED2A, 2, 0x0200);      // UFSR by halfword: a one clears
  EXPECT_EQ(board.bus.read(0xE000'ED28, 4), 0u);
  EXPECT_EQ(board.bus.read(0xE000'ED2C, 4), 1u << 30);
  board.bus.write(0xE000'ED0C, 4, 0x0000'0500);  // PRIGROUP without the key: ignored
  EXPECT_EQ(board.bus.read(0xE000'ED0C, 4), 0xFA05'0000u);
  board.bus.write(0xE000'ED0C, 4, 0x05FA'0500);
  EXPECT_EQ(board.bus.read(0xE000'ED0C, 4), 0xFA05'0500u);
  EXPECT_EQ(board.core.group_priority(0x38), 0x00);  // PRIGROUP 5: bits 7:6 are the group
  board.bus.write(0xE000'ED04, 4, 1u << 28);         // PENDSVSET
  EXPECT_EQ(board.bus.read(0xE000'ED04, 4) & (1u << 28 | 0x1FF000), 1u << 28 | 14u << 12);
  board.bus.write(0xE000'ED14, 4, 0xFFFF'FFFF);  // CCR: only its bits
  EXPECT_EQ(board.bus.read(0xE000'ED14, 4), 0x31Bu);
  board.bus.write(0xE000'ED00, 4, 0);  // CPUID is read-only
  EXPECT_EQ(board.bus.read(0xE000'ED00, 4), vboard::Core::kCpuid);
  EXPECT_TRUE(board.problems.list().empty());
  board.bus.write(0xE000'ED0C, 4, 0x05FA'0004);  // SYSRESETREQ: for the CPU model to take
  EXPECT_EQ(board.core.take_reset_request(), vboard::Core::ResetRequest::System);
}

TEST(SystemControlSpace, ADebuggersAccessIsNeverABoardProblem) {
  vboard::Board board;
  using vboard::Access;
  board.core.access(0x3000, 4, 0, false, Access::Debug);  // reserved
  board.core.access(0x3000, 4, 7, true, Access::Debug);
  board.core.access(0xEDF0, 4, 0xA05F'0001, true, Access::Debug);  // C_DEBUGEN
  EXPECT_EQ(board.core.access(0xEDF0, 4, 0, false, Access::Debug) & 1, 1u);
  EXPECT_TRUE(board.problems.list().empty());
  (void)board.bus.read(0xE000'3000, 4);  // the firmware's own access to it is
  EXPECT_EQ(board.problems.list().size(), 1u);
  board.bus.write(0xE000'EDF0, 4, 0xA05F'0000);  // and the firmware cannot clear C_DEBUGEN
  EXPECT_TRUE(board.core.debug_enabled());
}

TEST(SystemControlSpace, ADebuggersReadLeavesCountflagForTheFirmware) {
  vboard::Board board;
  board.bus.write(0xE000'E014, 4, 999);
  board.bus.write(0xE000'E010, 4, 5);  // enabled, core clock
  board.sched.run_until(board.now() + 2 * vboard::kCyclesPerMs);
  const auto countflag = [&](vboard::Access who) {
    return board.core.access(0xE010, 4, 0, false, who) >> 16 & 1;
  };
  EXPECT_EQ(countflag(vboard::Access::Debug), 1u);
  EXPECT_EQ(countflag(vboard::Access::Cpu), 1u);
  EXPECT_EQ(countflag(vboard::Access::Cpu), 0u);
}

TEST(SystemControlSpace, CyccntCountsCyclesOnlyWhileEnabledAndTraced) {
  vboard::Board board;
  board.bus.write(0xE000'1000, 4, 1);  // CYCCNTENA, but TRCENA clear
  board.sched.run_until(board.now() + 1000);
  EXPECT_EQ(board.bus.read(0xE000'1004, 4), 0u);
  board.bus.write(0xE000'EDFC, 4, 1u << 24);
  board.bus.write(0xE000'1004, 4, 0);  // restart the count with TRCENA set
  board.sched.run_until(board.now() + 1000);
  EXPECT_EQ(board.bus.read(0xE000'1004, 4), 1000u);
}

TEST(Nvic, AnExceptionPreemptsOnlyALowerPriorityContext) {
  vboard::Board board;
  board.core.write(0xED20, 4, 0xF800'0000);  // SysTick priority byte 0xF8 (SHPR3 bits 31:24)
  board.core.write(0xE100, 4, 1u << 10);     // I2C0 enabled, priority 0
  board.core.write(0xED04, 4, 1u << 26);     // SysTick pending
  board.core.set_irq_line(10, true);
  EXPECT_EQ(board.core.next_exception(vboard::Core::kThreadPriority), 16 + 10);  // the higher first
  board.core.activate(16 + 10);
  EXPECT_EQ(board.core.next_exception(0), 0);  // nothing preempts priority 0
  board.core.set_irq_line(10, false);
  board.core.deactivate(16 + 10);
  EXPECT_EQ(board.core.next_exception(vboard::Core::kThreadPriority), vboard::Core::kSysTick);
  board.core.activate(vboard::Core::kSysTick);
  EXPECT_EQ(board.core.next_exception(0xF8), 0);
  board.core.set_irq_line(10, true);  // I2C0 during the tick handler: it preempts
  EXPECT_EQ(board.core.next_exception(0xF8), 16 + 10);
  board.core.activate(16 + 10);
  board.core.deactivate(16 + 10);  // its line still up: pending again on return
  EXPECT_EQ(board.core.next_exception(0xF8), 16 + 10);
}

TEST(Panel, MemoryWritesLandWhereTheAddressModeSays) {
  vboard::Scheduler sched;
  vboard::Problems problems;
  vboard::Panel panel(sched, problems);
  sched.run_until(10 * vboard::kCyclesPerMs);
  panel.set_cs(false);
  auto cmd = [&](std::uint8_t c, const std::vector<std::uint8_t>& params) {
    panel.set_dc(false);
    panel.frame(c, 8);
    panel.set_dc(true);
    for (auto p : params) panel.frame(p, 8);
  };
  cmd(0x11, {});
  sched.run_until(sched.now() + 10 * vboard::kCyclesPerMs);
  cmd(0x3A, {0x55});
  cmd(0x36, {0x20});                    // landscape
  cmd(0x2A, {0x01, 0x3E, 0x01, 0x3F});  // columns 318..319
  cmd(0x2B, {0x00, 0xEF, 0x00, 0xEF});  // row 239
  cmd(0x2C, {});
  panel.frame(0xF800, 16);
  panel.frame(0x07E0, 16);
  cmd(0x29, {});
  EXPECT_EQ(panel.pixel(318, 239), 0xF800);
  EXPECT_EQ(panel.pixel(319, 239), 0x07E0);
  EXPECT_TRUE(panel.showing());
  EXPECT_TRUE(problems.list().empty());
  cmd(0x36, {0x00});  // portrait addressing: column 0..239, row 0..319
  cmd(0x2A, {0x00, 0x05, 0x00, 0x05});
  cmd(0x2B, {0x01, 0x00, 0x01, 0x00});
  cmd(0x2C, {});
  panel.frame(0x001F, 16);
  EXPECT_EQ(panel.pixel(256, 5), 0x001F);  // the viewer's x is the panel's row
}

}  // namespace

// SR as the FIFOs fill and drain: TFE, TNF, RNE, RFF and BSY at every level, the ninth frame
// dropped by the full receive FIFO, and the levels falling as DR is read.
TEST(Ssp, StatusFollowsTheFifoLevels) {
  vboard::Board board;
  auto& bus = board.bus;
  constexpr std::uint32_t kSsp = 0x4003'0000, kSr = kSsp + 0x0C, kDr = kSsp + 0x08;
  bus.write(0x400F'C0C4, 4, bus.read(0x400F'C0C4, 4) | 1u << 10);  // PCONP: SSP1
  bus.write(0x4002'C000, 4, 0x000A'8000);                          // P0.7..9: SSP1
  bus.write(kSsp + 0x00, 4, 7);                                    // 8-bit frames
  bus.write(kSsp + 0x10, 4, 2);                                    // 1 MHz PCLK / 2: 16 us a frame
  bus.write(kSsp + 0x04, 4, 2);                                    // enable
  board.sched.run_until(10 * vboard::kCyclesPerMs);
  constexpr Time kFrame = 16 * vboard::kCyclesPerUs;

  std::vector<std::uint32_t> sr = {bus.read(kSr, 4)};
  for (int i = 0; i < 9; ++i) {  // the first goes to the shifter, eight fill the FIFO
    bus.write(kDr, 4, 0x40 + static_cast<std::uint32_t>(i));
    sr.push_back(bus.read(kSr, 4));
  }
  const Time t0 = board.now();
  for (Time n = 1; n <= 9; ++n) {
    board.sched.run_until(t0 + n * kFrame);
    sr.push_back(bus.read(kSr, 4));
  }
  for (int i = 0; i < 8; ++i) {
    (void)bus.read(kDr, 4);
    sr.push_back(bus.read(kSr, 4));
  }
  const std::vector<std::uint32_t> expected = {
      0x03,                                            // empty, idle
      0x13, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12,  // written: shifting, FIFO 1..7
      0x10,                                            // FIFO full
      0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16,        // frames out: FIFO 7..1, received 1..7
      0x1F,                                            // FIFO empty, received 8, last in the shifter
      0x0F,                                            // idle; the ninth was dropped
      0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x03,  // received frames read
  };
  EXPECT_EQ(sr, expected);
}

// SSP1 driven from its registers: frames are handed over lazily, yet each reaches the panel and
// the observer with its own times and the D/C level it was sent with.
TEST(Ssp, FramesKeepTheirTimesAndLinesAndEarlyCommandsAreReported) {
  vboard::Board board;
  auto& bus = board.bus;
  constexpr std::uint32_t kSsp = 0x4003'0000, kGpio0 = 0x2009'C000, kGpio4 = 0x2009'C080;
  bus.write(0x400F'C0C4, 4, bus.read(0x400F'C0C4, 4) | 1u << 10 | 1u << 15);  // PCONP: SSP1, GPIO
  bus.write(0x4002'C000, 4, 0x000A'8000);                                     // P0.7..9: SSP1
  bus.write(kGpio0 + 0x18, 4, 1u << 6);                                       // CS high, output
  bus.write(kGpio0, 4, 1u << 6);
  bus.write(kGpio4 + 0x18, 4, 3u << 28);  // D/C and reset high, outputs
  bus.write(kGpio4, 4, 3u << 28);
  bus.write(kSsp + 0x00, 4, 7);  // 8-bit frames
  bus.write(kSsp + 0x10, 4, 2);  // 1 MHz PCLK / 2: 16 us a frame
  bus.write(kSsp + 0x04, 4, 2);  // enable
  board.sched.run_until(10 * vboard::kCyclesPerMs);

  struct Seen {
    vboard::Ssp::Frame frame;
    bool dc;
  };
  std::vector<Seen> seen;
  struct Ctx {
    std::vector<Seen>* seen;
    vboard::Panel* panel;
  } ctx{&seen, &board.panel};
  board.ssp1.observe(
      [](void* c, const vboard::Ssp::Frame& f) {
        auto& x = *static_cast<Ctx*>(c);
        x.seen->push_back({f, x.panel->dc()});
      },
      &ctx);

  constexpr Time kFrame = 16 * vboard::kCyclesPerUs;
  bus.write(kGpio0 + 0x1C, 4, 1u << 6);   // select
  bus.write(kGpio4 + 0x1C, 4, 1u << 28);  // command
  const Time t0 = board.now();
  bus.write(kSsp + 0x08, 4, 0x11);  // SLPOUT, then two NOPs queued behind it
  bus.write(kSsp + 0x08, 4, 0x00);
  bus.write(kSsp + 0x08, 4, 0x00);
  EXPECT_EQ(bus.read(kSsp + 0x0C, 4) & 0x10, 0x10u);  // busy
  board.sched.run_until(t0 + 3 * kFrame);
  EXPECT_EQ(bus.read(kSsp + 0x0C, 4) & 0x11, 0x01u);  // transmit FIFO empty, idle
  bus.write(kGpio4 + 0x18, 4, 1u << 28);              // data: frames sent so far were commands
  bus.write(kSsp + 0x08, 4, 0x55);
  board.sched.run_until(t0 + vboard::kCyclesPerMs);
  board.sync();

  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].frame.start, t0 + i * kFrame);
    EXPECT_EQ(seen[i].frame.end, t0 + (i + 1) * kFrame);
    EXPECT_FALSE(seen[i].dc);
  }
  EXPECT_EQ(seen[0].frame.data, 0x11);
  EXPECT_EQ(seen[0].frame.bits, 8u);
  EXPECT_TRUE(seen[3].dc);
  // The NOPs came 16 us after SLPOUT, inside its 5 ms recovery: reported, as on the real panel.
  ASSERT_FALSE(board.problems.list().empty());
  EXPECT_NE(board.problems.list()[0].find("panel command 0x00 sent within 5 ms"), std::string::npos);
}
