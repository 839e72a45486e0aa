// The browser panel's server: one page (embedded assets) and a small JSON API over the
// Machine. A simulation loop runs the instrument at real-time pace in slices; every HTTP
// handler takes the same lock, so the Machine is never touched by two threads at once and
// handlers see it only between slices.
//
// API (all under /api/, JSON unless said otherwise):
//   GET  state?since=SEQ&after=VERSION&wait=MS&client=ID
//                                  everything but the pixels; waits up to MS (at most 2000) for a
//                                  version past VERSION, else answers {"unchanged": true, ...}
//   GET  frame                     the LCD, 320 x 240 RGB565 little-endian
//   GET  screen                    the LCD's text lines, as the screen reader reads them
//   GET  screenshot.png            the LCD as a PNG picture
//   GET  catalogue                 the samples that can be put before the sensor
//   POST button   {"button":N,"pressed":BOOL[,"client":ID]}
//   POST sample   {"name":S} | {"srgb":"#RRGGBB"} | {"counts":[G,R,B,C]}
//   POST device   {"device":"sensor"|"eeprom","plugged":BOOL}
//   POST power-cycle   {}
//   GET  eeprom                    the EEPROM image, raw bytes
//   PUT  eeprom                    replace it (application/octet-stream, exact size)
//   POST eeprom-preview            what an image (octet-stream) would change, record by record
//   POST eeprom-undo   {}          puts back the image that the last upload or erase replaced
//
// Buttons: a button is down while any client holds it (each page names itself with a client id,
// and asks for the state with it; a request without one holds for "api", which only a release
// lets go), and a press is held long enough to be served (holds.hpp).
//
// Connections (server.cpp): one thread serves them all, event by event, so that slow or idle
// clients cost a little memory each and no one's request waits behind theirs. A request's line
// and headers are capped (431 as soon as the cap is passed), the whole request has a deadline,
// the connections a limit (beyond which the one that has waited longest for its request goes),
// and a state request that waits for a change holds only a timer.
//
// Safety: the guard (guard.hpp) refuses what the panel does not take before a body is read,
// and every reply forbids framing and sniffing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "guard.hpp"
#include "holds.hpp"
#include "http.hpp"
#include "memory_undo.hpp"
#include "sim/machine.hpp"
#include "sim/toolkit/samples.hpp"
#include "state.hpp"

namespace sim::web {

inline constexpr int kDefaultPort = 8765;

struct Options {
  std::string bind = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  // Run the simulation loop at real-time pace. Off for tests, which move time with advance().
  bool paced = true;
  // On a loopback address, ask for the access token too (beyond it, always).
  bool token = true;
  // The token to ask for, 32 hex digits (a restart's, so that open pages keep theirs); empty: a
  // new one.
  std::string token_value{};
  // From a connection's start or its last reply, its next request arrives whole within this.
  std::chrono::milliseconds request_deadline{10000};
  // Connections at once (fewer when the process may open fewer files); beyond it the one that
  // has waited longest for its request is closed.
  int max_connections = 3000;
};

class PanelServer {
 public:
  static constexpr vboard::Time kSlice = 5 * vboard::kCyclesPerMs;
  // The request line and headers together, at most.
  static constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;
  static constexpr int kMaxWaitMs = 2000;

  PanelServer(Machine& machine, Options options);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds the address and starts serving (and, when paced, the simulation loop); false with
  // `why` set when the address cannot be bound.
  bool start(std::string& why);
  // Answers the state requests that wait, closes every connection and ends the threads.
  void stop();
  [[nodiscard]] int port() const { return port_; }
  // The page's address; it carries the access token when one is needed.
  [[nodiscard]] std::string url() const;
  // Empty when none is needed.
  [[nodiscard]] const std::string& token() const { return guard_.token(); }
  [[nodiscard]] std::string cookie_name() const { return guard_.cookie_name(); }
  // This run's name, new at every start, so that a page tells a restarted simulator.
  [[nodiscard]] const std::string& run_id() const { return run_; }
  // Connections open now.
  [[nodiscard]] int connections() const;

  // Runs the instrument for `dt` as the loop would (for tests, which do not pace).
  void advance(vboard::Time dt);
  // What stopped the image on the emulated CPU, once it has faulted; the loop then stops.
  [[nodiscard]] std::optional<std::string> fault() const;

  // The connections' side (server.cpp).
  class Net;

 private:
  struct Route;
  static const std::vector<Route>& routes_table();
  friend class Net;
  friend class Session;

  void routes();
  // Answers a request read whole (not the state, which may wait).
  void respond(const Request& req, Response& res);
  // The body the request's route takes; nullopt when there is no such route.
  [[nodiscard]] static std::optional<Body> route_body(const Request& req);
  // The state request: its query checked and its client seen; the time it may wait for a
  // version past `after`, or nullopt when it is answered at once (res made).
  struct StateWait {
    std::uint64_t after;
    std::chrono::milliseconds wait;
  };
  std::optional<StateWait> begin_state(const Request& req, Response& res);
  void finish_state(const Request& req, Response& res);
  // Takes mutex_ unless the debugger holds the core (halted, or waiting for it to attach) with
  // the machine's lock held by the loop; then false.
  [[nodiscard]] bool lock_unless_debugger(std::unique_lock<std::mutex>& lock) const;
  // The state from the last picture taken, with where the debugger has the core.
  void reply_debugger_state(std::uint64_t after, Response& res);

  // The simulation loop and what a slice changed (loop.cpp).
  void loop();
  void slice_done();  // with mutex_ held
  void changed() { ++version_; }
  // Wakes the state requests that wait, when the version moved (any thread).
  void notify();
  void hold(int button, const std::string& client, bool on);
  // Notes a page's request (with mutex_ held); false with the reply made when there is no room
  // for another page.
  bool note_client(const std::string& client, Response& res);

  // One function a route; the reference memory's in eeprom_routes.cpp.
  void get_frame(const Request& req, Response& res);
  void get_screen(const Request& req, Response& res);
  void get_screenshot(const Request& req, Response& res);
  void get_catalogue(const Request& req, Response& res);
  void post_button(const Request& req, Response& res);
  void post_sample(const Request& req, Response& res);
  void post_device(const Request& req, Response& res);
  void post_power_cycle(const Request& req, Response& res);
  void get_eeprom(const Request& req, Response& res);
  void put_eeprom(const Request& req, Response& res);
  void post_eeprom_preview(const Request& req, Response& res);
  void post_eeprom_undo(const Request& req, Response& res);

  Machine& machine_;
  Options options_;
  Guard guard_;
  std::string run_;
  Router router_;
  struct NetEnd {
    void operator()(Net* net) const;
  };
  std::unique_ptr<Net, NetEnd> net_;
  std::thread loop_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  // The last state document (no pin events) and its clock, for answers while the debugger
  // holds the core; under picture_mutex_, never waited for by the loop.
  std::mutex picture_mutex_;
  std::string picture_;
  std::int64_t picture_now_ms_ = 0;
  std::optional<std::string> fault_;
  std::condition_variable changed_cv_;  // the paced loop's sleep, cut short by stop()
  std::atomic<std::uint64_t> version_{1};
  Frame frame_;
  ScreenText screen_;
  unsigned eeprom_cycles_ = 0;
  std::uint64_t pin_seq_ = 0;
  vboard::Time powered_at_ = 0;
  Sample sample_;
  ButtonHolds holds_;
  MemoryUndo memory_;  // the image that the last upload or erase replaced, for one undo
};

}  // namespace sim::web
