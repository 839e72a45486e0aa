// The panel's chart route and measurement log, in-process over a loopback connection, with
// virtual time moved by the test.
#include <httplib.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "instrument.hpp"
#include "sim/frontends/web/server.hpp"

namespace test {
namespace {

using nlohmann::json;

// Drives one identification from start to log through the HTTP routes alone, apart from the
// records poked into the EEPROM. Virtual time moves only in server.advance, so each request that
// changes an input needs an advance after it before the firmware can react.
TEST(ChartRoute, ShowsTheIdentifiedMeasurementAndLogsIt) {
  sim::Machine m;
  auto& board = m.board();
  // Port 0 lets the system pick a free port, which server.port() then reports to the client.
  sim::web::PanelServer server{m, {"127.0.0.1", 0, false}};
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  httplib::Client http("127.0.0.1", server.port());
  // A failed ASSERT in this lambda leaves the lambda, not the test, so the checks after a timeout
  // still run.
  const auto until = [&](const std::string& text) {
    for (Time t = 0; t < ms(15'000) && !sim::Screen(board.panel).contains(text); t += ms(20))
      server.advance(ms(20));
    ASSERT_TRUE(sim::Screen(board.panel).contains(text)) << sim::Screen(board.panel).dump();
  };
  const auto chart = [&](const std::string& query) {
    const auto r = http.Get(("/api/chart" + query).c_str());
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
  };
  until("REG_CTL= 000019");
  EXPECT_EQ(chart("")["latest"], nullptr);

  // The white in record 0 and the colour of the counts below in record 3.
  constexpr std::array<std::uint8_t, 16> kRecords{0x41, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0C, 0x4E,
                                                  0x41, 0x30, 0x00, 0x36, 0x00, 0x2D, 0x00, 0x30};
  // A record takes 8 bytes, so record 3 starts at address 24. Its last byte, 0x30, is c 0.48:
  // against the white's 3150 it expects a clear count of 1512, close to the 1500 posted below.
  for (std::size_t i = 0; i < 8; ++i) {
    board.eeprom.poke(i, kRecords[i]);
    board.eeprom.poke(24 + i, kRecords[8 + i]);
  }
  ASSERT_EQ(http.Post("/api/sample", R"({"counts": [900, 1400, 500, 1500]})", "application/json")->status,
            200);
  ASSERT_EQ(http.Post("/api/button", R"({"button": 1, "pressed": true})", "application/json")->status, 200);
  // The press must outlast the debounce: 52 scans of 2.1 ms, about 109 ms.
  server.advance(ms(150));
  ASSERT_EQ(http.Post("/api/button", R"({"button": 1, "pressed": false})", "application/json")->status, 200);
  until("y_e=0.45");
  server.advance(ms(20));

  const json c = chart("");
  EXPECT_EQ(c["rows"], 1);
  EXPECT_EQ(c["latest"]["action"], "identify");
  EXPECT_EQ(c["latest"]["found"], 3);
  EXPECT_EQ(c["latest"]["x"], 0.54);
  EXPECT_EQ(c["latest"]["text"], "identify x 0.54 y 0.45 C 1500: found record 3");
  // One window for each of the two records poked above.
  EXPECT_EQ(c["check"]["windows"].size(), 2u);
  const std::string svg = c["svg"];
  EXPECT_NE(svg.find("class=\"latest\" data-found=\"3\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"window\" data-record=\"3\""), std::string::npos);
  // The whole diagram differs from the zoomed one; a zoom other than 0 or 1 is refused.
  EXPECT_NE(chart("?zoom=0")["svg"], svg);
  EXPECT_EQ(http.Get("/api/chart?zoom=2")->status, 400);

  const auto log = http.Get("/api/measurements.csv");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(log->body.starts_with("time_s,G,R,B,C,x,y,action,record,verdict\n")) << log->body;
  // The match starts at the comma after time_s, so the row's time stays unchecked.
  EXPECT_TRUE(log->body.ends_with(",900,1400,500,1500,0.54,0.45,identify,3,Find OK\n")) << log->body;
  server.stop();
}

}  // namespace
}  // namespace test
