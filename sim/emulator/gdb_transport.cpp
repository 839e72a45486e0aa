#include "gdb_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace sim::emulator {

namespace {

// How long a second client has to send its first packet, and to close after the refusal.
constexpr std::chrono::milliseconds kRefusalTime{2000};

}  // namespace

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
  close_refused();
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

void GdbTransport::refuse() {
  const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  close_refused();  // one at a time: an earlier one still draining goes now
  refused_ = Refused{.fd = c, .in = {}, .answered = false, .until = Clock::now() + kRefusalTime};
  std::fprintf(stderr, "colorimeter-sim: GDB server: a second debugger turned away (one is attached)\n");
}

void GdbTransport::serve_refused(short revents, std::string_view refusal) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buf[4096];
    const ssize_t got = ::recv(refused_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return close_refused();  // it has gone
    if (got > 0 && !refused_.answered) refused_.in.append(buf, static_cast<std::size_t>(got));
  }
  // Its first packet whole ($...#XX): acknowledged, then the refusal as its reply.
  const std::size_t start = refused_.in.find('$');
  const std::size_t end = start == std::string::npos ? start : refused_.in.find('#', start);
  const bool whole = end != std::string::npos && refused_.in.size() >= end + 3;
  const bool late = Clock::now() >= refused_.until;
  if (!refused_.answered && (whole || late)) {
    const std::string reply = (whole ? "+" : "") + std::string(refusal);
    (void)::send(refused_.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(refused_.fd, SHUT_WR);
    refused_.answered = true;
    refused_.in.clear();
  }
  if (late) close_refused();
}

void GdbTransport::close_refused() {
  if (refused_.fd >= 0) ::close(refused_.fd);
  refused_ = Refused{};
}

bool GdbTransport::receive(std::string& in, int timeout_ms, std::string_view refusal) {
  if (client_ < 0) return false;
  for (;;) {
    std::array<pollfd, 3> p = {{{client_, POLLIN, 0}, {listener_, POLLIN, 0}, {refused_.fd, POLLIN, 0}}};
    int wait = timeout_ms;  // a client being turned away is looked at again by its time
    if (refused_.fd >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(refused_.until - Clock::now()).count();
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kRefusalTime.count()));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    const int n = ::poll(p.data(), p.size(), wait);  // a negative fd is not polled
    if (n < 0 && errno == EINTR) continue;
    if (refused_.fd >= 0) serve_refused(p[2].revents, refusal);
    if (n <= 0) return true;  // nothing yet
    const bool from_client = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // A newcomer is turned away only while the attached client is still there: when both show
    // in one poll (a gdb gone and the next one at once), the attached client's bytes or its end
    // are taken first, and the newcomer, still knocking, is looked at again after them.
    if ((p[1].revents & POLLIN) != 0 && !from_client) refuse();
    if (!from_client) {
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
