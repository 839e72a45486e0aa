// The browser panel's server, in-process: its API over a real loopback connection, with virtual
// time moved by the test (no real-time pacing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "instrument.hpp"
#include "sim/catalogue.hpp"
#include "sim/frontends/web/client.hpp"
#include "sim/frontends/web/server.hpp"

namespace test {
namespace {

using nlohmann::json;

// Every reply forbids framing and sniffing.
void expect_frame_headers(const sim::web::Reply& r, const std::string& what) {
  EXPECT_EQ(r.get_header_value("X-Frame-Options"), "DENY") << what;
  EXPECT_NE(r.get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
      << what;
  EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff") << what;
}

class WebPanel : public Instrument {
 protected:
  sim::web::PanelServer server{m, {"127.0.0.1", 0, false}};
  std::unique_ptr<sim::web::Client> http;

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    http = std::make_unique<sim::web::Client>("127.0.0.1", server.port());
    http->set_default_headers({{"X-Panel-Token", server.token()}});
  }

  json get_json(const std::string& path) {
    const auto r = http->Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return json::parse(r->body);
  }
  sim::web::Result post(const std::string& path, const json& body) {
    return http->Post(path.c_str(), body.dump(), "application/json");
  }
  json state() { return get_json("/api/state?wait=0"); }
  std::vector<std::string> lines() {
    return get_json("/api/screen")["lines"].get<std::vector<std::string>>();
  }

  // The waits run the machine; the server then takes in what ran (pin changes, beeps, the new
  // picture) as its loop does after each slice.
  bool run_until_screen(const std::function<bool(const sim::Screen&)>& done, Time limit) override {
    const bool ok = Instrument::run_until_screen(done, limit);
    server.advance(1);
    return ok;
  }
  // A press through the API: held for `hold`, then let go.
  void press_api(int button, Time hold = ms(150)) {
    ASSERT_EQ(post("/api/button", {{"button", button}, {"pressed", true}})->status, 200);
    server.advance(hold);
    ASSERT_EQ(post("/api/button", {{"button", button}, {"pressed", false}})->status, 200);
    server.advance(ms(20));
  }
  // Button 5, then the finished measurement screen (the press has cleared the old one).
  void measure() {
    press_api(5);
    until([](const sim::Screen& s) { return s.line(6).empty(); }, "the screen cleared");
    until([](const sim::Screen& s) { return s.line(6).starts_with("y ="); }, "a measurement");
  }
};

// The frame is the panel's memory pixel for pixel, and names the picture it shows.
TEST_F(WebPanel, FrameIsThePanelsPixels) {
  boot();
  const auto r = http->Get("/api/frame");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), 320u * 240u * 2u);
  EXPECT_EQ(r->get_header_value("X-Frame-Generation"), std::to_string(board.panel.generation()));
  int differing = 0;
  for (unsigned y = 0; y < 240; ++y)
    for (unsigned x = 0; x < 320; ++x) {
      const auto i = 2 * (y * 320 + x);
      const auto p = static_cast<std::uint16_t>(static_cast<std::uint8_t>(r->body[i]) |
                                                static_cast<std::uint8_t>(r->body[i + 1]) << 8);
      differing += p != board.panel.pixel(x, y);
    }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(lines()[6], "REG_CTL= 000019");

