/*
 * Wires the modelled chip peripherals and the parts around them into one board, and carries out
 * its power cycle, system reset and signal capture. Register accesses enter through the bus
 * windows mapped in the constructor; pin changes come back through one GPIO listener, which hands
 * them to the panel, the capture and the pin-event record. Callbacks read clock, power and pin
 * routing from syscon and pincon at the moment of asking, so no copy can go stale.
 */
#include "board.hpp"

#include <cerrno>
#include <system_error>

#include "memory_map.hpp"

namespace vboard {

namespace {
constexpr unsigned kPconpI2c0 = 7, kPconpSsp1 = 10, kPconpGpio = 15;
}  // namespace

Board::Board()
    : core(sched, problems, [this] { return syscon.cclk_hz(); }),
      gpio(sched, [this] { return syscon.check_powered(kPconpGpio, "GPIO"); }),
      ssp1(
          sched, problems, [this] { return syscon.pclk_hz(Syscon::Pclk::Ssp1); },
          [this] {
            // Power alone is not enough: P0.7 and P0.9 must both be switched to function 2, their
            // SSP1 clock and data-out roles.
            return syscon.check_powered(kPconpSsp1, "SSP1") && pincon.function(0, 7) == 2 &&
                   pincon.function(0, 9) == 2;
          }),
      i2c0(sched, problems,
           {[this] { return syscon.pclk_hz(Syscon::Pclk::I2c0); },
            [this] { return syscon.check_powered(kPconpI2c0, "I2C0"); }, [this] { return i2c_pins_routed(); },
            [this](bool level) { core.set_irq_line(kI2c0Irq, level); }}) {
  bus.map(kSysconWindow.base, kSysconWindow.size, syscon);
  bus.map(kPinconWindow.base, kPinconWindow.size, pincon);
  bus.map(kGpioWindow.base, kGpioWindow.size, gpio);
  bus.map_ssp(kSsp1Window.base, kSsp1Window.size, ssp1);
  bus.map(kI2c0Window.base, kI2c0Window.size, i2c0);
  bus.map(kCoreWindow.base, kCoreWindow.size, core);

  // Connected here rather than in the initialiser list because panel is declared, and so
  // constructed, after ssp1.
  ssp1.connect(panel);
  syscon.on_change = [this] { ssp1.configuration_changed(); };
  pincon.on_change = [this] { ssp1.configuration_changed(); };
  gpio.listen([this](unsigned port, unsigned bit, bool level) {
    // Frames that ended before a change of the panel's lines were sent with the old levels.
    if (port == kPanelCsPin.port || port == kPanelDcPin.port) ssp1.sync();
    if (port == kPanelCsPin.port && bit == kPanelCsPin.bit) panel.set_cs(level);
    if (port == kPanelDcPin.port && bit == kPanelDcPin.bit) panel.set_dc(level);
    if (port == kPanelResetPin.port && bit == kPanelResetPin.bit) panel.set_reset(level);
    if (vcd_) vcd_->pin(sched.now(), port, bit, level);
    if (port == kBuzzerPin.port && bit == kBuzzerPin.bit) pin_events_.buzzer(sched.now(), level);
    for (int n = 0; n < PinEvents::kLeds; ++n)
      if (const PinRef pin = kLedPins[static_cast<std::size_t>(n)]; port == pin.port && bit == pin.bit) {
        pin_events_.led_pin(sched.now(), n, level);
        // Lit needs an output driving high; a pin that is high as an input counts for led_pin()
        // but not here.
        pin_events_.led(sched.now(), n, level && gpio.is_output(port, bit));
      }
  });
  i2c0.attach(sensor);
  i2c0.attach(eeprom);
  panel.power_on();
}

Board::~Board() {
  stop_vcd();
}

bool Board::start_vcd(const std::string& path, unsigned groups, std::string& error) {
  // A failed close still drops the old capture, so calling again can start a new one.
  if (!stop_vcd()) {
    error = "writing the earlier capture failed";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot write " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  vcd_ = std::make_unique<Vcd>(*this, file, groups);
  i2c0.vcd = ssp1.vcd = vcd_.get();
  return true;
}

bool Board::stop_vcd() {
  if (!vcd_) return true;
  // The controllers hold plain pointers, so these are cleared before reset() destroys the capture.
  i2c0.vcd = nullptr;
  ssp1.vcd = nullptr;
  const bool ok = vcd_->close();
  vcd_.reset();
  return ok;
}

bool Board::i2c_pins_routed() const {
  return pincon.function(0, 27) == 1 && pincon.function(0, 28) == 1;
}

void Board::set_button(int button, bool pressed) {
  const PinRef pin = kButtonPins.at(static_cast<std::size_t>(button));
  // Buttons are active low: pressing button 0 drives P1.20 to 0. An index outside 0..5 throws from
  // at().
  gpio.drive_input(pin.port, pin.bit, !pressed);
}

bool Board::led(int n) const {
  const PinRef pin = kLedPins.at(static_cast<std::size_t>(n));
  return gpio.is_output(pin.port, pin.bit) && gpio.level(pin.port, pin.bit);
}

const PinEvents& Board::pin_events() {
  pin_events_.settle(now(), buzzer());
  for (int n = 0; n < PinEvents::kLeds; ++n) pin_events_.led(now(), n, led(n));
  return pin_events_;
}

void Board::power_cycle() {
  // The EEPROM settles its write cycle first, so that the bus's release cannot start another.
  ssp1.sync();
  eeprom.power_cycle();
  iap.reset();
  // Comes before the remaining resets, so that events they schedule are not cancelled too.
  sched.cancel_all();
  i2c0.reset();
  core.power_on();
  syscon.reset();
  pincon.reset();
  gpio.reset();
  ssp1.reset();
  sensor.power_cycle();
  panel.power_on();
  if (vcd_) vcd_->resync();
}

// Leaves the scheduler's queue alone, unlike power_cycle(), because the panel, sensor and EEPROM
// share it and are not reset here.
void Board::system_reset() {
  ssp1.sync();
  i2c0.reset();
  core.reset();
  syscon.reset();
  pincon.reset();
  gpio.reset();
  ssp1.reset();
  if (vcd_) vcd_->resync();
}

}  // namespace vboard
