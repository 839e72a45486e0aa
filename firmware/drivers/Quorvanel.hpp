// Blocking transfer helpers for the devices on I2C0. Each fills in the request, restarts the
// controller, sends START and waits until the engine reports the end of the transaction.
//
// A failure is kept: error_i2c, once set by a failed transaction, is cleared only by the bus
// error screen, and while it is set both helpers return at once without touching the bus or
// the buffers. So no later transfer of an operation can hide an earlier failure, wr_rd keeps
// the direction of the transfer that failed first, and callers test error_i2c after each
// transfer to stop the operation there. Nothing is retried; the acknowledge poll repeats a
// question, not a transfer.
//
// The wait is bounded: a transaction still running after kI2cTimeoutTicks system ticks
// (25 ms; the longest one the instrument makes, a 34-byte write, takes about 6.5 ms) is ended
// as a failure: the controller is switched off, which resets it, and end_wr, end_rd and
// error_i2c are set to 1, as the engine does for a failed transfer.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kI2cTimeoutTicks = 250;

// Sends Buf_WR[0..N-1] to the 7-bit address; 1 <= N <= 50.
void wr_N_byte_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t N);
// Sends Buf_WR_RD[0..M-1], then reads K bytes into Buf_RD; 1 <= M <= 5, 1 <= K <= 50.
void rd_K_byte_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t M, std::int32_t K);
// Acknowledge polling after a write to a serial EEPROM: sends START and the address (write) until
// the device acknowledges it, which it does once its write cycle is over, at most `polls` times
// (a refused poll, S addr+W NA P, takes about 0.2 ms at 50 kHz). The answered poll goes on with
// Buf_WR[0..1], the word address of the write just made: it sets the part's address pointer and
// writes nothing. A poll that fails is asked again, so a device that never answers leaves
// error_i2c = 1 with wr_rd = 0 after the last one, a failed write.
void wait_ready_Quorvanel(std::uint8_t addr_Slave_I2C, std::int32_t polls);