  const auto png = http->Get("/api/screenshot.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

// A button held through the API is a real hold; the served press beeps 30 ms at the buzzer's
// 833 Hz, and the events say so with their virtual times.
TEST_F(WebPanel, ButtonsHoldAndBeepsAreReported) {
  boot();
  const auto seq = state()["seq"].get<std::uint64_t>();
  measure();
  const json s = get_json("/api/state?wait=0&since=" + std::to_string(seq));
  double start = -1, end = -1, hz = 0;
  for (const auto& e : s["events"]) {
    if (e["kind"] == "beep") start = e["t_ms"], hz = e["hz"];
    if (e["kind"] == "beep_end") end = e["t_ms"];
  }
  ASSERT_GE(start, 0) << s["events"].dump();
  ASSERT_GE(end, start);
  EXPECT_NEAR(end - start, 30.0, 0.7);
  EXPECT_NEAR(hz, 833.3, 0.5);
  EXPECT_FALSE(s["beeping"]);

  // Button 4 held 2.3 s erases; a 150 ms press of it does not.
  press_api(4);
  server.advance(ms(500));
  EXPECT_FALSE(screen().contains("Clear I2C Memory"));
  press_api(4, ms(2300));
  until("Clear OK");
}

// A click of any length is held until the firmware has seen it, and a button is down while any
// client holds it: one client's release does not cancel another's hold.
TEST_F(WebPanel, EveryPressIsServedAndHoldsAreCountedPerClient) {
  boot();
  // A holds button 4 to erase; B taps it meanwhile.
  measure();
  press_api(0);
  until("Num Color = 0000");
  ASSERT_EQ(post("/api/button", {{"button", 4}, {"pressed", true}, {"client", "a"}})->status, 200);
  server.advance(ms(300));
  ASSERT_EQ(post("/api/button", {{"button", 4}, {"pressed", true}, {"client", "b"}})->status, 200);
  EXPECT_EQ(state()["buttons"][4]["holders"], 2);
  server.advance(ms(100));
  ASSERT_EQ(post("/api/button", {{"button", 4}, {"pressed", false}, {"client", "b"}})->status, 200);
  EXPECT_EQ(state()["buttons"][4]["down"], true);
  until("Clear I2C Memory");
  ASSERT_EQ(post("/api/button", {{"button", 4}, {"pressed", false}, {"client", "a"}})->status, 200);
  until("Clear OK");
  const vboard::PinRef pin2 = vboard::kButtonPins[2];
  for (const Time click : {ms(0), ms(30), ms(90)}) {
    const int beeps = state()["beeps"];
    ASSERT_EQ(post("/api/button", {{"button", 2}, {"pressed", true}, {"client", "a"}})->status, 200);
    server.advance(click);
    const auto r = post("/api/button", {{"button", 2}, {"pressed", false}, {"client", "a"}});
    EXPECT_EQ(json::parse(r->body)["down"], true)
        << "still held after a " << vboard::to_ms(click) << " ms click";
    EXPECT_FALSE(board.gpio.level(pin2.port, pin2.bit));
    server.advance(ms(600));
    EXPECT_TRUE(board.gpio.level(pin2.port, pin2.bit)) << "let go";
    EXPECT_EQ(state()["beeps"], beeps + 1) << "a " << vboard::to_ms(click) << " ms click served once";
  }
}

// Each kind of sample takes effect at the next reading; a catalogue colour measures back as
// its x, y.
TEST_F(WebPanel, SamplesReachTheSensor) {
  boot();
  const auto* orange = sim::find_sample("orange");
  ASSERT_NE(orange, nullptr);
  auto r = post("/api/sample", {{"name", "orange"}});
  ASSERT_EQ(r->status, 200) << r->body;
  const json reply = json::parse(r->body);
  EXPECT_EQ(reply["label"], "orange");
  EXPECT_EQ(reply["swatch"].get<std::string>().size(), 7u);
  measure();
  const auto shown = lines();
  EXPECT_NEAR(std::stod(shown[5].substr(9)), orange->x, 0.01) << screen().dump();
  EXPECT_NEAR(std::stod(shown[6].substr(9)), orange->y, 0.01) << screen().dump();
  EXPECT_EQ(state()["sample"]["label"], "orange");

  r = post("/api/sample", {{"counts", {900, 1400, 500, 1500}}});
  ASSERT_EQ(r->status, 200) << r->body;
  measure();
  EXPECT_EQ(lines()[5], "x =      0.54");

  r = post("/api/sample", {{"srgb", "#808080"}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(state()["sample"]["label"], "sRGB #808080");

  // Refusals leave the sample as it was.
  for (const json& bad :
       {json{{"name", "green"}}, json{{"name", "plaid"}}, json{{"srgb", "#12345"}}, json{{"srgb", 808080}},
        json{{"counts", {1, 2, 3}}}, json{{"counts", {1, 2, 3, 65536}}}, json{{"counts", {1, 2, 3, -1}}},
        json{{"name", "white"}, {"srgb", "#ffffff"}}, json::object()}) {
    r = post("/api/sample", bad);
    EXPECT_EQ(r->status, 400) << bad.dump();
    EXPECT_TRUE(json::parse(r->body).contains("error")) << r->body;
  }
  EXPECT_NE(
      json::parse(post("/api/sample", {{"name", "green"}})->body)["error"].get<std::string>().find("cannot"),
      std::string::npos);
  EXPECT_EQ(state()["sample"]["label"], "sRGB #808080");
}

// The chart route shows the identified measurement with the windows of the stored records, and
// the measurement log holds its row.
TEST_F(WebPanel, ChartShowsTheIdentifiedMeasurementAndLogsIt) {
  const auto chart = [&](const std::string& query) {
    const auto r = http->Get(("/api/chart" + query).c_str());
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
  };
  boot();
  EXPECT_EQ(chart("")["latest"], nullptr);

  // The white in record 0 and the colour of the counts below in record 3.
  put(0, {0x41, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0C, 0x4E});
  put(3, {0x41, 0x30, 0x00, 0x36, 0x00, 0x2D, 0x00, 0x30});
  ASSERT_EQ(post("/api/sample", {{"counts", {900, 1400, 500, 1500}}})->status, 200);
  press_api(1);
  until("y_e=0.45");
  server.advance(ms(20));

  const json c = chart("");
  EXPECT_EQ(c["rows"], 1);
  EXPECT_EQ(c["latest"]["action"], "identify");
  EXPECT_EQ(c["latest"]["found"], 3);
  EXPECT_EQ(c["latest"]["x"], 0.54);
  // The first match, the nearest record in CIEDE2000 beside it, CIELAB and the colour temperature.
  EXPECT_EQ(
      c["latest"]["text"],
      "identify x 0.54 y 0.45 C 1500: found record 3 (first match); nearest record 3, dE00 1.5; L*a*b* 74.6, "
      "31.5, 100.6; CCT 2141 K, Duv +0.0104");
  EXPECT_EQ(c["latest"]["nearest_dE00"], 3);
  EXPECT_EQ(c["check"]["windows"].size(), 2u);
  const std::string svg = c["svg"];
  EXPECT_NE(svg.find("class=\"latest\" data-found=\"3\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"window\" data-record=\"3\""), std::string::npos);
  // The whole diagram differs from the zoomed one; a zoom other than 0 or 1 is refused.
  EXPECT_NE(chart("?zoom=0")["svg"], svg);
  EXPECT_EQ(http->Get("/api/chart?zoom=2")->status, 400);

  const auto log = http->Get("/api/measurements.csv");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(log->body.starts_with(std::string(records::kLogHeader) + "\n")) << log->body;
  EXPECT_NE(log->body.find(",900,1400,500,1500,716.163,600.054,20.489,0.535767,0.448905,0.54,0.45,"),
            std::string::npos)
      << log->body;
  EXPECT_NE(log->body.find(",identify,3,Find OK,"), std::string::npos) << log->body;
}

// The table decodes each record: signed hundredths for x and y, record 0's clear count, and
// kinds as colorimeter-records gives them.
TEST_F(WebPanel, RecordsTableDecodesTheEeprom) {
  const std::vector<std::pair<std::size_t, Record>> records = {
      {0, {0x41, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0C, 0x4E}},   // white 0.35 0.37 C 3150
      {1, {0x41, 0x30, 0xFF, 0x0B, 0x00, 0x2D, 0x00, 0x6E}},   // colour -2.45 0.45 c 1.10
      {2, kErasedRecord},                                      // cleared
      {3, {0x41, 0x45, 0x00, 0x10, 0x00, 0x20, 0x00, 0x30}},   // a white's kind outside record 0
      {49, {0x41, 0x30, 0x00, 0x36, 0x00, 0x2A, 0xFF, 0xFF}},  // c 655.35, unsigned
  };
  for (const auto& [n, bytes] : records) put(n, bytes);
  const json t = state()["records"];
  ASSERT_EQ(t.size(), 50u);
  struct Row {
    int n;
    const char* kind;
    double x, y, c;
  };
  for (const Row& row : {Row{0, "white", 0.35, 0.37, 3150}, Row{1, "colour", -2.45, 0.45, 1.10},
                         Row{49, "colour", 0.54, 0.42, 655.35}}) {
    const json& r = t[static_cast<std::size_t>(row.n)];
    EXPECT_EQ(r["record"], row.n);
    EXPECT_EQ(r["kind"], row.kind) << row.n;
    EXPECT_NEAR(r["x"].get<double>(), row.x, 1e-9) << row.n;
    EXPECT_NEAR(r["y"].get<double>(), row.y, 1e-9) << row.n;
    EXPECT_NEAR(r["c"].get<double>(), row.c, 1e-9) << row.n;
  }
  // 4 and 48 hold a new part's 0xFF.
  for (const auto& [n, kind] :
       std::vector<std::pair<int, const char*>>{{2, "empty"}, {3, "foreign"}, {4, "empty"}, {48, "empty"}}) {
    EXPECT_EQ(t[static_cast<std::size_t>(n)]["kind"], kind) << n;
    EXPECT_TRUE(t[static_cast<std::size_t>(n)]["x"].is_null()) << n;
  }
}

// The workflow through the API: white, a colour, identification with its LED, as the table
// and the LED events show it.
TEST_F(WebPanel, StoreAndIdentifyShowInTableAndLeds) {
  boot();
  measure();
  press_api(0);
  until("Num Color = 0000");
  press_api(2);
  until("Num Color = 0001");
  ASSERT_EQ(post("/api/sample", {{"name", "red"}})->status, 200);
  measure();
  press_api(0);
  until("c =");
  json t = state()["records"];
  EXPECT_EQ(t[0]["kind"], "white");
  EXPECT_EQ(t[1]["kind"], "colour");
  EXPECT_NEAR(t[1]["x"].get<double>(), sim::find_sample("red")->x, 0.01);
  EXPECT_NEAR(t[1]["y"].get<double>(), sim::find_sample("red")->y, 0.01);

  const auto seq = state()["seq"].get<std::uint64_t>();
  press_api(1);
  until("Find OK");
  server.advance(ms(1500));
  std::vector<std::pair<bool, double>> led1;
  const json events = get_json("/api/state?wait=0&since=" + std::to_string(seq))["events"];
  for (const auto& e : events)
    if (e["kind"] == "led" && e["led"] == 1) led1.emplace_back(e["on"], e["t_ms"]);
  ASSERT_EQ(led1.size(), 2u) << events.dump();
  EXPECT_TRUE(led1[0].first);
  EXPECT_FALSE(led1[1].first);
  EXPECT_NEAR(led1[1].second - led1[0].second, 1000, 100);  // delay(20000000), about a second
}

// An upload replaces the image only when it is whole; a refusal says why and changes nothing.
TEST_F(WebPanel, EepromUploadIsChecked) {
  board.eeprom.poke(0, 0x41);
  board.eeprom.poke(1, 0x45);
  const auto before = board.eeprom.contents();
  auto download = http->Get("/api/eeprom");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, std::string(before.begin(), before.end()));

  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{8191}, std::size_t{8193}}) {
    const auto r = http->Put("/api/eeprom", std::string(size, '\x30'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, size > 8192 ? 413 : 400) << size;
    EXPECT_NE(r->body.find("exactly 8192 bytes"), std::string::npos) << r->body;
  }
  auto r = http->Put("/api/eeprom", std::string(8192, '\x30'), "text/plain");
  EXPECT_EQ(r->status, 415);
  r = http->Put("/api/eeprom", std::string(20000, '\x30'), "application/octet-stream");
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(board.eeprom.contents(), before);

  // Not in the middle of a write cycle, whose page would land on the new image.
  boot();
  measure();
  ASSERT_EQ(post("/api/button", {{"button", 0}, {"pressed", true}})->status, 200);
  ASSERT_TRUE(m.run_until([&] { return board.eeprom.busy(); }, ms(1000), us(100)));
  r = http->Put("/api/eeprom", std::string(8192, '\x30'), "application/octet-stream");
  EXPECT_EQ(r->status, 409);
  ASSERT_EQ(post("/api/button", {{"button", 0}, {"pressed", false}})->status, 200);
  server.advance(ms(60));  // the store's last write cycle is over

  std::string image(8192, '\xFF');
  image[8] = 0x41;
  image[9] = 0x30;
  image[16] = 0x12;  // record 2 foreign
  // The preview names what the upload would change and changes nothing.
  const auto kept = board.eeprom.contents();
  r = http->Post("/api/eeprom-preview", image, "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  const json preview = json::parse(r->body);
  EXPECT_EQ(preview["added"], json::array({1, 2})) << preview.dump();
  EXPECT_EQ(preview["foreign"], json::array({2})) << preview.dump();
  EXPECT_EQ(board.eeprom.contents(), kept);

  // Confirmed on a preview of records that have changed since: refused, with the new preview.
  const std::string basis = preview["basis"];
  board.eeprom.poke(16, 0x41);
  board.eeprom.poke(17, 0x30);  // record 2 stored meanwhile
  const auto changed = board.eeprom.contents();
  r = http->send("PUT", "/api/eeprom", image, "application/octet-stream", {{"X-Preview-Basis", basis}});
  ASSERT_EQ(r->status, 409) << r->body;
  const json again = json::parse(r->body);
  EXPECT_EQ(again["preview"]["added"], json::array({1})) << again.dump();
  EXPECT_EQ(again["preview"]["replaced"], json::array({2})) << again.dump();
  EXPECT_NE(again["basis"], basis);
  EXPECT_EQ(board.eeprom.contents(), changed);

  r = http->send("PUT", "/api/eeprom", image, "application/octet-stream",
                 {{"X-Preview-Basis", again["basis"]}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(std::string(board.eeprom.contents().begin(), board.eeprom.contents().end()), image);
  EXPECT_EQ(state()["records"][1]["kind"], "colour");
  EXPECT_EQ(state()["undo"], "upload");

  // One undo puts the replaced image back; a second has nothing to undo.
  ASSERT_EQ(post("/api/eeprom-undo", json::object())->status, 200);
  EXPECT_EQ(board.eeprom.contents(), changed);
  EXPECT_EQ(post("/api/eeprom-undo", json::object())->status, 409);
  EXPECT_TRUE(state()["undo"].is_null());
  const auto name = http->Get("/api/eeprom")->get_header_value("Content-Disposition");
  EXPECT_TRUE(std::regex_search(name, std::regex(R"(eeprom-\d{4}-\d\d-\d\d-\d{6}\.bin)"))) << name;
}

// The erase by button 4 can be undone once.
TEST_F(WebPanel, EraseCanBeUndone) {
  boot();
  measure();
  press_api(0);
  until("Num Color = 0000");
  const auto stored = board.eeprom.contents();
  ASSERT_EQ(state()["records"][0]["kind"], "white");
  press_api(4, ms(2400));
  until("Clear OK");
  server.advance(ms(500));
  ASSERT_EQ(state()["records"][0]["kind"], "empty");
  ASSERT_EQ(state()["undo"], "erase");
  ASSERT_EQ(post("/api/eeprom-undo", json::object())->status, 200);
  EXPECT_EQ(board.eeprom.contents(), stored);
}

// Unplugging a device and power-cycling act on the board.
TEST_F(WebPanel, PlugsAndPowerCycle) {
  boot();
  ASSERT_EQ(post("/api/device", {{"device", "sensor"}, {"plugged", false}})->status, 200);
  EXPECT_TRUE(board.sensor.faults.absent);
  EXPECT_FALSE(state()["sensor_plugged"]);
  ASSERT_EQ(post("/api/device", {{"device", "eeprom"}, {"plugged", false}})->status, 200);
  EXPECT_FALSE(state()["eeprom_plugged"]);
  ASSERT_EQ(post("/api/device", {{"device", "sensor"}, {"plugged", true}})->status, 200);
  ASSERT_EQ(post("/api/device", {{"device", "eeprom"}, {"plugged", true}})->status, 200);
  EXPECT_FALSE(board.sensor.faults.absent);

  const auto r = http->Post("/api/power-cycle", "{}", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  until("Quorvanel  VER 3.0");
  boot();
}

// A second panel on a port in use fails to start rather than sharing the port's requests.
TEST_F(WebPanel, PortInUseIsRefused) {
  sim::web::PanelServer second{m, {"127.0.0.1", server.port(), false}};
  std::string why;
  EXPECT_FALSE(second.start(why));
  EXPECT_NE(why.find(std::to_string(server.port())), std::string::npos) << why;
}

// Requests that are not the panel's own are refused with a reason.
TEST_F(WebPanel, BadRequestsAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* type;
    sim::web::Headers headers;
    int status;
  };
  const std::string big(20000, ' ');
  const std::vector<Case> cases = {
      {"POST", "/api/button", R"({"button":6,"pressed":true})", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":"1","pressed":true})", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":1})", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":1,"pressed":1})", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":1,"pressed":true,"x":0})", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":1,)", "application/json", {}, 400},
      {"POST", "/api/button", R"([1,true])", "application/json", {}, 400},
      {"POST", "/api/button", R"({"button":1,"pressed":true})", "text/plain", {}, 415},
      {"POST",
       "/api/button",
       "{\"button\":1,\"pressed\":true," + std::string(2000, ' ') + "}",
       "application/json",
       {},
       413},
      {"POST", "/api/button", big, "application/json", {}, 413},
      {"POST", "/api/device", R"({"device":"printer","plugged":true})", "application/json", {}, 400},
      {"POST",
       "/api/button",
       R"({"button":1,"pressed":true})",
       "application/json",
       {{"Origin", "http://elsewhere.example"}},
       403},
      {"POST", "/api/button", R"({"button":1,"pressed":true})", "application/jsonXYZ", {}, 415},
      {"POST", "/api/button", R"({"button":1,"pressed":true,"client":"a b"})", "application/json", {}, 400},
      {"POST", "/api/power-cycle", "", "text/plain", {}, 415},
      {"POST", "/api/power-cycle", "{}", "application/json", {{"Origin", "http://elsewhere.example"}}, 403},
      {"POST", "/api/power-cycle", "{}", "application/json", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/eeprom-undo", "{}", "text/plain", {}, 415},
      {"PUT", "/api/eeprom", std::string(8192, '0'), "application/octet-streamX", {}, 415},
      {"GET", "/api/state?since=x", "", "", {}, 400},
      {"GET", "/api/state?wait=-1", "", "", {}, 400},
      {"GET", "/api/screen", "", "", {{"Host", "elsewhere.example"}}, 403},
      {"GET", "/api/screen", "", "", {{"Host", "127.0.0.2:" + std::to_string(server.port())}}, 403},
      {"GET", "/etc/passwd", "", "", {}, 404},
      {"GET", "/../CMakeLists.txt", "", "", {}, 404},
      {"GET", "/api/nothing", "", "", {}, 404},
      {"DELETE", "/api/eeprom", "", "", {}, 404},
  };
  for (const auto& c : cases) {
    const auto r = http->send(c.method, c.path, c.body, c.type, c.headers);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60) << ": "
                                   << r->body;
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << r->body;
    expect_frame_headers(*r, c.path);
  }
  EXPECT_EQ(board.sensor.faults.absent, false);
  EXPECT_EQ(state()["sensor_plugged"], true);

  // The page and its own files are served; the state waits for a change only as long as asked.
  for (const char* path : {"/", "/index.html", "/panel.js", "/panel.css", "/favicon.ico", "/api/state"}) {
    const auto r = http->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    expect_frame_headers(*r, path);
  }
  const auto v = state()["version"].get<std::uint64_t>();
  EXPECT_EQ(get_json("/api/state?wait=10&after=" + std::to_string(v))["version"], v);
  EXPECT_GT(get_json("/api/state?wait=0&after=0")["version"], 0u);
}

// The holds' rules on their own, with the wall clock given: a client that stops being heard of
// lets go after kClientGone, and even then a button stays down for its least hold.
TEST(ButtonHolds, ClientsThatGoAwayLetGo) {
  using sim::web::ButtonHolds;
  std::vector<std::pair<int, bool>> line;  // the board's button line, as moved
  ButtonHolds holds([&](int n, bool pressed) { line.emplace_back(n, pressed); });
  const auto t0 = ButtonHolds::Clock::now();
  EXPECT_EQ(holds.seen("a", t0), ButtonHolds::Seen::Known);
  EXPECT_EQ(holds.seen("b", t0), ButtonHolds::Seen::Known);
  EXPECT_TRUE(holds.hold(4, "a", true, ms(0)));
  EXPECT_TRUE(holds.hold(4, "b", true, ms(10)));
  EXPECT_TRUE(holds.hold(4, "b", false, ms(20)));
  EXPECT_TRUE(holds.button(4).down) << "a still holds it";
  EXPECT_EQ(holds.seen("b", t0 + std::chrono::seconds(2)), ButtonHolds::Seen::Known);
  EXPECT_FALSE(holds.settle(ms(300), t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(holds.button(4).down) << "a was heard of 2 s ago";
  EXPECT_TRUE(holds.settle(ms(400), t0 + ButtonHolds::kClientGone));
  EXPECT_FALSE(holds.button(4).down) << "a is gone";
  EXPECT_EQ(line, (std::vector<std::pair<int, bool>>{{4, true}, {4, false}}));

  // Gone before its least hold: the button goes up only when that has passed.
  line.clear();
  EXPECT_EQ(holds.seen("c", t0), ButtonHolds::Seen::Known);
  holds.hold(1, "c", true, ms(1000));
  holds.settle(ms(1010), t0 + 2 * ButtonHolds::kClientGone);
  EXPECT_TRUE(holds.button(1).down);
  holds.settle(ms(1000) + ButtonHolds::kMinHold, t0 + 2 * ButtonHolds::kClientGone);
  EXPECT_FALSE(holds.button(1).down);
  EXPECT_EQ(line, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}}));
}

// Every click of one client is a press of its own, in order: each down at least kMinHold and up
// at least kMinRelease before the next, however quickly the clicks came.
TEST(ButtonHolds, QuickClicksQueueAsPressesOfTheirOwn) {
  using sim::web::ButtonHolds;
  struct Case {
    const char* what;
    std::vector<Time> clicks;  // each a 30 ms click, at these instrument times
  };
  for (const Case& c : {Case{"a double click", {ms(0), ms(80)}},
                        Case{"five clicks in 500 ms", {ms(0), ms(100), ms(200), ms(300), ms(400)}},
                        Case{"a click just after the last went up", {ms(0), ms(160)}}}) {
    std::vector<std::pair<bool, Time>> line;
    Time now = 0;
    ButtonHolds holds([&](int, bool pressed) { line.emplace_back(pressed, now); });
    std::size_t next = 0;
    std::optional<Time> release;
    for (now = 0; now < ms(3000); now += ms(5)) {
      if (next < c.clicks.size() && now >= c.clicks[next]) {
        holds.hold(2, "a", true, now);
        release = now + ms(30);
        ++next;
      }
      if (release && now >= *release) {
        holds.hold(2, "a", false, now);
        release.reset();
      }
      holds.settle(now, ButtonHolds::Clock::now());
    }
    ASSERT_EQ(line.size(), 2 * c.clicks.size()) << c.what;
    for (std::size_t i = 0; i < line.size(); ++i) {
      EXPECT_EQ(line[i].first, i % 2 == 0) << c.what << " #" << i;
      if (i == 0) continue;
      EXPECT_GE(line[i].second - line[i - 1].second, i % 2 ? ButtonHolds::kMinHold : ButtonHolds::kMinRelease)
          << c.what << " #" << i;
    }
  }
}

// Another page's press while one holds the button joins that hold; a flood of new ids makes
// room only from pages that hold nothing, and is refused once every known page holds something.
TEST(ButtonHolds, OthersJoinAHoldAndAFloodOfIdsLetsNoneGo) {
  using sim::web::ButtonHolds;
  int presses = 0;
  ButtonHolds holds([&](int, bool pressed) { presses += pressed ? 1 : 0; });
  const auto t0 = ButtonHolds::Clock::now();
  ASSERT_EQ(holds.seen("a", t0), ButtonHolds::Seen::Known);
  holds.hold(4, "a", true, ms(0));
  ASSERT_EQ(holds.seen("b", t0), ButtonHolds::Seen::Known);
  holds.hold(4, "b", true, ms(100));
  holds.hold(4, "b", false, ms(130));
  EXPECT_TRUE(holds.button(4).waiting.empty());
  EXPECT_EQ(holds.button(4).holders, (std::set<std::string>{"a"}));

  for (int i = 0; i < 200; ++i)
    EXPECT_NE(holds.seen("flood" + std::to_string(i), t0 + std::chrono::milliseconds(i)),
              ButtonHolds::Seen::Refused);
  holds.settle(ms(2500), t0 + std::chrono::milliseconds(500));
  EXPECT_TRUE(holds.button(4).down) << "a's hold survived the flood";
  EXPECT_EQ(presses, 1);

  // Every place held: a new page is refused.
  for (int i = 0; i < static_cast<int>(ButtonHolds::kMaxClients); ++i) {
    const std::string id = "holder" + std::to_string(i);
    if (holds.seen(id, t0 + std::chrono::milliseconds(600)) == ButtonHolds::Seen::Refused) break;
    holds.hold(i % 4, id, true, ms(2500));
  }
  EXPECT_EQ(holds.seen("late", t0 + std::chrono::milliseconds(700)), ButtonHolds::Seen::Refused);
  EXPECT_TRUE(holds.button(4).holders.contains("a"));
}

// A raw connection to the panel, for what a well-behaved client never sends.
class Raw {
 public:
  explicit Raw(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  void send_text(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // The start of the server's answer, within 3 s.
  std::string reply() {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Idle and slow connections do not keep other clients waiting; a body larger than its route
// takes, chunked or not, is refused before it is read.
TEST_F(WebPanel, SlowClientsAndLargeBodiesAreShrugged) {
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Raw>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half send nothing, half the start of a request that never ends.
    if (i % 2 == 1) idle.back()->send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  sim::web::Client live("127.0.0.1", server.port());
  live.set_default_headers({{"X-Panel-Token", server.token()}});
  live.set_timeout(std::chrono::seconds(1));
  const auto r = live.Get("/api/screen");
  ASSERT_TRUE(r) << "a live request waits behind 50 idle connections";
  EXPECT_EQ(r->status, 200);
  idle.clear();

  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\nX-Panel-Token: " + server.token() + "\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"PUT /api/eeprom HTTP/1.1\r\n" + host +
           "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
      {"POST /api/button HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
      {"PUT /api/eeprom HTTP/1.1\r\n" + host +
           "Content-Type: application/octet-stream\r\nContent-Length: 67108864\r\n\r\n",
       413},
      {"POST /api/sample HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 536870912\r\n\r\n",
       413},
      {"GET /api/state HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n", 413},
      // Large headers within the cap are read; past it, refused before they end.
      {"GET /api/screen HTTP/1.1\r\n" + host + "X-Filler: " + std::string(12000, 'a') + "\r\n\r\n", 200},
      {"GET /api/screen HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20000, 'a'), 431},
      {"GET /api/screen HTTP/1.1\r\n" + host +
           [] {
             std::string many;
             for (int i = 0; i < 20000; ++i) many += "a: b\r\n";
             return many;
           }(),
       431},
  };
  for (const auto& c : cases) {
    Raw raw(server.port());
    raw.send_text(c.head);  // and no body: the answer comes without it
    const std::string reply = raw.reply();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.head << reply;
    if (c.status != 200) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(state()["records"][0]["kind"], "empty");
}

// A connection's request must arrive whole within the deadline, however it trickles in; past the
// connection limit, the one that has waited longest for its request makes room; stopping answers
// the state requests that wait at once.
TEST_F(WebPanel, ConnectionsAreBoundedInTimeAndNumber) {
  sim::web::Options options{"127.0.0.1", 0, false};
  options.request_deadline = std::chrono::milliseconds(300);
  options.max_connections = 8;
  sim::web::PanelServer small{m, options};
  std::string why;
  ASSERT_TRUE(small.start(why)) << why;
  {
    Raw slow(small.port());
    const std::string head =
        "GET /api/screen HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
    std::size_t sent = 0;
    for (; sent < head.size(); ++sent) {
      if (::send(slow.fd(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(sent, head.size()) << "a request trickling in for 4 s was not cut off";
  }

  std::vector<std::unique_ptr<Raw>> idle;
  idle.reserve(12);
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<Raw>(small.port()));
  sim::web::Client live("127.0.0.1", small.port());
  live.set_default_headers({{"X-Panel-Token", small.token()}});
  const auto r = live.Get("/api/state?wait=0");
  ASSERT_TRUE(r) << "no room made for a new client";
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(small.connections(), 9);
  idle.clear();

  const std::uint64_t v = json::parse(r->body)["version"];
  sim::web::Result waited;
  std::thread poll([&] {
    sim::web::Client c("127.0.0.1", small.port());
    c.set_default_headers({{"X-Panel-Token", small.token()}});
    waited = c.Get("/api/state?wait=2000&after=" + std::to_string(v));
  });
  while (small.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  small.stop();
  poll.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000))
      << "stopping waited for the state request's 2 s";
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
}

// Bound beyond the loopback address, the panel needs its token: from the printed address on the
// page's entry only, then in the cookie named by its port or a header. Reads are not held to the
// writes' origin rules.
TEST_F(WebPanel, ExposedPanelNeedsItsToken) {
  sim::web::PanelServer exposed{m, {"0.0.0.0", 0, false, false}};
  std::string why;
  ASSERT_TRUE(exposed.start(why)) << why;
  const std::string token = exposed.token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(exposed.url().find("?token=" + token), std::string::npos) << exposed.url();
  const std::string cookie = exposed.cookie_name();
  EXPECT_EQ(cookie, "panel-token-" + std::to_string(exposed.port()));
  const std::string set_cookie = cookie + "=" + token;
  sim::web::Client c("127.0.0.1", exposed.port());
  struct Case {
    std::string path;
    sim::web::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/", {}, 403},
      {"/api/eeprom", {}, 403},
      {"/?token=" + std::string(32, '0'), {}, 403},
      {"/?token=", {}, 403},
      {"/api/state?token=" + token, {}, 403},
      {"/panel.js?token=" + token, {}, 403},
      {"/api/state", {{"X-Panel-Token", std::string(32, '0')}}, 403},
      {"/api/state", {{"Cookie", cookie + "=" + token.substr(1) + "x"}}, 403},
      {"/api/state", {{"Cookie", "panel-token-1=" + token}}, 403},
      {"/api/state", {{"X-Panel-Token", token}}, 200},
      {"/api/state", {{"Cookie", "theme=dark; " + cookie + "=" + token}}, 200},
      {"/api/screen", {{"X-Panel-Token", token}, {"Origin", "http://elsewhere.example"}}, 200},
      {"/api/screen", {{"X-Panel-Token", token}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"/?token=" + token, {}, 303},
  };
  for (const auto& k : cases) {
    const auto r = c.Get(k.path, k.headers);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    expect_frame_headers(*r, k.path);
    EXPECT_EQ(r->get_header_value("Set-Cookie").empty(), k.status != 303) << k.path;
    if (k.status == 303) {
      EXPECT_EQ(r->get_header_value("Location"), "/");
      EXPECT_NE(r->get_header_value("Set-Cookie").find(set_cookie), std::string::npos);
      EXPECT_NE(r->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
  }
  // A write with the token but from another site's page.
  const auto w =
      c.Post("/api/power-cycle", {{"X-Panel-Token", token}, {"Origin", "http://elsewhere.example"}}, "{}",
             "application/json");
  EXPECT_EQ(w->status, 403);

  sim::web::PanelServer second_loopback{m, {"127.0.0.2", 0, false, false}};
  ASSERT_TRUE(second_loopback.start(why)) << why;
  EXPECT_TRUE(second_loopback.token().empty());
  EXPECT_EQ(second_loopback.url(), "http://127.0.0.2:" + std::to_string(second_loopback.port()) + "/");
  sim::web::Client l("127.0.0.2", second_loopback.port());
  const auto page = l.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
}  // namespace test
