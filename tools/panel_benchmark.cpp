// Prints the browser panel's resident memory over a virtual hour of busy use through its API: a
// record select every 1.5 s of instrument time, a measurement every minute, and the state asked
// for every 100 ms as a page asks for it, with the instrument run by the server as fast as the
// host can. Traffic goes to 127.0.0.1 only.
//   panel-benchmark [MINUTES]   (default 60)
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/frontends/web/server.hpp"

namespace {

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 60;
  sim::Machine machine;
  sim::web::PanelServer server(machine, {"127.0.0.1", 0, false});
  std::string why;
  if (!server.start(why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  httplib::Client http("127.0.0.1", server.port());
  const auto button = [&](int n, bool pressed) {
    const std::string body = std::string(R"({"button":)") + std::to_string(n) + R"(,"pressed":)" +
                             (pressed ? "true" : "false") + R"(,"client":"bench"})";
    return http.Post("/api/button", body, "application/json");
  };
  constexpr vboard::Time kPoll = 100 * vboard::kCyclesPerMs;
  std::uint64_t seq = 0;
  std::printf("panel over %d virtual minutes:", minutes);
  for (int tick = 0; tick < minutes * 600; ++tick) {  // 100 ms each
    if (tick % 15 == 5) button(tick % 600 == 5 ? 5 : 2, true);
    if (tick % 15 == 7) button(tick % 600 == 7 ? 5 : 2, false);
    server.advance(kPoll);
    const auto r = http.Get("/api/state?wait=0&client=bench&since=" + std::to_string(seq));
    if (!r || r->status != 200) return std::fprintf(stderr, "the state request failed\n"), 1;
    const auto at = r->body.find("\"seq\":");
    if (at != std::string::npos) seq = std::strtoull(r->body.c_str() + at + 6, nullptr, 10);
    if (tick % 6000 == 0) std::printf(" %d min %.1f MB,", tick / 600, resident_mb());
    std::fflush(stdout);
  }
  std::printf(" %d min %.1f MB\n", minutes, resident_mb());
  return 0;
}
