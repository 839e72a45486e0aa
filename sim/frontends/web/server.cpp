#include "server.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/colour_matrix.hpp"
#include "assets.hpp"
#include "chart_route.hpp"
#include "sim/catalogue.hpp"
#include "sim/emulator/cortex_m3.hpp"
#include "sim/records/table.hpp"
#include "sim/scenario.hpp"
#include "sim/screen.hpp"

namespace sim::web {

namespace {

using nlohmann::json;
using vboard::Time;
using Counts = vboard::ColourSensor::Counts;

constexpr int kMaxWaitMs = 2000;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string_view content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(), "application/json");
}

// The request's JSON object, or nullopt with the reply already made.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    reply_error(res, 415, "the body must be application/json");
    return std::nullopt;
  }
  if (req.body.size() > PanelServer::kMaxJson) {
    reply_error(res, 413, "the body is larger than " + std::to_string(PanelServer::kMaxJson) + " bytes");
    return std::nullopt;
  }
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply_error(res, 400, "the body is not a JSON object");
    return std::nullopt;
  }
  return j;
}

// An integer member within [lo, hi].
std::optional<int> int_member(const json& j, const char* name, int lo, int hi) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<bool> bool_member(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> query_number(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(v);
}

json counts_json(const Counts& c) {
  return json::array({c.green, c.red, c.blue, c.clear});
}

// sRGB of a linear value, 0..255.
int srgb_byte(double v) {
  v = std::clamp(v, 0.0, 1.0);
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255));
}

struct Xyz {
  double X, Y, Z;
};

// The instrument's colour matrix on the counts.
Xyz tristimulus(const Counts& c) {
  const double r = c.red, g = c.green, b = c.blue;
  const auto row = [&](const MatrixRow& m) { return m.red * r + m.green * g + m.blue * b; };
  return {row(kToX), row(kToY), row(kToZ)};
}

// The white tile's counts, as the catalogue's first sample gives them.
Counts white_counts() {
  std::string why;
  const auto& w = catalogue().front();
  return counts_from_xyY(w.x, w.y, w.Y, why).value_or(Counts{1224, 1030, 870, 3150});
}

}  // namespace

std::string swatch(const Counts& counts) {
  // The chromaticity the instrument would measure, at the luminance relative to the white tile's,
  // shown as sRGB (D65) without adaptation: the warm white tile shows a little warm.
  static const double white_Y = tristimulus(white_counts()).Y;
  const Xyz t = tristimulus(counts);
  const double sum = t.X + t.Y + t.Z;
  if (!(sum > 0) || !(t.Y > 0)) return "#000000";
  const double Y = t.Y / white_Y, X = t.X / t.Y * Y, Z = t.Z / t.Y * Y;
  const int r = srgb_byte(3.2406 * X - 1.5372 * Y - 0.4986 * Z);
  const int g = srgb_byte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z);
  const int b = srgb_byte(0.0557 * X - 0.2040 * Y + 1.0570 * Z);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
  return text;
}

PanelServer::PanelServer(Machine& machine, Options options)
    : machine_(machine),
      options_(std::move(options)),
      http_(std::make_unique<httplib::Server>()),
      eeprom_cycles_(machine.board().eeprom.write_cycles()),
      sample_{catalogue().front().name, white_counts()} {
  machine_.board().sensor.set_sample(sample_.counts);
  routes();
}

PanelServer::~PanelServer() {
  stop();
}

