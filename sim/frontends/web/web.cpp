#include "web.hpp"

#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "sim/emulator/fault.hpp"

namespace sim {

namespace {
volatile std::sig_atomic_t g_stop = 0;
void stop_on_signal(int) {
  g_stop = 1;
}
}  // namespace

int run_web(Machine& machine, const web::Options& options) {
  // The server's many threads share two allocation arenas instead of one each, each of which
  // would keep the memory its thread freed.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before the server starts its threads
  mallopt(M_ARENA_MAX, 2);
  web::PanelServer server(machine, options);
  std::string why;
  if (!server.start(why)) {
    std::cerr << "colorimeter-sim: " << why << "\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = stop_on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::cout << "colorimeter-sim: the instrument's panel is at " << server.url() << "\n";
  if (!server.token().empty())
    std::cout << "colorimeter-sim: listening on " << options.bind
              << ": the token in the address above is needed to use the panel, so that others who reach\n"
                 "  this address cannot read or replace the reference memory or power-cycle the instrument;\n"
                 "  the connection is not encrypted (no TLS): anyone who can watch the network can read the\n"
                 "  token and everything the panel shows\n";
  std::cout << "colorimeter-sim: Ctrl-C stops it" << std::endl;
  while (g_stop == 0 && !server.fault()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  if (const auto fault = server.fault()) throw emulator::Fault(*fault);  // main reports it
  return 0;
}

}  // namespace sim
