#include "web.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "sim/machine.hpp"

namespace sim {

using web::is_loopback;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void stop_on_signal(int) {
  g_stop = 1;
}
// The token for scripts, in a file that only this user may read: in the user's runtime folder
// (or ~/.local/state), named by the port. Kept when the simulator stops, so that a restart on
// the same port takes the same token and open pages carry on. Empty when there is no folder.
std::filesystem::path token_file(int port) {
  // NOLINTBEGIN(concurrency-mt-unsafe): read before the server starts its threads
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* home = std::getenv("HOME");
  // NOLINTEND(concurrency-mt-unsafe)
  std::filesystem::path dir;
  if (runtime != nullptr && *runtime != '\0')
    dir = std::filesystem::path(runtime) / "colorimeter-sim";
  else if (home != nullptr && *home != '\0')
    dir = std::filesystem::path(home) / ".local/state/colorimeter-sim";
  else
    return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), S_IRWXU) != 0) return {};
  return dir / ("panel-" + std::to_string(port) + ".token");
}

// A previous run's token: only from a regular file of this user's that nobody else may read.
std::string read_token(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  char text[33] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                  (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && ::read(fd, text, 32) == 32;
  ::close(fd);
  std::string token(text);  // not const: returned by moving
  if (!ok || token.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return token;
}

bool write_token(const std::filesystem::path& file, const std::string& token) {
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                  ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace

int run_web(Machine& machine, const web::Options& given) {
  web::Options options = given;
  if (options.port != 0 && (options.token || !is_loopback(options.bind)))
    if (const auto file = token_file(options.port); !file.empty()) options.token_value = read_token(file);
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
  if (!server.token().empty()) {
    std::filesystem::path file = token_file(server.port());
    if (!file.empty() && !write_token(file, server.token())) file.clear();
    std::cout
        << "colorimeter-sim: the token in the address above is needed to use the panel, so that other users\n"
           "  and programs cannot read or replace the reference memory or power-cycle the instrument\n";
    if (!file.empty())
      std::cout << "colorimeter-sim: for scripts, the token is in " << file.string()
                << " (readable by you alone),\n  sent as the X-Panel-Token header\n";
    if (!is_loopback(options.bind))
      std::cout << "colorimeter-sim: listening on " << options.bind
                << ": the connection is not encrypted (no TLS): anyone who can watch the network can\n"
                   "  read the token and everything the panel shows\n";
  }
  std::cout << "colorimeter-sim: Ctrl-C stops it" << std::endl;
  while (g_stop == 0 && !server.fault()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  if (const auto fault = server.fault()) throw ImageFault(*fault);  // main reports it
  return 0;
}

}  // namespace sim