std::string PanelServer::url() const {
  std::string host = options_.bind;
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

bool PanelServer::start(std::string& why) {
  port_ = options_.port == 0 ? http_->bind_to_any_port(options_.bind)
                             : (http_->bind_to_port(options_.bind, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    why = "cannot listen on " + options_.bind + " port " + std::to_string(options_.port);
    return false;
  }
  listener_ = std::thread([this] {
    http_->listen_after_bind();
    listener_done_ = true;
  });
  // The library's stop() does nothing before the listener has started; wait for it, so that a
  // stop that follows at once still ends the listener.
  while (!http_->is_running() && !listener_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (options_.paced) loop_ = std::thread([this] { loop(); });
  return true;
}

void PanelServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    changed();
  }
  changed_cv_.notify_all();
  http_->stop();
  if (listener_.joinable()) listener_.join();
  if (loop_.joinable()) loop_.join();
}

void PanelServer::advance(Time dt) {
  {
    std::lock_guard lock(mutex_);
    const Time end = machine_.now() + dt;
    while (machine_.now() < end) {
      machine_.run_until(std::min(end, machine_.now() + kSlice));
      slice_done();
    }
  }
  changed_cv_.notify_all();
}

// Real-time pace: each slice runs as soon as the wall clock reaches its start, so virtual time
// is never more than one slice ahead. A host that falls behind starts afresh from where it is
// rather than racing to catch up.
void PanelServer::loop() {
  using Clock = std::chrono::steady_clock;
  auto base = Clock::now();
  Time t0 = 0;
  {
    std::lock_guard lock(mutex_);
    t0 = machine_.now();
  }
  while (!stopping_) {
    Time t = 0;
    {
      std::lock_guard lock(mutex_);
      try {
        machine_.run_for(kSlice);
      } catch (const emulator::Fault& e) {
        fault_ = e.what();
        return;
      }
      slice_done();
      t = machine_.now();
    }
    changed_cv_.notify_all();
    const auto due = base + std::chrono::nanoseconds((t - t0) * vboard::kNsPerCycle);
    const auto now = Clock::now();
    if (now - due > std::chrono::milliseconds(100)) {
      base = now;
      t0 = t;
      continue;
    }
    std::unique_lock lock(mutex_);
    changed_cv_.wait_until(lock, due, [this] { return stopping_.load(); });
  }
}

std::optional<std::string> PanelServer::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void PanelServer::push(Event e) {
  e.seq = next_seq_++;
  events_.push_back(e);
  if (events_.size() > kEventsKept) events_.pop_front();
  changed();
}

// LEDs and beeps from the pin log, with the times at which they changed.
void PanelServer::scan_pins() {
  auto& board = machine_.board();
  const auto& log = board.gpio.log();
  for (; log_seen_ < log.size(); ++log_seen_) {
    const auto& p = log[log_seen_];
    if (p.port == vboard::kBuzzerPin.port && p.bit == vboard::kBuzzerPin.bit) {
      if (!p.level) {
        beep_.last_off = p.when;
        continue;
      }
      if (beep_.id >= 0 && p.when - beep_.last_off >= vboard::kBeepGap) {
        if (!beep_.announced) push({0, beep_.start, Event::Kind::BeepStart, beep_.id, true, 0});
        push({0, beep_.last_off, Event::Kind::BeepEnd, beep_.id, false, 0});
        beep_ = {};
      }
      if (beep_.id < 0) {
        beep_ = {beeps_++, p.when, p.when, p.when, p.when, 1, false};
        continue;
      }
      ++beep_.rises;
      beep_.last_rise = p.when;
      if (!beep_.announced) {
        // Rising edges a period apart give the tone.
        const double hz = (beep_.rises - 1) * static_cast<double>(vboard::kCyclesPerSecond) /
                          static_cast<double>(beep_.last_rise - beep_.first_rise);
        push({0, beep_.start, Event::Kind::BeepStart, beep_.id, true, hz});
        beep_.announced = true;
      }
      continue;
    }
    for (int n = 0; n < 8; ++n) {
      const auto pin = vboard::kLedPins[static_cast<std::size_t>(n)];
      if (p.port != pin.port || p.bit != pin.bit) continue;
      const bool lit = p.level && board.gpio.is_output(pin.port, pin.bit);
      if (lit != leds_[static_cast<std::size_t>(n)]) {
        leds_[static_cast<std::size_t>(n)] = lit;
        push({0, p.when, Event::Kind::Led, n, lit, 0});
      }
    }
  }
  if (beep_.id >= 0 && !board.buzzer() && board.now() - beep_.last_off >= vboard::kBeepGap) {
    if (!beep_.announced) push({0, beep_.start, Event::Kind::BeepStart, beep_.id, true, 0});
    push({0, beep_.last_off, Event::Kind::BeepEnd, beep_.id, false, 0});
    beep_ = {};
  }
  // A power cycle returns the pins to inputs without a logged change.
  for (int n = 0; n < 8; ++n)
    if (board.led(n) != leds_[static_cast<std::size_t>(n)]) {
      leds_[static_cast<std::size_t>(n)] = board.led(n);
      push({0, board.now(), Event::Kind::Led, n, board.led(n), 0});
    }
}

void PanelServer::slice_done() {
  scan_pins();
  const auto& board = machine_.board();
  if (board.panel.generation() != frame_generation_ || board.panel.showing() != frame_showing_) {
    frame_generation_ = board.panel.generation();
    frame_showing_ = board.panel.showing();
    frame_wall_ms_ = wall_ms();
    changed();
  }
  if (board.eeprom.write_cycles() != eeprom_cycles_) {
    eeprom_cycles_ = board.eeprom.write_cycles();
    changed();
  }
}

std::string PanelServer::state_json(std::uint64_t since) const {
  auto& board = machine_.board();
  json events = json::array();
  const bool lost = since != 0 && !events_.empty() && events_.front().seq > since + 1;
  if (since != 0)
    for (const auto& e : events_) {
      if (e.seq <= since) continue;
      json j{{"seq", e.seq}, {"t_ms", vboard::to_ms(e.when)}};
      switch (e.kind) {
        case Event::Kind::Led:
          j.update({{"kind", "led"}, {"led", e.index}, {"on", e.on}});
          break;
        case Event::Kind::BeepStart:
          j.update({{"kind", "beep"}, {"beep", e.index}, {"hz", e.hz}});
          break;
        case Event::Kind::BeepEnd:
          j.update({{"kind", "beep_end"}, {"beep", e.index}});
          break;
      }
      events.push_back(std::move(j));
    }
  // The records as colorimeter-records reads them; c is record 0's clear count, else a colour's
  // relative count. Empty and foreign records have no values.
  json table = json::array();
  const auto hundredths = [](const std::optional<std::int32_t>& v) { return v ? json(*v / 100.0) : json(); };
  for (const auto& r : records::decode_image(board.eeprom.contents())) {
    table.push_back({{"record", r.record},
                     {"kind", std::string(records::kind_name(r.kind))},
                     {"x", hundredths(r.x)},
                     {"y", hundredths(r.y)},
                     {"c", r.clear ? json(*r.clear) : hundredths(r.c)}});
  }
  json leds = json::array();
  for (bool on : leds_) leds.push_back(on);
  return json{{"version", version_},
              {"seq", next_seq_ - 1},
              {"now_ms", vboard::to_ms(board.now())},
              {"events", std::move(events)},
              {"events_lost", lost},
              {"leds", std::move(leds)},
              {"beeping", beep_.id >= 0},
              {"frame",
               {{"generation", frame_generation_}, {"wall_ms", frame_wall_ms_}, {"showing", frame_showing_}}},
              {"sample",
               {{"label", sample_.label},
                {"counts", counts_json(sample_.counts)},
                {"swatch", swatch(sample_.counts)}}},
              {"sensor_plugged", !board.sensor.faults.absent},
              {"eeprom_plugged", !board.eeprom.faults.absent},
              {"eeprom_cycles", eeprom_cycles_},
              {"problems", board.problems.list()},
              {"records", std::move(table)}}
      .dump();
}

void PanelServer::routes() {
  auto& http = *http_;
  http.set_payload_max_length(kMaxBody);
  // The library's default, SO_REUSEPORT, would let a second simulator share the port and take
  // half of the page's requests; SO_REUSEADDR alone allows a quick restart but not that.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // Only this server's own names: a page elsewhere whose name is made to point here is refused,
  // and so is a write that another site's page sends.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (is_loopback(options_.bind)) {
      const std::string p = ":" + std::to_string(port_);
      if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p) {
        reply_error(res, 403, "this panel answers only to 127.0.0.1, localhost and [::1]");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const std::string origin = req.get_header_value("Origin");
    if (req.method != "GET" && req.method != "HEAD" && !origin.empty() && origin != "http://" + host) {
      reply_error(res, 403, "writes are accepted only from the panel's own page");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      reply_error(res, 413, "the body is larger than " + std::to_string(kMaxBody) + " bytes");
    else if (res.status == 404)
      reply_error(res, 404, "no such page");
    else
      reply_error(res, res.status, "bad request");
  });

  for (const Asset& a : assets()) {
    const auto serve = [a](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(a.body), std::string(content_type(a.path)));
      res.set_header("Cache-Control", "no-cache");
    };
    http.Get(std::regex_replace(std::string(a.path), std::regex("\\."), "\\."), serve);
    if (a.path == "/index.html") http.Get("/", serve);
  }

  add_chart_routes(http, mutex_, machine_);

  http.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    const auto since = query_number(req, "since"), after = query_number(req, "after"),
               wait = query_number(req, "wait");
    if (!since || !after || !wait) return reply_error(res, 400, "since, after and wait are whole numbers");
    std::unique_lock lock(mutex_);
    changed_cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(*wait, kMaxWaitMs)),
                         [&] { return version_ > *after || stopping_; });
    res.set_content(state_json(*since), "application/json");
    res.set_header("Cache-Control", "no-store");
  });

  http.Get("/api/frame", [this](const httplib::Request&, httplib::Response& res) {
    constexpr unsigned kW = vboard::Panel::kWidth, kH = vboard::Panel::kHeight;
    std::string body(std::size_t{kW} * kH * 2, '\0');
    std::lock_guard lock(mutex_);
    const auto& panel = machine_.board().panel;
    if (panel.showing())
      for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) {
          const std::uint16_t p = panel.pixel(x, y);
          const std::size_t i = 2 * (std::size_t{y} * kW + x);
          body[i] = static_cast<char>(p & 0xFF);
          body[i + 1] = static_cast<char>(p >> 8);
        }
    res.set_content(body, "application/octet-stream");
    res.set_header("X-Frame-Generation", std::to_string(frame_generation_));
    res.set_header("X-Frame-Wall-Ms", std::to_string(frame_wall_ms_));
    res.set_header("Cache-Control", "no-store");
  });

  http.Get("/api/screen", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const Screen s(machine_.board().panel);
    json lines = json::array();
    for (int l = 0; l < Screen::kLines; ++l) lines.push_back(s.line(l));
    res.set_content(
        json{{"generation", frame_generation_}, {"showing", s.showing()}, {"lines", lines}}.dump(),
        "application/json");
  });

  http.Get("/api/screenshot.png", [this](const httplib::Request&, httplib::Response& res) {
    std::vector<std::uint8_t> png;
    {
      std::lock_guard lock(mutex_);
      png = encode_png(machine_.board().panel);
    }
    if (png.empty()) return reply_error(res, 500, "the picture could not be made");
    res.set_content(std::string(png.begin(), png.end()), "image/png");
    res.set_header("Content-Disposition", "attachment; filename=\"lcd.png\"");
  });

  http.Get("/api/catalogue", [](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const auto& e : catalogue()) {
      std::string why;
      const auto counts = counts_from_xyY(e.x, e.y, e.Y, why);
      list.push_back({{"name", e.name},
                      {"x", e.x},
                      {"y", e.y},
                      {"Y", e.Y},
                      {"swatch", counts ? json(swatch(*counts)) : json(nullptr)}});
    }
    res.set_content(list.dump(), "application/json");
  });

  http.Post("/api/button", [this](const httplib::Request& req, httplib::Response& res) {
    const auto j = json_body(req, res);
    if (!j) return;
    const auto n = int_member(*j, "button", 0, 5);
    const auto pressed = bool_member(*j, "pressed");
    if (!n || !pressed || j->size() != 2)
      return reply_error(res, 400, "expected {\"button\": 0-5, \"pressed\": true|false}");
    std::lock_guard lock(mutex_);
    machine_.board().set_button(*n, *pressed);
    changed();
    res.set_content("{}", "application/json");
  });

  http.Post("/api/sample", [this](const httplib::Request& req, httplib::Response& res) {
    const auto j = json_body(req, res);
    if (!j) return;
    const char* usage =
        "expected one of {\"name\": NAME}, {\"srgb\": \"#RRGGBB\"}, {\"counts\": [G, R, B, C]}";
    if (j->size() != 1) return reply_error(res, 400, usage);
    std::string why;
    std::optional<Counts> counts;
    std::string label;
    if (const auto it = j->find("name"); it != j->end()) {
      if (!it->is_string()) return reply_error(res, 400, usage);
      const auto* e = find_sample(it->get_ref<const std::string&>());
      if (e == nullptr)
        return reply_error(res, 400, "no sample named '" + it->get<std::string>() + "' in the catalogue");
      counts = counts_from_xyY(e->x, e->y, e->Y, why);
      label = e->name;
    } else if (const auto it2 = j->find("srgb"); it2 != j->end()) {
      static const std::regex kHex("#[0-9A-Fa-f]{6}");
      if (!it2->is_string() || !std::regex_match(it2->get_ref<const std::string&>(), kHex))
        return reply_error(res, 400, "srgb must be \"#RRGGBB\"");
      const std::string& s = it2->get_ref<const std::string&>();
      counts = counts_from_srgb(static_cast<std::uint32_t>(std::stoul(s.substr(1), nullptr, 16)), why);
      label = "sRGB " + s;
    } else if (const auto it3 = j->find("counts"); it3 != j->end()) {
      if (!it3->is_array() || it3->size() != 4) return reply_error(res, 400, usage);
      std::array<std::uint16_t, 4> v{};
      for (std::size_t i = 0; i < 4; ++i) {
        const auto& e = (*it3)[i];
        if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 65535)
          return reply_error(res, 400, "each count is a whole number 0-65535");
        v[i] = static_cast<std::uint16_t>(e.get<std::int64_t>());
      }
      counts = Counts{v[0], v[1], v[2], v[3]};
      label = "counts";
    } else {
      return reply_error(res, 400, usage);
    }
    if (!counts) return reply_error(res, 400, "the sensor cannot show this colour: " + why);
    std::lock_guard lock(mutex_);
    sample_ = {label, *counts};
    machine_.board().sensor.set_sample(*counts);
    changed();
    res.set_content(
        json{{"label", label}, {"counts", counts_json(*counts)}, {"swatch", swatch(*counts)}}.dump(),
        "application/json");
  });

  http.Post("/api/device", [this](const httplib::Request& req, httplib::Response& res) {
    const auto j = json_body(req, res);
    if (!j) return;
    const auto plugged = bool_member(*j, "plugged");
    const auto dev = j->find("device");
    if (!plugged || dev == j->end() || !dev->is_string() || (*dev != "sensor" && *dev != "eeprom") ||
        j->size() != 2)
      return reply_error(res, 400, "expected {\"device\": \"sensor\"|\"eeprom\", \"plugged\": true|false}");
    std::lock_guard lock(mutex_);
    auto& board = machine_.board();
    vboard::I2cTarget* const t =
        *dev == "sensor" ? static_cast<vboard::I2cTarget*>(&board.sensor) : &board.eeprom;
    t->faults.absent = !*plugged;
    changed();
    res.set_content("{}", "application/json");
  });

  http.Post("/api/power-cycle", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    machine_.power_cycle();
    slice_done();
    changed();
    res.set_content("{}", "application/json");
  });

  http.Get("/api/eeprom", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto& mem = machine_.board().eeprom.contents();
    res.set_content(std::string(mem.begin(), mem.end()), "application/octet-stream");
    res.set_header("Content-Disposition", "attachment; filename=\"eeprom.bin\"");
  });

  // A new image replaces the old one only whole: of the device's exact size, and not while the
  // device is in a write cycle (whose page would land on the new contents).
  http.Put("/api/eeprom", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") != "application/octet-stream")
      return reply_error(res, 415, "the image must be sent as application/octet-stream");
    std::lock_guard lock(mutex_);
    auto& eeprom = machine_.board().eeprom;
    const std::size_t size = eeprom.contents().size();
    if (req.body.size() != size)
      return reply_error(res, 400,
                         "refused: an EEPROM image is exactly " + std::to_string(size) +
                             " bytes, this one has " + std::to_string(req.body.size()) +
                             "; the records are unchanged");
    const auto replaced = eeprom.replace(std::vector<std::uint8_t>(req.body.begin(), req.body.end()));
    if (replaced == vboard::Eeprom::Replaced::Refused)
      return reply_error(res, 409, "the EEPROM is in a write cycle; try again");
    changed();
    if (replaced == vboard::Eeprom::Replaced::NotSaved)
      return reply_error(res, 500, "the records were replaced, but the image file could not be written");
    res.set_content("{}", "application/json");
  });
}

}  // namespace sim::web
