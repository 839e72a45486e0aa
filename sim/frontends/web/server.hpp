// The browser panel's server: one page (embedded assets) and a small JSON API over the
// Machine. A simulation loop runs the instrument at real-time pace in slices; every HTTP
// handler takes the same lock, so the Machine is never touched by two threads at once and
// handlers see it only between slices.
//
// API (all under /api/, JSON unless said otherwise):
//   GET  state?since=SEQ&after=VERSION&wait=MS  everything but the pixels; waits up to MS
//                                               (at most 2000) for a version past VERSION
//   GET  frame                                  the LCD, 320 x 240 RGB565 little-endian
//   GET  screen                                 the LCD's text lines, as the screen reader reads them
//   GET  screenshot.png                         the LCD as a PNG picture
//   GET  catalogue                              the samples that can be put before the sensor
//   POST button   {"button":N,"pressed":BOOL}
//   POST sample   {"name":S} | {"srgb":"#RRGGBB"} | {"counts":[G,R,B,C]}
//   POST device   {"device":"sensor"|"eeprom","plugged":BOOL}
//   POST power-cycle
//   GET  eeprom                                 the EEPROM image, raw bytes
//   PUT  eeprom                                 replace it (application/octet-stream, exact size)
//
// Safety: requests whose Host is not this server's (a page elsewhere that rebinds its name
// to 127.0.0.1) and cross-site writes (an Origin other than the Host) are refused; every
// body is bounded, and a JSON body must say so in its Content-Type, which a foreign page
// cannot send without the browser asking first.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.hpp"
#include "vboard/sensor.hpp"

namespace httplib {
class Server;
}

namespace sim::web {

inline constexpr int kDefaultPort = 8765;

struct Options {
  std::string bind = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  // Run the simulation loop at real-time pace. Off for tests, which move time with advance().
  bool paced = true;
};

// A colour that shows roughly what lies before the sensor: the chromaticity the instrument
// measures from the counts, at their luminance relative to the white tile, in sRGB: "#rrggbb".
[[nodiscard]] std::string swatch(const vboard::ColourSensor::Counts& counts);

class PanelServer {
 public:
  static constexpr vboard::Time kSlice = 5 * vboard::kCyclesPerMs;
  static constexpr std::size_t kMaxBody = std::size_t{16} * 1024;  // larger than the EEPROM image
  static constexpr std::size_t kMaxJson = 1024;
  static constexpr std::size_t kEventsKept = 4096;

  PanelServer(Machine& machine, Options options);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds the address and starts serving (and, when paced, the simulation loop); false with
  // `why` set when the address cannot be bound.
  bool start(std::string& why);
  void stop();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const;

  // Runs the instrument for `dt` as the loop would (for tests, which do not pace).
  void advance(vboard::Time dt);
  // What stopped the image on the emulated CPU, once it has faulted; the loop then stops.
  [[nodiscard]] std::optional<std::string> fault() const;

 private:
  struct Event {
    std::uint64_t seq;
    vboard::Time when;
    enum class Kind { Led, BeepStart, BeepEnd } kind;
    int index;  // LED number, or the beep's number
    bool on;    // LED lit
    double hz;  // the beep's tone
  };
  struct Beep {
    int id = -1;
    vboard::Time start = 0, last_off = 0, first_rise = 0, last_rise = 0;
    int rises = 0;
    bool announced = false;
  };
  struct Sample {
    std::string label;
    vboard::ColourSensor::Counts counts;
  };

  void routes();
  void loop();
  void slice_done();  // with mutex_ held
  void scan_pins();
  void push(Event e);
  void changed() { ++version_; }
  [[nodiscard]] std::string state_json(std::uint64_t since) const;

  Machine& machine_;
  Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_, loop_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listener_done_{false};

  mutable std::mutex mutex_;
  std::optional<std::string> fault_;
  std::condition_variable changed_cv_;
  std::uint64_t version_ = 1;
  std::uint64_t next_seq_ = 1;
  std::deque<Event> events_;
  std::size_t log_seen_ = 0;
  std::array<bool, 8> leds_{};
  Beep beep_;
  int beeps_ = 0;
  std::uint64_t frame_generation_ = ~std::uint64_t{0};
  std::int64_t frame_wall_ms_ = 0;  // when the loop first saw the current picture
  bool frame_showing_ = false;
  unsigned eeprom_cycles_ = 0;
  Sample sample_;
};

}  // namespace sim::web
