// The I2C engine and helpers on the wire, their failures, and the colour sensor's protocol.
#include <charconv>
#include <cstdio>
#include <sstream>

#include "app/app.hpp"
#include "drivers/Quorvanel.hpp"
#include "drivers/i2c.hpp"
#include "drivers/knop.hpp"
#include "instrument.hpp"

namespace test {
namespace {

class Bus : public Instrument {
 protected:
  void SetUp() override { boot(); }
  std::size_t mark() const { return board.i2c0.trace().size(); }
  // Transactions since mark `m0`, once the last STOP has had time to go out.
  std::vector<std::string> since(std::size_t m0) {
    m.run_for(us(100));
    return transactions(board.i2c0.trace(), m0);
  }
};

TEST_F(Bus, SensorTransactionsOnTheWire) {
  // Start-up: control <- 0x03, control read, ..., ID read.
  const auto boot_trace = transactions(board.i2c0.trace());
  ASSERT_GE(boot_trace.size(), 5u);
  EXPECT_EQ(boot_trace[0], "S 39W A 80 A 03 A P");
  EXPECT_EQ(boot_trace[1], "S 39W A 80 A Sr 39R A 13 A 00 NA P");  // K = 1: two bytes clocked
  EXPECT_EQ(boot_trace[4], "S 39W A 84 A Sr 39R A 11 A 00 NA P");

  const auto m0 = mark();
  bool taken = false;
  m.call([&] { taken = READ_Quorvanel_ADC_BLOCK_AVERAGE(); });
  EXPECT_TRUE(taken);
  // Count 8, then green 1224, red 1030, blue 870, clear 3150, low byte first; the tenth byte
  // is clocked past the block and answered NA.
  EXPECT_EQ(since(m0), std::vector<std::string>{
                           "S 39W A CF A Sr 39R A 08 A C8 A 04 A 06 A 04 A 66 A 03 A 4E A 0C A 00 NA P"});
  EXPECT_EQ(green, 1224u);
  EXPECT_EQ(red, 1030u);
  EXPECT_EQ(blue, 870u);
  EXPECT_EQ(clear, 3150u);
}

// Each write is followed by acknowledge polls, 0.2 ms apart, until the part answers: its 5 ms
// write cycle refuses about 25 of them.
TEST_F(Bus, EepromTransactionsOnTheWire) {
  x = 0.31f;
  y = 0.33f;
  C = 3150;
  Data_valid = 1;
  auto m0 = mark();
  press(0);  // store the white reference into record 0, unmarked (a new part)
  until("Num Color = 0000", ms(2000));
  const auto store = polls_collapsed(since(m0));
  // The record's marker read; bytes 1..7 under no marker; the marker alone; the read-back.
  ASSERT_EQ(store.size(), 6u) << ::testing::PrintToString(store);
  EXPECT_EQ(store[0], "S 50W A 00 A 00 A Sr 50R A FF A FF A FF A FF A FF A FF A FF A FF A FF NA P");
  EXPECT_EQ(store[1], "S 50W A 00 A 01 A 45 A 00 A 1F A 00 A 21 A 0C A 4E A P");
  EXPECT_EQ(store[3], "S 50W A 00 A 00 A 41 A P");
  EXPECT_EQ(store[5], "S 50W A 00 A 00 A Sr 50R A 41 A 45 A 00 A 1F A 00 A 21 A 0C A 4E A FF NA P");
  for (const std::size_t polled : {2u, 4u}) {
    int refused = 0;
    const std::string& line = store[polled];
    ASSERT_TRUE(line.starts_with("polled ")) << line;
    ASSERT_EQ(std::from_chars(line.data() + 7, line.data() + line.size(), refused).ec, std::errc()) << line;
    EXPECT_GE(refused, 22) << store[polled];
    EXPECT_LE(refused, 27) << store[polled];
  }

  // The erase, record by record: record 0's marker taken away, then its seven bytes; the other
  // records, never marked, and the spare bytes in groups of eight, their seven bytes alone (their
  // markers stay 0xFF).
  m0 = mark();
  press(4, ms(2200));
  until("Clear OK", ms(5000));
  std::vector<std::string> writes;
  for (const std::string& t : polls_collapsed(since(m0)))
    if (t.starts_with("S 50W") && t.find("Sr") == std::string::npos) writes.push_back(t);
  ASSERT_EQ(writes.size(), 1u + 56u);
  std::string sevens;
  for (int i = 0; i < 7; ++i) sevens += " 30 A";
  EXPECT_EQ(writes[0], "S 50W A 00 A 00 A 30 A P");
  for (unsigned r = 0; r < 56; ++r) {
    char head[32];
    std::snprintf(head, sizeof head, "S 50W A %02X A %02X A", (r * 8 + 1) >> 8, (r * 8 + 1) & 0xFF);
    EXPECT_EQ(writes[1 + r], std::string(head) + sevens + " P") << r;
  }
}

TEST_F(Bus, BlockReadTakesItsWireTime) {
  vboard::Time t0 = 0, t1 = 0;
  m.call([&] {
    t0 = board.now();
    (void)READ_Quorvanel_ADC_BLOCK_AVERAGE();
    t1 = board.now();
  });
  const double wire_us = 13 * 9 * 20.0;  // 13 bytes of 9 bits at 50 kHz
  const double took_us = static_cast<double>(t1 - t0) / vboard::kCyclesPerUs;
  std::printf("block read: %.1f us against %.1f us on the wire\n", took_us, wire_us);
  EXPECT_GE(took_us, wire_us);
  EXPECT_LE(took_us, wire_us + 2 * 20.0);  // START and repeated START: 1.5 bit times
}

// A failing transaction ends the helper's wait with both completion flags and error_i2c set; the
// trace (`trace on` prints each transaction as the controller ends it) shows it as far as it went.
struct FailureCase {
  const char* name;
  void (*inject)(vboard::Board&);
  bool read;
  const char* wire;
};

void PrintTo(const FailureCase& f, std::ostream* os) {
  *os << f.name;
}

class Failures : public Bus, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheWaitWithEveryFlagSetAndKeepTheFailure) {
  const FailureCase& f = GetParam();
  f.inject(board);
  std::vector<std::string> traced;
  board.i2c0.on_transaction = [&](const std::vector<vboard::TraceEvent>& ev) {
    traced.push_back(vboard::format_trace(ev));
  };
  const auto m0 = mark();
  std::size_t m1 = 0;
  std::uint8_t after = 0;
  m.call([&] {
    if (f.read) {
      Buf_WR_RD[0] = 0x80;
      rd_K_byte_Quorvanel(0x39, 1, 1);
    } else {
      Buf_WR[0] = 0x81;
      Buf_WR[1] = 0x01;
      wr_N_byte_Quorvanel(0x39, 2);
    }
    EXPECT_EQ(end_wr, 1);
    EXPECT_EQ(end_rd, 1);
    EXPECT_EQ(error_i2c, 1);
    // With the fault gone, the operation's further transfers are not even started, so they
    // can neither hide the failure nor change the direction the error screen names.
    board.sensor.faults = {};
    board.i2c0.faults = {};
    m1 = mark();
    Buf_RD[0] = 0x5A;
    Buf_WR_RD[0] = 0x84;
    rd_K_byte_Quorvanel(0x39, 1, 1);
    wr_N_byte_Quorvanel(0x39, 2);
    after = Buf_RD[0];
  });
  EXPECT_EQ(wr_rd, f.read ? 1 : 0);
  EXPECT_EQ(after, 0x5A);
  const auto wire = since(m0);
  board.i2c0.on_transaction = nullptr;
  EXPECT_EQ(wire.empty() ? std::string() : wire.front(), f.wire);
  EXPECT_EQ(traced.empty() ? std::string() : traced.front(), f.wire);
  for (std::size_t i = m1; i < mark(); ++i)
    EXPECT_NE(board.i2c0.trace()[i].kind, vboard::TraceEvent::Kind::Start);
  // The loop's error check then shows the error screen, which alone clears the flag.
  until("Error I2C Bus", ms(1000));
  EXPECT_EQ(screen().line(1), f.read ? "Error read" : "Error write");
  EXPECT_EQ(error_i2c, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Failures,
    ::testing::Values(
        FailureCase{"absent_write", [](vboard::Board& b) { b.sensor.faults.absent = true; }, false,
                    "S 39W NA P"},
        FailureCase{"absent_read", [](vboard::Board& b) { b.sensor.faults.absent = true; }, true,
                    "S 39W NA P"},
        FailureCase{"read_address_nack", [](vboard::Board& b) { b.sensor.faults.nack_read = true; }, true,
                    "S 39W A 80 A Sr 39R NA P"},
        FailureCase{"data_nack", [](vboard::Board& b) { b.sensor.faults.nack_data = 2; }, false,
                    "S 39W A 81 A 01 NA P"},
        FailureCase{"bus_error", [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 1; }, false, "S 39W A"},
        // No STOP goes out after a bus error: the controller lets the bus go.
        FailureCase{"bus_error_at_the_address", [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 0; },
                    true, "S"},
        FailureCase{"arbitration_lost", [](vboard::Board& b) { b.i2c0.faults.arblost_at_byte = 0; }, true,
                    "S"},
        FailureCase{"stuck_bus", [](vboard::Board& b) { b.i2c0.faults.stuck = true; }, false, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(Bus, StuckBusTimesOutAfter25msAndTheControllerRecovers) {
  board.i2c0.faults.stuck = true;
  vboard::Time took = 0;
  m.call([&] {
    const vboard::Time t0 = board.now();
    Buf_WR_RD[0] = 0x80;
    rd_K_byte_Quorvanel(0x39, 1, 1);
    took = board.now() - t0;
  });
  EXPECT_NEAR(vboard::to_ms(took), 25.0, 0.2);
  EXPECT_EQ(error_i2c, 1);
  board.i2c0.faults.stuck = false;
  const std::size_t m0 = mark();
  m.call([] {
    error_i2c = 0;  // as the error screen leaves it
    Buf_WR_RD[0] = 0x80;
    rd_K_byte_Quorvanel(0x39, 1, 1);
  });
  EXPECT_EQ(error_i2c, 0);
  EXPECT_EQ(since(m0).size(), 1u);
}

TEST_F(Bus, LengthsZeroBehaveAsOne) {
  const auto m0 = mark();
  m.call([] {
    Buf_WR[0] = 0x87;
    wr_N_byte_Quorvanel(0x39, 0);
    Buf_WR_RD[0] = 0x87;
    rd_K_byte_Quorvanel(0x39, 0, 0);
  });
  EXPECT_EQ(since(m0), (std::vector<std::string>{"S 39W A 87 A P", "S 39W A 87 A Sr 39R A 20 A 00 NA P"}));
  EXPECT_EQ(Buf_RD[0], 0x20);
}

// Block replies: only a whole reply of count 8 is taken; the channels keep the last good reply
// otherwise, also when a failed transfer left a count of 8 and some channel bytes in Buf_RD.
struct CountCase {
  int count;
  bool taken;
  int bus_error_at = -1;  // byte of the transaction; 7: after the count and green
};
void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "count " << c.count << " bus error at " << c.bus_error_at;
}
class BlockCount : public Bus, public ::testing::WithParamInterface<CountCase> {};

TEST_P(BlockCount, OnlyCountEightIsTaken) {
  board.sensor.set_sample({4660, 65535, 1, 0});
  run_ms(50);  // a conversion with the new sample
  board.sensor.wrong_count = GetParam().count;
  board.i2c0.faults.error_at_byte = GetParam().bus_error_at;
  bool taken = false;
  m.call([&] { taken = READ_Quorvanel_ADC_BLOCK_AVERAGE(); });
  EXPECT_EQ(taken, GetParam().taken);
  if (GetParam().taken) {
    EXPECT_EQ(green, 4660u);  // 0x34, 0x12
    EXPECT_EQ(red, 65535u);   // 0xFF, 0xFF
    EXPECT_EQ(blue, 1u);
    EXPECT_EQ(clear, 0u);
  } else {
    EXPECT_EQ(green, 0u);  // as at reset: no good reply yet
    EXPECT_EQ(red, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, BlockCount,
                         ::testing::Values(CountCase{8, true}, CountCase{7, false}, CountCase{9, false},
                                           CountCase{0, false}, CountCase{8, false, 7}),
                         [](const ::testing::TestParamInfo<CountCase>& p) {
                           return "count" + std::to_string(p.param.count) +
                                  (p.param.bus_error_at >= 0 ? "_bus_error" : "");
                         });

}  // namespace
}  // namespace test
