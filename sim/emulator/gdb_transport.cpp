#include "gdb_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace sim::emulator {

GdbTransport::GdbTransport(std::uint16_t port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "gdb server: socket");
  const int yes = 1;
  (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 2) != 0) {
    const int e = errno;
    ::close(listener_);
    throw std::system_error(e, std::generic_category(), "gdb server: 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof a;
  (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

GdbTransport::~GdbTransport() {
  close_client();
  if (listener_ >= 0) ::close(listener_);
}

bool GdbTransport::accept(bool wait) {
  if (!wait) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
  }
  const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    if (wait) throw std::system_error(errno, std::generic_category(), "gdb server: accept");
    return false;
  }
  const int yes = 1;
  (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  close_client();
  client_ = c;
  return true;
}

void GdbTransport::close_client() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
}

void GdbTransport::send(std::string_view bytes) {
  while (!bytes.empty() && client_ >= 0) {
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return close_client();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void GdbTransport::refuse(std::string_view refusal) {
  const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  (void)::send(c, refusal.data(), refusal.size(), MSG_NOSIGNAL);
  ::close(c);
}

bool GdbTransport::receive(std::string& in, int timeout_ms, std::string_view refusal) {
  if (client_ < 0) return false;
  for (;;) {
    std::array<pollfd, 2> p = {{{client_, POLLIN, 0}, {listener_, POLLIN, 0}}};
    const int n = ::poll(p.data(), p.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // nothing yet
    if ((p[1].revents & POLLIN) != 0) refuse(refusal);
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (timeout_ms >= 0) return true;
      continue;
    }
    char buf[65536];
    const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_client();
      return false;
    }
    in.append(buf, static_cast<std::size_t>(got));
    return true;
  }
}

}  // namespace sim::emulator
