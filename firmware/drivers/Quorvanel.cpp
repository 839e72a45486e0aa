#include "Quorvanel.hpp"

#include "chip/lpc17xx.hpp"
#include "i2c.hpp"

namespace {

using chip::I2Con;

void start_transaction() {
  chip::i2c0::I2CONCLR.write(chip::bits(I2Con::AA | I2Con::SI | I2Con::STA | I2Con::I2EN));
  chip::i2c0::I2CONSET.write(chip::bits(I2Con::I2EN));
  chip::i2c0::I2CONSET.write(chip::bits(I2Con::STA));
}

// Waits for the engine's completion flag. Time is counted in system ticks through SysTick's
// COUNTFLAG, which this wait alone reads: it is set once per 100 us tick and cleared by the read.
void wait_for(const volatile std::int32_t& done) {
  std::uint32_t ticks = 0;
  while (done == 0) {
    if ((chip::systick::CTRL.read() & chip::systick::CTRL_COUNTFLAG) != 0 && ++ticks >= kI2cTimeoutTicks) {
      // Switching the controller off resets it; no interrupt follows, so the flags are ours now.
      chip::i2c0::I2CONCLR.write(chip::bits(I2Con::AA | I2Con::SI | I2Con::STA | I2Con::I2EN));
      end_rd = 1;
      end_wr = 1;
      error_i2c = 1;
      return;
    }
    chip::relax();
  }
}

}  // namespace

void wr_N_byte_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t N) {
  if (error_i2c != 0) return;
  I2C_Slave_addres = addr_Slave_I2C;
  I2C_Num_byte_WR = N;
  wr_rd = 0;
  end_wr = 0;
  start_transaction();
  wait_for(end_wr);
}

void rd_K_byte_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t M, std::int32_t K) {
  if (error_i2c != 0) return;
  I2C_Slave_addres = addr_Slave_I2C;
  I2C_Num_byte_WR_RD = M;
  I2C_Num_byte_RD = K;
  wr_rd = 1;
  end_rd = 0;
  start_transaction();
  wait_for(end_rd);
}

void wait_ready_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t polls) {
  if (error_i2c != 0) return;  // an earlier failure stays
  for (std::int32_t n = 0; n < polls; ++n) {
    error_i2c = 0;  // a refused poll is an answer, not a failure: asked again
    wr_N_byte_Quorvanel(addr_Slave_I2C, 2);
    if (error_i2c == 0) return;
  }
  // Still busy after every poll: the write failed, error_i2c stays 1 and wr_rd 0.
}
