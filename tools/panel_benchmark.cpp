// Figures of the browser panel's server, printed, never judged. Traffic goes to 127.0.0.1 only,
// every loop is bounded, and the program ends by itself.
//
// 1. Resident memory over MINUTES virtual minutes of busy use through its API: a record select
//    every 1.5 s of instrument time, a measurement every minute, and the state asked for every
//    100 ms as a page asks for it, with the instrument run by the server as fast as the host can.
// 2. Hostile clients, with the instrument at real-time pace: 1,000 slowloris connections (a
//    header byte each every 0.5 s, reconnecting when cut off) and 1,000 idle ones open for
//    kHostileSeconds, while a new client asks for /api/state and a fresh tab loads the page up to
//    its first picture; then a 256 MB header line. Peak memory through all of it.
//
//   panel-benchmark [MINUTES]   (default 60; 0 for the hostile figures alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/frontends/web/client.hpp"
#include "sim/frontends/web/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlowloris = 1000, kIdle = 1000;
constexpr int kHostileSeconds = 25;  // past two of the server's request deadlines

double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0)
      return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024;
  return 0;
}
double resident_mb() {
  return status_mb("VmRSS:");
}
double peak_mb() {
  return status_mb("VmHWM:");
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int memory_run(int minutes) {
  sim::Machine machine;
  sim::web::PanelServer server(machine, {"127.0.0.1", 0, false});
  std::string why;
  if (!server.start(why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  sim::web::Client http("127.0.0.1", server.port());
  http.set_default_headers({{"X-Panel-Token", server.token()}});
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

// A non-blocking connection to the panel; -1 when refused.
int open_connection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

// True while the server has not closed the connection.
bool still_open(int fd) {
  char c = 0;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS);
}

struct Figures {
  std::vector<double> state_ms, tab_ms;
  int cut_off = 0;  // hostile connections the server closed
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

int hostile_run() {
  sim::Machine machine;
  sim::web::PanelServer server(machine, {"127.0.0.1", 0, true});
  std::string why;
  if (!server.start(why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  const int port = server.port();
  const sim::web::Headers token{{"X-Panel-Token", server.token()}};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the instrument's start-up
  const double before = resident_mb();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak counted from here

  std::vector<int> slow(kSlowloris), idle(kIdle);
  for (int& fd : slow) fd = open_connection(port);
  for (int& fd : idle) fd = open_connection(port);
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::size_t> sent(kSlowloris, 0);

  Figures f;
  const auto t0 = Clock::now();
  auto next_trickle = t0, next_probe = t0, next_tab = t0 + std::chrono::milliseconds(100);
  while (Clock::now() - t0 < std::chrono::seconds(kHostileSeconds)) {
    const auto now = Clock::now();
    if (now >= next_trickle) {
      next_trickle += std::chrono::milliseconds(500);
      for (int i = 0; i < kSlowloris; ++i) {
        // The request line first, then a header that never ends, a byte at a time.
        const char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (send(slow[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++sent[i];
        } else if (errno != EAGAIN && errno != EINPROGRESS) {
          close(slow[i]);
          slow[i] = open_connection(port);
          sent[i] = 0;
          ++f.cut_off;
        }
      }
      for (int& fd : idle)
        if (!still_open(fd)) {
          close(fd);
          fd = open_connection(port);
          ++f.cut_off;
        }
    }
    if (now >= next_probe) {
      next_probe += std::chrono::milliseconds(250);
      sim::web::Client fresh("127.0.0.1", port);
      fresh.set_default_headers(token);
      fresh.set_timeout(std::chrono::seconds(5));
      const auto start = Clock::now();
      const auto r = fresh.Get("/api/state?wait=0");
      f.state_ms.push_back(r && r->status == 200 ? ms_since(start) : 5000);
    }
    if (now >= next_tab) {
      next_tab += std::chrono::seconds(1);
      // A fresh tab: its page, the page's files, the catalogue and the state, then the picture.
      sim::web::Client tab("127.0.0.1", port);
      tab.set_default_headers(token);
      tab.set_timeout(std::chrono::seconds(5));
      const auto start = Clock::now();
      bool ok = true;
      for (const char* path : {"/", "/panel.css", "/chart.css", "/panel.js", "/chart.js", "/api/catalogue",
                               "/api/state?wait=0", "/api/frame"}) {
        const auto r = tab.Get(path);
        ok = ok && r && r->status == 200;
      }
      f.tab_ms.push_back(ok ? ms_since(start) : 5000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int open_then = server.connections();
  for (const int fd : slow) close(fd);
  for (const int fd : idle) close(fd);

  // One header line of 256 MB, sent as fast as the server takes it.
  const int big = open_connection(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string start_line = "GET /api/state HTTP/1.1\r\nX-Big: ";
  (void)send(big, start_line.data(), start_line.size(), MSG_NOSIGNAL);
  const std::string chunk(std::size_t{64} * 1024, 'a');
  std::size_t pushed = 0;
  std::string reply;
  const auto big_start = Clock::now();
  while (pushed < (std::size_t{256} << 20) && Clock::now() - big_start < std::chrono::seconds(10)) {
    const ssize_t n = send(big, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) pushed += static_cast<std::size_t>(n);
    char buf[512];
    const ssize_t got = recv(big, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      reply.assign(buf, static_cast<std::size_t>(got));
      break;
    }
    if (got == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(big);

  std::printf(
      "hostile clients: %d slowloris + %d idle connections for %d s (%d cut off by the deadline and made "
      "again, "
      "%d open at the end)\n",
      kSlowloris, kIdle, kHostileSeconds, f.cut_off, open_then);
  std::printf("  new client's /api/state: median %.1f ms, worst %.1f ms over %zu requests\n",
              median(f.state_ms), worst(f.state_ms), f.state_ms.size());
  std::printf("  fresh tab to its first picture: median %.1f ms, worst %.1f ms over %zu tabs\n",
              median(f.tab_ms), worst(f.tab_ms), f.tab_ms.size());
  std::printf("  a 256 MB header line: answered \"%s\" after %.0f KiB sent\n",
              reply.substr(0, reply.find('\r')).c_str(), static_cast<double>(pushed) / 1024);
  std::printf("  memory: %.1f MB before, peak %.1f MB, %.1f MB after\n", before, peak_mb(), resident_mb());
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 60;
  if (minutes > 0 && memory_run(minutes) != 0) return 1;
  return hostile_run();
}
