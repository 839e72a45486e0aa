/*
 * Answers the panel's requests: assets, the API's routes and the state document. respond finds the
 * handler in the router and turns API calls away while the debugger holds the core; the handlers
 * here then take mutex_ themselves around the machine and the panel's state. State requests go
 * another way: begin_state either answers or returns how long to wait, and finish_state answers
 * when the wait ends. A full state is also kept as picture_, under picture_mutex_, so that there
 * is something to show while mutex_ cannot be had.
 */
#include "server.hpp"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets.hpp"
#include "chart_route.hpp"
#include "reply.hpp"
#include "sim/catalogue.hpp"
#include "sim/png.hpp"
#include "sim/scenario.hpp"
#include "state.hpp"

namespace sim::web {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string_view content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The catalogue's first sample, the white tile, in front of the sensor at the start.
Sample white_tile() {
  // The catalogue must not be empty, as front() is taken unchecked. The fixed counts serve only if
  // the first name yields no sample; the reason in why is dropped.
  std::string why;
  return sample_named(catalogue().front().name, why).value_or(Sample{"white", Counts{1224, 1030, 870, 3150}});
}

}  // namespace

// ---- routes ---------------------------------------------------------------------------------

struct PanelServer::Route {
  const char* method;
  const char* path;
  // cppcheck-suppress unusedStructMember ; route_body reads it through the route table
  Body body;
  // A member pointer, so the table can be static and shared; routes() binds it to this server.
  void (PanelServer::*handle)(const Request&, Response&);
};

// Read twice: routes() registers the handlers from it, and route_body looks up the kind of body
// before one is read. A route added here gets both. /api/state is left out because it may wait,
// which a plain handler cannot do.
const std::vector<PanelServer::Route>& PanelServer::routes_table() {
  static const std::vector<Route> table = {
      {"GET", "/api/frame", Body::None, &PanelServer::get_frame},
      {"GET", "/api/screen", Body::None, &PanelServer::get_screen},
      {"GET", "/api/screenshot.png", Body::None, &PanelServer::get_screenshot},
      {"GET", "/api/catalogue", Body::None, &PanelServer::get_catalogue},
      {"POST", "/api/button", Body::Json, &PanelServer::post_button},
      {"POST", "/api/sample", Body::Json, &PanelServer::post_sample},
      {"POST", "/api/device", Body::Json, &PanelServer::post_device},
      {"POST", "/api/power-cycle", Body::Json, &PanelServer::post_power_cycle},
      {"GET", "/api/eeprom", Body::None, &PanelServer::get_eeprom},
      {"PUT", "/api/eeprom", Body::Image, &PanelServer::put_eeprom},
      {"POST", "/api/eeprom-preview", Body::Image, &PanelServer::post_eeprom_preview},
      {"POST", "/api/eeprom-undo", Body::Json, &PanelServer::post_eeprom_undo},
  };
  return table;
}

PanelServer::PanelServer(Machine& machine, Options options)
    : machine_(machine),
      options_(std::move(options)),
      guard_(options_.bind, options_.token, options_.token_value),
      run_(random_hex(2)),
      eeprom_cycles_(machine.board().eeprom.write_cycles()),
      pin_seq_(machine.board().pin_events().seq()),
      powered_at_(machine.now()),
      sample_(white_tile()),
      holds_([this](int n, bool pressed) {
        // An erase by button 4 keeps what it emptied for one undo.
        if (n == 4 && pressed) memory_.erase_may_start(machine_.board().eeprom);
        // The press reaches the board only after erase_may_start has seen the EEPROM as it was;
        // the other way round, the undo could miss what the erase took.
        machine_.board().set_button(n, pressed);
      }) {
  // The sensor must start with the same counts that sample_ reports to the pages.
  machine_.board().sensor.set_sample(sample_.counts);
  routes();
}

