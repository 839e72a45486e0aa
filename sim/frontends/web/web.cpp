#include "web.hpp"

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "sim/emulator/cortex_m3.hpp"

namespace sim {

namespace {
volatile std::sig_atomic_t g_stop = 0;
void stop_on_signal(int) {
  g_stop = 1;
}
}  // namespace

int run_web(Machine& machine, const web::Options& options) {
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
  if (options.bind != "127.0.0.1" && options.bind != "localhost" && options.bind != "::1")
    std::cout << "colorimeter-sim: listening on " << options.bind
              << ": anyone who can reach this address can use the panel\n";
  std::cout << "colorimeter-sim: Ctrl-C stops it" << std::endl;
  while (g_stop == 0 && !server.fault()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  if (const auto fault = server.fault()) throw emulator::Fault(*fault);  // main reports it
  return 0;
}

}  // namespace sim
