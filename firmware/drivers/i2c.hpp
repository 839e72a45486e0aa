// I2C0 master engine: one transaction at a time, run byte by byte from the controller's status
// codes in the I2C0 interrupt (priority 0). SCL 50 kHz (25 MHz PCLK / (250 + 250)).
//
// On the wire (S START, Sr repeated START, P STOP, A/NA acknowledge):
//   plain write, N bytes     S addr+W A Buf_WR[0] A ... Buf_WR[N-1] A P
//   write-then-read, M, K    S addr+W A Buf_WR_RD[0] A ... [M-1] A Sr addr+R A
//                            d0 A ... d(K-1) A dK NA P   (K + 1 bytes clocked, K stored)
// N = 0 and M = 0 behave as 1: the first byte goes out without a count check.
// Any NACK from the slave, a bus error and every status outside the table (arbitration lost
// among them) end the transaction with STOP, both completion flags set and error_i2c = 1.
#pragma once

#include <cstdint>

extern volatile std::uint8_t Buf_WR[50];    // plain write: register/address byte, then data
extern volatile std::uint8_t Buf_WR_RD[5];  // write-then-read: prefix sent before the repeated START
extern volatile std::uint8_t Buf_RD[50];    // bytes received, from index 0; never cleared

extern volatile std::uint8_t I2C_Slave_addres;  // 7-bit address, unshifted
extern volatile std::int32_t wr_rd;             // 0 plain write, 1 write-then-read
extern volatile std::int32_t end_wr;            // 0 while a plain write runs
extern volatile std::int32_t end_rd;            // 0 while a write-then-read runs
extern volatile std::int32_t error_i2c;         // 1 once a transaction failed, until the error screen

extern volatile std::int32_t NUM_byte_WR;     // bytes of Buf_WR sent
extern volatile std::int32_t NUM_byte_WR_RD;  // bytes of Buf_WR_RD sent
extern volatile std::int32_t NUM_byte_RD;     // bytes stored in Buf_RD

// The request, written by the transfer helpers before START and read by the engine.
extern volatile std::int32_t I2C_Num_byte_WR;     // N of a plain write
extern volatile std::int32_t I2C_Num_byte_WR_RD;  // M of a write-then-read
extern volatile std::int32_t I2C_Num_byte_RD;     // K of a write-then-read

// Powers I2C0, routes P0.27/P0.28 to SDA0/SCL0, sets 50 kHz, enables its interrupt and the
// controller. Once, before any transfer.
void I2CInit();

// The engine; from I2C0_IRQHandler only.
void I2C0MasterHandler();