// stop() joins the network thread and the loop before the members they use are destroyed. A second
// call returns at once, so an earlier explicit stop does no harm.
PanelServer::~PanelServer() {
  stop();
}

std::string PanelServer::url() const {
  std::string host = options_.bind;
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_) + "/" +
         (guard_.token().empty() ? "" : "?token=" + guard_.token());
}

// The caller holds mutex_. Holds are timed by the machine's clock, while note_client times pages
// by the steady clock. The version moves only if holds_ reports a change.
void PanelServer::hold(int button, const std::string& client, bool on) {
  if (holds_.hold(button, client, on, machine_.now())) changed();
}

// Records that a page was heard from; the caller holds mutex_. On false the 503 is already in res
// and the caller must just return.
bool PanelServer::note_client(const std::string& client, Response& res) {
  switch (holds_.seen(client, Clock::now())) {
    case ButtonHolds::Seen::Known:
      return true;
    case ButtonHolds::Seen::Changed:
      changed();
      return true;
    case ButtonHolds::Seen::Refused:
      break;
  }
  reply_error(res, 503,
              "too many pages at once (" + std::to_string(ButtonHolds::kMaxClients) +
                  ", each holding a button); try again when one lets go");
  return false;
}

void PanelServer::routes() {
  for (const Asset& a : assets()) {
    const auto serve = [this, a](const Request& req, Response& res) {
      // Only an entry request that still carries the token in its address is redirected; other
      // requests, and servers without a token, go straight to the asset.
      if (!guard_.token().empty() && Guard::is_entry(req) && req.has_param("token")) {
        // The first visit: the token goes into the port's cookie, and the address loses it.
        res.set_header("Set-Cookie",
                       guard_.cookie_name() + "=" + guard_.token() + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        // 303 makes the browser fetch / with a GET, now without the query and with the cookie just
        // set.
        res.set_redirect("/", 303);
        return;
      }
      res.set_content(std::string(a.body), content_type(a.path));
      // A browser may keep the file but must ask again before using it, so a page from an earlier
      // run is not shown unchecked.
      res.set_header("Cache-Control", "no-cache");
    };
    router_.get(std::string(a.path), serve);
    if (a.path == "/index.html") router_.get("/", serve);
    if (a.path == "/favicon.svg") router_.get("/favicon.ico", serve);
  }
  for (const Route& r : routes_table()) {
    // cppcheck-suppress constParameter ; the route writes its reply into res
    const Handler handler = [this, h = r.handle](const Request& req, Response& res) { (this->*h)(req, res); };
    // Whatever is neither GET nor POST is registered as PUT, so a route with another method needs
    // a branch of its own here.
    if (std::string_view(r.method) == "GET")
      router_.get(r.path, handler);
    else if (std::string_view(r.method) == "POST")
      router_.post(r.path, handler);
    else
      router_.put(r.path, handler);
  }
  // The chromaticity chart and the measurement log (chart_route.hpp).
  add_chart_routes(router_, mutex_, machine_);
}

void PanelServer::respond(const Request& req, Response& res) {
  const Handler* h = router_.find(req.method, req.path);
  if (h == nullptr) return reply_error(res, 404, "no such page");
  if (req.path.starts_with("/api/")) {
    // While the debugger holds the core the machine cannot be touched: said, rather than waited for.
    std::unique_lock lock(mutex_, std::defer_lock);
    // Only a probe: the lock is released at the end of this block, because the handler locks
    // mutex_ itself and a std::mutex locked twice by one thread deadlocks.
    if (!lock_unless_debugger(lock)) return reply_error(res, 503, "the core is halted by the debugger");
  }
  (*h)(req, res);
  // Replies of the API carry the instrument's memory or its state: never kept.
  if (req.path.starts_with("/api/") && !res.headers.contains("Cache-Control"))
    res.set_header("Cache-Control", "no-store");
}

// Called once the headers are in, to judge the request and bound its body. HEAD counts as GET:
// HEAD /api/frame matches the GET row and gives Body::None. Paths outside the table, assets
// included, give nullopt, except /api/state.
std::optional<Body> PanelServer::route_body(const Request& req) {
  const auto& table = routes_table();
  const auto route = std::find_if(table.begin(), table.end(), [&](const Route& r) {
    return (req.method == r.method || (req.method == "HEAD" && std::string_view(r.method) == "GET")) &&
           req.path == r.path;
  });
  if (route != table.end()) return route->body;
  return req.path == "/api/state" && (req.method == "GET" || req.method == "HEAD") ? std::optional(Body::None)
                                                                                   : std::nullopt;
}

// ---- the routes ---------------------------------------------------------------------------------

std::optional<PanelServer::StateWait> PanelServer::begin_state(const Request& req, Response& res) {
  // An absent number reads as 0, so a request without wait is answered at once. nullopt from
  // query_number means malformed, not missing.
  const auto since = query_number(req, "since"), after = query_number(req, "after"),
             wait = query_number(req, "wait");
  if (!since || !after || !wait) {
    reply_error(res, 400, "since, after and wait are whole numbers");
    return std::nullopt;
  }
  const std::string client = req.get_param_value("client");
  if (!client.empty() && !valid_client(client)) {
    reply_error(res, 400, "a client id is 1-64 letters, digits, - or _");
    return std::nullopt;
  }
  {
    // The lock has its own scope because finish_state locks again below. If the debugger holds the
    // core, the page goes unrecorded but the request still gets its answer.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (lock_unless_debugger(lock) && !client.empty() && !note_client(client, res)) return std::nullopt;
  }
  // With after=7, version 8 is answered now, while version 7 with wait=500 is held until a change
  // or the time runs out. Once stopping_ is set nothing starts to wait.
  if (*wait == 0 || version_ > *after || stopping_) {
    finish_state(req, res);
    return std::nullopt;
  }
  // The client's wait is capped at kMaxWaitMs, so it cannot hold a connection here for as long as
  // it likes.
  return StateWait{*after, std::chrono::milliseconds(std::min<std::uint64_t>(*wait, kMaxWaitMs))};
}

// Answers at once, after a wait, or for start(), whose empty request reads as since=0 and after=0
// and so makes the first full picture.
void PanelServer::finish_state(const Request& req, Response& res) {
  const std::uint64_t since = query_number(req, "since").value_or(0),
                      after = query_number(req, "after").value_or(0);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock_unless_debugger(lock)) return reply_debugger_state(after, res);
  // The wait ended without a change: after=7 at version 7 gets this short reply. after=0 means the
  // page has no state yet and gets the full document.
  if (after != 0 && version_ <= after) {
    reply_json(res, {{"unchanged", true},
                     {"version", version_.load()},
                     {"run", run_},
                     {"now_ms", vboard::to_ms(machine_.now())}});
    return;
  }
  const PanelState panel{version_,
                         powered_at_,
                         fault_,
                         holds_,
                         frame_,
                         sample_,
                         eeprom_cycles_,
                         memory_.what(),
                         screen_.shown(machine_.board().panel),
                         run_};
  res.set_content(state_json(machine_, panel, since), "application/json");
  res.set_header("Cache-Control", "no-store");
  // Taken while mutex_ is held; keep that order wherever both are needed. reply_debugger_state
  // takes this one alone.
  std::lock_guard picture(picture_mutex_);
  // The picture must suit any page, so it is made with since=0. When the request itself asked for
  // that, its body is reused and the state is not built twice.
  picture_ = since == 0 ? res.body : state_json(machine_, panel, 0);
  picture_now_ms_ = static_cast<std::int64_t>(vboard::to_ms(machine_.now()));
}

