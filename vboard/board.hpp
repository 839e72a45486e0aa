// The virtual board: the LPC1768's modelled peripherals on one bus and one scheduler, the
// colour sensor and EEPROM on I2C0, the panel on SSP1, buttons, LEDs and the buzzer on GPIO.
// Knows nothing of the firmware: it is reached only through bus accesses and interrupt lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus.hpp"
#include "core.hpp"
#include "eeprom.hpp"
#include "flash.hpp"
#include "gpio.hpp"
#include "i2c.hpp"
#include "iap.hpp"
#include "panel.hpp"
#include "pin_events.hpp"
#include "scheduler.hpp"
#include "sensor.hpp"
#include "ssp.hpp"
#include "syscon.hpp"
#include "vcd.hpp"

namespace vboard {

struct PinRef {
  unsigned port;
  unsigned bit;
};

// Where the board's parts are wired.
inline constexpr std::array<PinRef, 6> kButtonPins = {{{1, 20}, {1, 23}, {1, 24}, {1, 26}, {1, 25}, {2, 10}}};
inline constexpr std::array<PinRef, 8> kLedPins = {
    {{1, 28}, {1, 29}, {1, 31}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}}};
inline constexpr PinRef kBuzzerPin = {0, 26};
inline constexpr PinRef kPanelCsPin = {0, 6};
inline constexpr PinRef kPanelDcPin = {4, 28};
inline constexpr PinRef kPanelResetPin = {4, 29};
inline constexpr int kI2c0Irq = 10;

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Scheduler sched;
  Problems problems;
  Bus bus{problems};
  Syscon syscon{sched, problems};
  Pincon pincon;
  Core core;
  Gpio gpio;
  Ssp ssp1;
  Panel panel{sched, problems};
  I2cController i2c0;
  ColourSensor sensor{sched};
  Eeprom eeprom{sched, problems};
  Flash flash{problems};  // the chip's own, kept across power cycles
  Iap iap{flash};         // the boot ROM's flash programming

  [[nodiscard]] Time now() const { return sched.now(); }
  // Brings lazily computed state up to now (the panel's memory): call before looking at it.
  void sync() { ssp1.sync(); }

  void press(int button) { set_button(button, true); }
  void release(int button) { set_button(button, false); }
  void set_button(int button, bool pressed);
  [[nodiscard]] bool led(int n) const;
  [[nodiscard]] bool buzzer() const { return gpio.level(kBuzzerPin.port, kBuzzerPin.bit); }

  // Beeps from the buzzer's pin: bursts of activity with gaps of less than 2 ms.
  [[nodiscard]] std::vector<Beep> beeps() const { return pin_events_.beeps(); }
  // Times at which LED n's pin went high and low.
  [[nodiscard]] std::vector<std::pair<Time, Time>> led_holds(int n) const { return pin_events_.led_holds(n); }
  // The LEDs and beeps as events, brought up to now (a beep's end, LEDs that a change of
  // direction or a power cycle switched without a pin change).
  const PinEvents& pin_events();

  // Power cycle: the chip's peripherals, the clock, the panel (its picture too) and the sensor
  // return to reset; only the flash and the EEPROM keep their arrays, a write cycle under way settled as the
  // EEPROM model defines.
  void power_cycle();
  // The chip's system reset (AIRCR SYSRESETREQ): its peripherals and the core from reset, the
  // debug logic, the RAM and everything off the chip as they are.
  void system_reset();

  // Captures the lines of `groups` (Vcd::kI2c | ...) into a VCD file from now on, ending any
  // capture before; false with `error` set when the file cannot be opened.
  bool start_vcd(const std::string& path, unsigned groups, std::string& error);
  // Ends the capture; false when writing the file failed.
  bool stop_vcd();
  [[nodiscard]] bool capturing() const { return vcd_ != nullptr; }

 private:
  [[nodiscard]] bool i2c_pins_routed() const;
  std::unique_ptr<Vcd> vcd_;
  PinEvents pin_events_;
};

}  // namespace vboard
