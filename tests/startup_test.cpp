// Start-up as the operator sees and hears it, and the chip set-up behind it.
#include "app/app.hpp"
#include "drivers/IRQ.hpp"
#include "drivers/i2c.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using StartUp = Instrument;

TEST_F(StartUp, SplashThenSensorScreensInOrder) {
  until("Quorvanel  VER 3.0", ms(1000));
  const auto splash = screen();
  EXPECT_EQ(splash.line(0), "Quorvanel  VER 3.0");
  EXPECT_EQ(splash.cell(0, 0).colour, 0x0000);  // black: no colour set yet
  for (int l = 1; l < 10; ++l) EXPECT_EQ(splash.line(l), "");
  const Time splash_at = m.now();

  // It stays for about a second (delay 20000000); then come the clear (98.3 ms) and the
  // start test's title (9.8 ms).
  m.run_until(splash_at + ms(995));
  EXPECT_EQ(screen(), splash);
  until("Test Quorvanel Mod:", ms(3000));
  EXPECT_NEAR(vboard::to_ms(m.now() - splash_at), 1000 + 98.3 + 9.8, 1.5);
  until("REG_CTL= 000019", ms(2000));  // the start test's first reading, red
  EXPECT_EQ(screen().cell(2, 9).colour, 0xF800);
  until("REG_CTL= 000001", ms(3000));  // the second, black, over it
  EXPECT_EQ(screen().cell(2, 9).colour, 0x0000);

  boot();
  const auto init = screen();
  EXPECT_EQ(init.line(0), "Init Quorvanel Mod:");
  EXPECT_TRUE(
      shows(init, 2,
            {"REG_CTL= 000001", "REG_ID=  000017", "REG_TIM= 000001", "REG_GAIN=000032", "REG_CTL= 000019"}));
  EXPECT_EQ(init.cell(6, 9).colour, 0x0000);
}

TEST_F(StartUp, OneBeepOf120msDuringTheSplash) {
  until("Test Quorvanel Mod:", ms(3000));
  const auto b = beeps();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(vboard::to_ms(b[0].duration), 120.0, 0.7);
  // Requested right after the tick starts, before the splash is drawn.
  EXPECT_LT(b[0].start, ms(1000));
  EXPECT_EQ(Dlit_zwuk, -1);
  EXPECT_EQ(Flag_zwuk_knop, 0);
  EXPECT_FALSE(board.buzzer());
}

TEST_F(StartUp, ClocksTickAndInterruptsAsConfigured) {
  run_ms(400);
  EXPECT_DOUBLE_EQ(board.syscon.cclk_hz(), 100e6);
  EXPECT_DOUBLE_EQ(board.syscon.pclk_hz(vboard::Syscon::Pclk::I2c0), 25e6);
  EXPECT_TRUE(board.core.systick_running());
  EXPECT_EQ(board.core.systick_period(), us(100));
  EXPECT_EQ(board.core.priority(vboard::Core::kSysTick), 0xF8);
  boot();
  EXPECT_TRUE(board.core.irq_enabled(vboard::kI2c0Irq));
  EXPECT_EQ(board.core.priority(16 + vboard::kI2c0Irq), 0);
}

TEST_F(StartUp, OnlyTheBuzzerRewritesPortZerosPinRegister) {
  boot();
  press(5);  // a measurement: display traffic on port 0 while the tick beeps
  until("y =      0.", ms(5000));
  EXPECT_EQ(board.gpio.changed_by_pin_writes(0), 1u << 26);
}

TEST_F(StartUp, PowerCycleRestartsFromResetAndKeepsTheEeprom) {
  boot();
  press(2);  // browse to record 1
  until("Num Color = 0001", ms(1000));
  board.eeprom.poke(100, 0x5A);
  m.power_cycle();
  EXPECT_EQ(num_Color, 0);  // RAM back at its initial values
  EXPECT_EQ(end_wr, 1);
  EXPECT_EQ(end_rd, 1);
  EXPECT_EQ(error_i2c, 0);
  until("Quorvanel  VER 3.0", ms(1000));
  boot();
  EXPECT_EQ(board.eeprom.contents()[100], 0x5A);
}

}  // namespace
}  // namespace test