// Expects an unlocked lock; on true it is held, on false it is not. A plain lock() would block the
// event loop, and with it every connection, for as long as the debugger holds the core. The
// debugger is asked only after try_lock fails, so a free mutex_ is taken whatever its state.
bool PanelServer::lock_unless_debugger(std::unique_lock<std::mutex>& lock) const {
  // The loop holds mutex_ for a slice at a time, or for as long as the debugger holds the core.
  while (!lock.try_lock()) {
    const DebuggerState d = machine_.debugger();
    if (d == DebuggerState::Halted || d == DebuggerState::Waiting) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs without mutex_, so it uses what can be read without it: the atomic version, run_, and the
// picture with its time under their own mutex.
void PanelServer::reply_debugger_state(std::uint64_t after, Response& res) {
  const char* debugger = machine_.debugger() == DebuggerState::Halted ? "halted" : "waiting";
  std::lock_guard picture(picture_mutex_);
  nlohmann::json doc;
  // The short form also serves when no full state has been made yet, since an empty picture_ would
  // not parse.
  if ((after != 0 && version_ <= after) || picture_.empty())
    doc = {{"unchanged", true}, {"version", version_.load()}, {"run", run_}, {"now_ms", picture_now_ms_}};
  else
    doc = nlohmann::json::parse(picture_);
  // Set on the parsed copy because the picture dates from before the halt and cannot tell of it.
  doc["debugger"] = debugger;
  reply_json(res, doc);
  res.set_header("Cache-Control", "no-store");
}

void PanelServer::get_frame(const Request&, Response& res) {
  std::string body;
  Frame frame;  // the pixels' own generation, taken with them
  {
    std::lock_guard lock(mutex_);
    // The pixels are copied under the lock; the reply is built after it, so the loop is held up no
    // longer than needed.
    body = frame_bytes(machine_.board().panel);
    frame = frame_;
  }
  res.set_content(body, "application/octet-stream");
  res.set_header("X-Frame-Generation", std::to_string(frame.generation));
  res.set_header("X-Frame-Wall-Ms", std::to_string(frame.wall_ms));
  res.set_header("Cache-Control", "no-store");
}

void PanelServer::get_screen(const Request&, Response& res) {
  std::lock_guard lock(mutex_);
  reply_json(res, {{"generation", frame_.generation},
                   {"showing", machine_.board().panel.showing()},
                   {"lines", screen_.lines(machine_.board().panel)}});
}

void PanelServer::get_screenshot(const Request&, Response& res) {
  std::vector<std::uint8_t> png;
  {
    std::lock_guard lock(mutex_);
    // The encoder reads the live panel, so the lock covers the whole encoding. An empty result
    // means it failed.
    png = encode_png(machine_.board().panel);
  }
  if (png.empty()) return reply_error(res, 500, "the picture could not be made");
  res.set_content(std::string(png.begin(), png.end()), "image/png");
  res.set_header("Content-Disposition", "attachment; filename=\"lcd.png\"");
}

void PanelServer::get_catalogue(const Request&, Response& res) {
  reply_json(res, catalogue_json());
}

void PanelServer::post_button(const Request& req, Response& res) {
  const auto j = json_body(req, res);
  if (!j) return;
  const auto n = int_member(*j, "button", 0, ButtonHolds::kButtons - 1);
  const auto pressed = bool_member(*j, "pressed");
  const auto id = j->find("client");
  const bool named = id != j->end() && id->is_string() && valid_client(id->get<std::string>());
  // The size check refuses unknown members: two are expected without a client, three with one.
  // {"button": 4, "pressed": true, "x": 1} has three but no client, so it gets 400.
  if (!n || !pressed || j->size() != (id == j->end() ? 2u : 3u) || (id != j->end() && !named))
    return reply_error(res, 400,
                       "expected {\"button\": 0-5, \"pressed\": true|false, \"client\": ID (optional)}");
  // Callers that give no client share the one holder "api", so their holds are not told apart.
  // They are not noted as pages either.
  const std::string client = named ? id->get<std::string>() : "api";
  std::lock_guard lock(mutex_);
  if (named && !note_client(client, res)) return;
  hold(*n, client, *pressed);
  // Read after the hold under the same lock, so the reply counts this client together with the
  // others on the button.
  const auto& b = holds_.button(*n);
  reply_json(res, {{"down", b.down}, {"holders", b.holders.size()}});
}

void PanelServer::post_sample(const Request& req, Response& res) {
  const auto j = json_body(req, res);
  if (!j) return;
  const char* usage = "expected one of {\"name\": NAME}, {\"srgb\": \"#RRGGBB\"}, {\"counts\": [G, R, B, C]}";
  // Exactly one member, so two forms in one body are refused rather than one silently winning.
  if (j->size() != 1) return reply_error(res, 400, usage);
  std::string why;
  std::optional<Sample> sample;
  if (const auto name = j->find("name"); name != j->end()) {
    if (!name->is_string()) return reply_error(res, 400, usage);
    sample = sample_named(name->get<std::string>(), why);
  } else if (const auto srgb = j->find("srgb"); srgb != j->end()) {
    const auto rgb = srgb->is_string() ? parse_srgb(srgb->get<std::string>()) : std::nullopt;
    if (!rgb) return reply_error(res, 400, "srgb must be \"#RRGGBB\"");
    sample = sample_from_srgb(*rgb, why);
  } else if (const auto counts = j->find("counts"); counts != j->end()) {
    if (!counts->is_array() || counts->size() != 4) return reply_error(res, 400, usage);
    std::array<std::uint16_t, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& e = (*counts)[i];
      // Checked before the narrowing below, where 65536 would turn into 0.
      if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 65535)
        return reply_error(res, 400, "each count is a whole number 0-65535");
      v[i] = static_cast<std::uint16_t>(e.get<std::int64_t>());
    }
    sample = sample_from_counts(Counts{v[0], v[1], v[2], v[3]});
  } else {
    return reply_error(res, 400, usage);
  }
  std::lock_guard lock(mutex_);
  // The name or colour gave no sample and why says so. This waits until the lock is held because
  // the reply reads sample_.
  if (!sample) {
    // The sample in front stays; the reply says which it is.
    res.status = 400;
    res.set_content(json{{"error", why}, {"sample", sample_json(sample_)}}.dump(), "application/json");
    return;
  }
  // sample_ and the sensor change under one lock, so a state reply cannot show one without the
  // other.
  sample_ = *sample;
  machine_.board().sensor.set_sample(sample_.counts);
  changed();
  reply_json(res, sample_json(sample_));
}

