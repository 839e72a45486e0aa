// A small blocking HTTP/1.1 client of the panel, for its tests and its benchmark: one
// connection kept alive (made again when the server has closed it), every request bounded by a
// time-out, and headers sent with every request (the access token, say).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http.hpp"

namespace sim::web {

struct Reply {
  int status = 0;
  std::string body;
  Headers headers;
  [[nodiscard]] std::string get_header_value(std::string_view name) const;
};
// nullopt when no reply came (refused connection, time-out, closed without an answer).
using Result = std::optional<Reply>;

class Client {
 public:
  Client(std::string host, int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_default_headers(Headers headers) { defaults_ = std::move(headers); }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  Result Get(const std::string& path, const Headers& headers = {});
  Result Post(const std::string& path, const std::string& body, const std::string& type);
  Result Post(const std::string& path, const Headers& headers, const std::string& body,
              const std::string& type);
  Result Put(const std::string& path, const std::string& body, const std::string& type);
  // Any method; an empty `type` sends no Content-Type.
  Result send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& type, const Headers& headers);

 private:
  struct Connection;
  std::string host_;
  int port_;
  Headers defaults_;
  std::chrono::milliseconds timeout_{10000};
  std::unique_ptr<Connection> conn_;
};

}  // namespace sim::web
