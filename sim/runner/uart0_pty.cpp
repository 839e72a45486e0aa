/*
 * Opens a pseudo-terminal pair, sets it raw and carries UART0's bytes over its master side. The
 * constructor makes the master non-blocking, and receive and send rely on that by polling it
 * before they wait. The slave descriptor stays open here, and baud reads the line's settings
 * through it.
 */
#include "uart0_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sim {

namespace {

// Reads errno, so it must be called before another library call can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Uart0Pty::Uart0Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (master_ < 0) fail("posix_openpt");
  // The slave side cannot be opened until both calls have succeeded.
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("unlockpt");
  std::array<char, 128> name{};  // ptsname_r: ptsname's static buffer is shared between threads
  if (::ptsname_r(master_, name.data(), name.size()) != 0) fail("ptsname_r");
  path_ = name.data();
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail(path_.c_str());
  // Raw: no echo, no line editing, no translation of CR or LF, on either side.
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    (void)::tcsetattr(slave_, TCSANOW, &t);
  }
  (void)::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Uart0Pty::~Uart0Pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// Returns at most 4096 bytes; what is left waits for the next call. A timeout and a failed poll or
// read both give "".
std::string Uart0Pty::receive(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || (p.revents & POLLIN) == 0) return {};
  std::array<char, 4096> buf{};
  const ssize_t n = ::read(master_, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// A short write drops what was taken from the front of `bytes` and goes round again.
void Uart0Pty::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;  // nobody reads: the rest is lost, as on a wire
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A speed without a case of its own is reported as 115200.
unsigned Uart0Pty::baud() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) return 115200;
  switch (::cfgetospeed(&t)) {
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B230400:
      return 230400;
    default:
      return 115200;
  }
}

}  // namespace sim