void PanelServer::post_device(const Request& req, Response& res) {
  const auto j = json_body(req, res);
  if (!j) return;
  const auto plugged = bool_member(*j, "plugged");
  const auto dev = j->find("device");
  if (!plugged || dev == j->end() || !dev->is_string() || (*dev != "sensor" && *dev != "eeprom") ||
      j->size() != 2)
    return reply_error(res, 400, "expected {\"device\": \"sensor\"|\"eeprom\", \"plugged\": true|false}");
  std::lock_guard lock(mutex_);
  auto& board = machine_.board();
  // The two devices are of different classes; the cast gives both branches the common base pointer
  // that the conditional needs.
  vboard::I2cTarget* const t =
      *dev == "sensor" ? static_cast<vboard::I2cTarget*>(&board.sensor) : &board.eeprom;
  // The fault is the reverse of the request: plugged=false makes the device absent from the bus.
  t->faults.absent = !*plugged;
  changed();
  reply_json(res, json::object());
}

void PanelServer::post_power_cycle(const Request& req, Response& res) {
  // The members are not looked at, but the body must still be a JSON object, such as {}.
  if (!json_body(req, res)) return;
  std::lock_guard lock(mutex_);
  machine_.power_cycle();
  // Read after the cycle, so it is the machine's time as the new power-up begins.
  powered_at_ = machine_.now();
  slice_done();
  changed();
  reply_json(res, json::object());
}

}  // namespace sim::web
