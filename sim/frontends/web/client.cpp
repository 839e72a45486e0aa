/*
 * A blocking HTTP client: the verb methods all go through send(), which builds the request,
 * connects if no connection is kept, and returns the parsed reply or nullopt on failure. The
 * connection stays in conn_ for the next call until an error or a reply that ends keep-alive drops
 * it. Nothing here locks conn_, so calls on one Client must not overlap.
 */
#include "client.hpp"

#include <utility>  // before Asio, whose headers use std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sim::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Reply::get_header_value(std::string_view name) const {
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// The stream is built on ioc, so ioc must come first. The buffer can hold bytes read past one
// reply and therefore lives as long as the connection.
struct Client::Connection {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
};

Client::Client(std::string host, int port) : host_(std::move(host)), port_(port) {}
// Defined here because destroying conn_ needs the complete Connection type.
Client::~Client() = default;

Result Client::Get(const std::string& path, const Headers& headers) {
  return send("GET", path, "", "", headers);
}
Result Client::Post(const std::string& path, const std::string& body, const std::string& type) {
  return send("POST", path, body, type, {});
}
Result Client::Post(const std::string& path, const Headers& headers, const std::string& body,
                    const std::string& type) {
  return send("POST", path, body, type, headers);
}
Result Client::Put(const std::string& path, const std::string& body, const std::string& type) {
  return send("PUT", path, body, type, {});
}

Result Client::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& type, const Headers& headers) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), path, 11};
  // A method the library has no verb for is sent as its text.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
  for (const auto& [name, value] : defaults_)
    if (!headers.contains(name)) req.set(name, value);
  // set() replaces a field of the same name, so these win over the host set above, and a non-empty
  // type wins over a content type given here.
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!type.empty()) req.set(bhttp::field::content_type, type);
  req.body() = body;
  // Gives an empty POST or PUT a Content-Length of 0.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  // A kept connection may have been closed by the server meanwhile: then once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = conn_ == nullptr;
    if (fresh) {
      conn_ = std::make_unique<Connection>();
      beast::error_code ec;
      // Only numeric addresses are parsed; no name is looked up.
      const auto address = asio::ip::make_address(host_, ec);
      if (ec) return std::nullopt;
      conn_->stream.expires_after(timeout_);
      conn_->stream.connect(tcp::endpoint(address, static_cast<std::uint16_t>(port_)), ec);
      if (ec) {
        conn_.reset();
        return std::nullopt;
      }
      conn_->stream.socket().set_option(tcp::no_delay(true), ec);
    }
    beast::error_code ec;
    conn_->stream.expires_after(timeout_);
    bhttp::write(conn_->stream, req, ec);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    // A reply to HEAD may announce a length but has no body to wait for.
    parser.skip(method == "HEAD");
    if (!ec) bhttp::read(conn_->stream, conn_->buffer, parser, ec);
    if (ec) {
      conn_.reset();
      // Only a failure on a kept connection is tried again; the second attempt finds conn_ empty
      // and is therefore fresh.
      if (fresh || ec == beast::error::timeout) return std::nullopt;
      continue;
    }
    auto res = parser.release();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    if (!res.keep_alive()) conn_.reset();
    return reply;
  }
  return std::nullopt;
}

}  // namespace sim::web
