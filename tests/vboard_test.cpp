// The virtual board's models on their own, where the firmware does not reach every case.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "vboard/board.hpp"

namespace {

using vboard::Time;

// Drives I2C0 from its registers as a bare-bones polled master would.
class I2cRig : public ::testing::Test {
 protected:
  vboard::Board board;
  void SetUp() override {
    board.syscon.write(0x0C4, 4, 1u << 7);     // PCONP: I2C0 only
    board.pincon.write(0x04, 4, 0x0140'0000);  // P0.27, P0.28: SDA0, SCL0
    board.i2c0.write(0x10, 4, 5);  // SCLH, SCLL: 100 kHz from the 1 MHz peripheral clock after reset
    board.i2c0.write(0x14, 4, 5);
    board.i2c0.write(0x00, 4, 0x40);  // I2EN
  }
  std::uint32_t step(std::uint32_t conset, std::uint32_t conclr = 0x08) {
    if (conset != 0) board.i2c0.write(0x00, 4, conset);
    if (conclr != 0) board.i2c0.write(0x18, 4, conclr);
    while ((board.i2c0.read(0x00, 4) & 0x08) == 0 && board.sched.next() != vboard::kNever)
      board.sched.run_until(board.sched.next());
    return board.i2c0.read(0x04, 4);
  }
  std::uint32_t send(std::uint8_t b) {
    board.i2c0.write(0x08, 4, b);
    return step(0);
  }
  void stop() {
    board.i2c0.write(0x00, 4, 0x10);
    board.i2c0.write(0x18, 4, 0x08);
    board.sched.run_until(board.now() + 1000);  // half a bit time at 100 kHz
  }
  void write(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(step(0x20, 0), 0x08u);
    board.i2c0.write(0x18, 4, 0x20);
    ASSERT_EQ(send(0xA0), 0x18u);
    for (auto b : bytes) ASSERT_EQ(send(b), 0x28u);
    stop();
  }
  std::vector<std::uint8_t> read(std::uint16_t addr, int n) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(step(0x20, 0), 0x08u);
    board.i2c0.write(0x18, 4, 0x20);
    EXPECT_EQ(send(0xA0), 0x18u);
    EXPECT_EQ(send(static_cast<std::uint8_t>(addr >> 8)), 0x28u);
    EXPECT_EQ(send(static_cast<std::uint8_t>(addr)), 0x28u);
    EXPECT_EQ(step(0x20), 0x10u);
    board.i2c0.write(0x18, 4, 0x20);
    EXPECT_EQ(send(0xA1), 0x40u);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(step(i + 1 < n ? 0x04 : 0, i + 1 < n ? 0x08 : 0x0C), i + 1 < n ? 0x50u : 0x58u);
      out.push_back(static_cast<std::uint8_t>(board.i2c0.read(0x08, 4)));
    }
    stop();
    return out;
  }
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
  EXPECT_EQ(step(0x20, 0), 0x08u);
  board.i2c0.write(0x18, 4, 0x20);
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
  vboard::Board other;
  ASSERT_EQ(other.eeprom.use_image(path), "");
  EXPECT_EQ(other.eeprom.contents()[5], 0xAB);
  EXPECT_EQ(other.eeprom.contents().size(), 8192u);
  std::remove(path.c_str());
}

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
  board.core.write(0x014, 4, 9999);
  board.core.write(0x010, 4, 7);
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

TEST(Nvic, AnExceptionPreemptsOnlyALowerPriorityContext) {
  vboard::Board board;
  board.core.write(0xD20, 4, 0xF800'0000);  // SysTick priority byte 0xF8 (SHPR3 bits 31:24)
  board.core.write(0x100, 4, 1u << 10);     // I2C0 enabled, priority 0
  board.core.write(0xD04, 4, 1u << 26);     // SysTick pending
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
