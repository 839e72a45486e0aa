// Engine steps, by I2STAT (SI is always the last register written; "next byte" is
// I2DAT <- buffer[counter], I2CONSET <- AA, I2CONCLR <- SI, counter + 1):
//   0x08 START sent        CONCLR STA; I2DAT <- addr<<1 | W; CONSET AA; CONCLR SI; WR and WR_RD counters 0
//   0x10 Sr sent           CONCLR STA; I2DAT <- addr<<1 | R; CONSET AA; CONCLR SI; RD counter 0
//   0x18 addr+W, ACK       next byte of Buf_WR (write) or Buf_WR_RD (write-then-read)
//   0x28 data, ACK         more to send: next byte; write done: CONSET STO|AA, CONCLR SI, end_wr 1;
//                          prefix done: CONSET STA|AA, CONCLR SI (repeated START)
//   0x40 addr+R, ACK       CONSET AA; CONCLR SI
//   0x50 data in, ACK      store, count; CONSET AA if more wanted, else CONCLR AA; CONCLR SI
//   0x58 data in, NACK     CONSET STO|AA; CONCLR SI; end_rd 1 (the byte is dropped)
//   anything else          CONSET STO|AA; CONCLR SI; end_rd, end_wr, error_i2c 1
//                          (0x00 bus error, 0x20/0x30/0x48 NACK, 0x38 arbitration lost, ...)
#include "i2c.hpp"

#include "chip/lpc17xx.hpp"

volatile std::uint8_t Buf_WR[50];
volatile std::uint8_t Buf_WR_RD[5];
volatile std::uint8_t Buf_RD[50];

volatile std::uint8_t I2C_Slave_addres;
volatile std::int32_t wr_rd;
volatile std::int32_t end_wr = 1;
volatile std::int32_t end_rd = 1;
volatile std::int32_t error_i2c;

volatile std::int32_t NUM_byte_WR;
volatile std::int32_t NUM_byte_WR_RD;
volatile std::int32_t NUM_byte_RD;

volatile std::int32_t I2C_Num_byte_WR;
volatile std::int32_t I2C_Num_byte_WR_RD;
volatile std::int32_t I2C_Num_byte_RD;

namespace {

using chip::I2Con;
using chip::I2Stat;
using namespace chip::i2c0;

constexpr std::uint32_t kPinsel1I2c0Mask = 0x03C0'0000;  // P0.27, P0.28
constexpr std::uint32_t kPinsel1I2c0 = 0x0140'0000;      // function 01: SDA0, SCL0
constexpr std::uint32_t kSclHalfPeriod = 250;            // PCLK cycles: 10 us at 25 MHz

void con_set(I2Con b) {
  I2CONSET.write(chip::bits(b));
}
void con_clr(I2Con b) {
  I2CONCLR.write(chip::bits(b));
}

void next_byte(const volatile std::uint8_t* buffer, volatile std::int32_t& counter) {
  I2DAT.write(buffer[counter]);
  con_set(I2Con::AA);
  con_clr(I2Con::SI);
  counter = counter + 1;
}

void fail() {
  con_set(I2Con::STO | I2Con::AA);
  con_clr(I2Con::SI);
  end_rd = 1;
  end_wr = 1;
  error_i2c = 1;
}

}  // namespace

void I2CInit() {
  chip::syscon::PCONP.set_bits(chip::bits(chip::syscon::Pconp::PCI2C0));
  chip::pincon::PINSEL1.clear_bits(kPinsel1I2c0Mask);
  chip::pincon::PINSEL1.set_bits(kPinsel1I2c0);
  con_clr(I2Con::AA | I2Con::SI | I2Con::STA | I2Con::I2EN);
  I2SCLL.write(kSclHalfPeriod);
  I2SCLH.write(kSclHalfPeriod);
  chip::nvic::ISER(chip::I2C0_IRQn / 32).write(1u << (chip::I2C0_IRQn % 32));
  con_set(I2Con::I2EN);
}

void I2C0MasterHandler() {
  switch (static_cast<I2Stat>(I2STAT.read())) {
    case I2Stat::Start:
      con_clr(I2Con::STA);
      I2DAT.write(static_cast<std::uint32_t>(I2C_Slave_addres << 1));
      con_set(I2Con::AA);
      con_clr(I2Con::SI);
      NUM_byte_WR = 0;
      NUM_byte_WR_RD = 0;
      return;

    case I2Stat::RepeatedStart:
      con_clr(I2Con::STA);
      I2DAT.write(static_cast<std::uint32_t>(I2C_Slave_addres << 1) + 1);
      con_set(I2Con::AA);
      con_clr(I2Con::SI);
      NUM_byte_RD = 0;
      return;

    case I2Stat::AddrWriteAck:
      if (wr_rd == 0)
        next_byte(Buf_WR, NUM_byte_WR);
      else
        next_byte(Buf_WR_RD, NUM_byte_WR_RD);
      return;

    case I2Stat::DataWriteAck:
      if (wr_rd == 0) {
        if (NUM_byte_WR < I2C_Num_byte_WR) {
          next_byte(Buf_WR, NUM_byte_WR);
        } else {
          con_set(I2Con::STO | I2Con::AA);
          con_clr(I2Con::SI);
          end_wr = 1;
        }
      } else {
        if (NUM_byte_WR_RD < I2C_Num_byte_WR_RD) {
          next_byte(Buf_WR_RD, NUM_byte_WR_RD);
        } else {
          con_set(I2Con::STA | I2Con::AA);
          con_clr(I2Con::SI);
        }
      }
      return;

    case I2Stat::AddrReadAck:
      con_set(I2Con::AA);
      con_clr(I2Con::SI);
      return;

    case I2Stat::DataReadAck:
      Buf_RD[NUM_byte_RD] = static_cast<std::uint8_t>(I2DAT.read());
      NUM_byte_RD = NUM_byte_RD + 1;
      if (NUM_byte_RD < I2C_Num_byte_RD)
        con_set(I2Con::AA);
      else
        con_clr(I2Con::AA);
      con_clr(I2Con::SI);
      return;

    case I2Stat::DataReadNack:
      con_set(I2Con::STO | I2Con::AA);
      con_clr(I2Con::SI);
      end_rd = 1;
      return;

    case I2Stat::Idle:
      return;  // SI is not set in this state: nothing to acknowledge

    default:
      fail();
      return;
  }
}
