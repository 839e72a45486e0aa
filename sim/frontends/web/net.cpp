// The panel's connections, on Boost.Beast over Asio: one thread runs the event loop for every
// connection. A connection costs its socket and a buffer, never a thread, so a thousand slow or
// idle clients leave the others' requests unhurried. Each request is read in two steps: its line
// and headers (refused with 431 as soon as they pass kHeaderLimit), which the guard judges, then
// its body, bounded by its route; both within the request's deadline. A state request that waits
// for a change holds a timer, cut short when the version moves.
#include <sys/resource.h>

#include <utility>  // before Asio, whose headers use std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <limits>
#include <list>
#include <set>

#include "reply.hpp"
#include "server.hpp"

namespace sim::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a refused request's client may still send is read and dropped for this long, so that it
// sees the refusal rather than a reset connection.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::chrono::seconds kStopGrace{3};

bool is_parse_error(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

class Session;

class PanelServer::Net {
 public:
  explicit Net(PanelServer& server) : server_(server), limit_(server.options_.max_connections) {
    // Each connection is a file; ask for what the connection limit needs, where allowed.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      const auto most = static_cast<rlim_t>(server.options_.max_connections);
      const rlim_t want = std::min<rlim_t>(files.rlim_max, 2 * most + 256);
      if (files.rlim_cur < want) {
        files.rlim_cur = want;
        (void)setrlimit(RLIMIT_NOFILE, &files);
        (void)getrlimit(RLIMIT_NOFILE, &files);
      }
      limit_ = static_cast<int>(std::min<rlim_t>(most, files.rlim_cur > 128 ? files.rlim_cur - 64 : 64));
    }
  }

  bool listen(const std::string& bind, int port, std::string& why);
  void run() {
    accept();
    std::promise<void> done;
    ended_ = done.get_future();
    thread_ = std::thread([this, d = std::move(done)]() mutable {
      ioc_.run();
      d.set_value();
    });
  }
  void stop();
  // Any thread: the waiting state requests look at the version again.
  void wake() {
    if (!wake_posted_.exchange(true))
      asio::post(ioc_, [this] {
        wake_posted_ = false;
        wake_waiting();
      });
  }
  void wake_waiting();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int connections() const { return open_.load(); }

  PanelServer& server_;
  // Before the event loop, which may end sessions as it goes.
  std::list<Session*> sessions_;
  std::set<Session*> waiting_;
  std::atomic<int> open_{0};
  bool closing_ = false;  // the event loop's thread only

 private:
  void accept();
  // At the limit: the connection that has waited longest for its request goes.
  bool make_room();

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer retry_{ioc_};
  std::thread thread_;
  std::future<void> ended_;
  std::atomic<bool> wake_posted_{false};
  int limit_ = 64;
  int port_ = 0;
};

// One connection: requests read and answered one after the other.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Net = PanelServer::Net;
  Session(Net& net, tcp::socket socket)
      : net_(net), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    net_.sessions_.push_back(this);
    at_ = std::prev(net_.sessions_.end());
    ++net_.open_;
  }
  ~Session() {
    net_.waiting_.erase(this);
    net_.sessions_.erase(at_);
    --net_.open_;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { read_request(); }
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    timer_.cancel();
  }
  [[nodiscard]] bool reading() const { return state_ == State::Reading && !closed_; }
  [[nodiscard]] Clock::time_point since() const { return since_; }
  // A waiting state request: answered now when the version moved past its own, or when the
  // server stops.
  void wake(std::uint64_t version) {
    if (state_ == State::Waiting && (version > after_ || net_.closing_)) timer_.cancel();
  }
  // Stopping: what waits for a request goes now, the rest after its reply.
  void end() {
    if (state_ == State::Waiting)
      timer_.cancel();
    else if (state_ != State::Writing)
      close();
  }

 private:
  enum class State { Reading, Waiting, Writing, Draining };

  void read_request() {
    state_ = State::Reading;
    since_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(PanelServer::kHeaderLimit));
    // Judged by the guard and the route once the headers are in (no limit at all, boost::none,
    // compares as exceeded in this Boost).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(net_.server_.options_.request_deadline);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit)
      return refuse(431, "the request line and headers are larger than " +
                             std::to_string(PanelServer::kHeaderLimit) + " bytes");
    if (ec && is_parse_error(ec)) return refuse(400, "bad request: " + ec.message());
    if (ec) return close();
    const auto& head = parser_->get();
    req_ = Request{};
    req_.method = std::string(head.method_string());
    const std::string_view target(head.target().data(), head.target().size());
    const std::size_t q = std::min(target.find('?'), target.size());
    req_.path = std::string(target.substr(0, q));
    if (q < target.size() && !parse_query(target.substr(q + 1), req_.params))
      return refuse(400, "the address's query is malformed");
    for (const auto& field : head)
      req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));

    const std::optional<Body> body = PanelServer::route_body(req_);
    if (const auto refusal = net_.server_.guard_.check(req_, body))
      return refuse(refusal->status, refusal->why);
    if (parser_->is_done()) return dispatch();
    body_limit_ = body == Body::Image ? Guard::kImageSize : Guard::kMaxJson;
    if (parser_->content_length().value_or(0) > body_limit_)
      return refuse(413, "the body is larger than " + std::to_string(body_limit_) + " bytes");
    parser_->body_limit(body_limit_);
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      // The client waits for this before it sends its body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit)
                          return self->refuse(
                              413, "the body is larger than " + std::to_string(self->body_limit_) + " bytes");
                        if (ec && is_parse_error(ec)) return self->refuse(400, "bad request");
                        if (ec) return self->close();
                        self->req_.body = std::move(self->parser_->get().body());
                        self->dispatch();
                      });
  }

  void dispatch() {
    Response res;
    PanelServer& server = net_.server_;
    if (req_.path == "/api/state" && (req_.method == "GET" || req_.method == "HEAD")) {
      if (const auto wait = server.begin_state(req_, res)) {
        state_ = State::Waiting;
        after_ = wait->after;
        net_.waiting_.insert(this);
        timer_.expires_after(wait->wait);
        timer_.async_wait([self = shared_from_this()](beast::error_code) { self->finish_wait(); });
        return;
      }
    } else {
      server.respond(req_, res);
    }
    send(std::move(res), false);
    // What the request changed may be what another waits for.
    net_.wake_waiting();
  }

  void finish_wait() {
    net_.waiting_.erase(this);
    if (state_ != State::Waiting || closed_) return;
    Response res;
    net_.server_.finish_state(req_, res);
    send(std::move(res), false);
  }

  // A refusal made before the body was read: the connection cannot carry another request.
  void refuse(int status, const std::string& why) {
    Response res;
    reply_error(res, status, why);
    send(std::move(res), true);
  }

  void send(Response res, bool unread) {
    if (closed_) return;
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    const bool keep =
        !unread && !net_.closing_ && parser_ && parser_->is_header_done() && parser_->keep_alive();
    reply_.emplace(static_cast<bhttp::status>(res.status), version);
    for (const auto& [name, value] : Guard::headers()) reply_->set(name, value);
    for (const auto& [name, value] : res.headers) reply_->insert(name, value);
    const std::size_t length = res.body.size();
    if (req_.method != "HEAD") reply_->body() = std::move(res.body);
    reply_->keep_alive(keep);
    reply_->content_length(length);
    state_ = State::Writing;
    stream_.expires_after(net_.server_.options_.request_deadline);
    bhttp::async_write(stream_, *reply_,
                       [self = shared_from_this(), keep, unread](beast::error_code ec, std::size_t) {
                         self->reply_.reset();
                         if (ec) return self->close();
                         if (keep) return self->read_request();
                         beast::error_code ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                         if (!unread || self->net_.closing_) return self->close();
                         self->drain();
                       });
  }

  // Reads what the refused client still sends, into a small buffer, until it stops or
  // kDrainTime has passed.
  void drain() {
    state_ = State::Draining;
    stream_.expires_after(kDrainTime);
    stream_.async_read_some(asio::buffer(drop_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->stream_.expires_after(kDrainTime);
                              self->drain();
                            });
  }

  Net& net_;
  std::list<Session*>::iterator at_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_{PanelServer::kHeaderLimit + 1024};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> reply_;
  Request req_;
  State state_ = State::Reading;
  Clock::time_point since_ = Clock::now();
  std::uint64_t after_ = 0;
  std::size_t body_limit_ = Guard::kMaxJson;
  bool closed_ = false;
  std::array<char, 4096> drop_{};
};

bool PanelServer::Net::listen(const std::string& bind, int port, std::string& why) {
  why = "cannot listen on " + bind + " port " + std::to_string(port);
  beast::error_code ec;
  tcp::endpoint at;
  const auto address = asio::ip::make_address(bind, ec);
  if (!ec) {
    at = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(ioc_);
    const auto found = resolver.resolve(bind, std::to_string(port), ec);
    if (ec || found.empty()) return false;
    at = found.begin()->endpoint();
  }
  // SO_REUSEADDR alone: a quick restart on the port, but no second simulator sharing it.
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  port_ = acceptor_.local_endpoint().port();
  why.clear();
  return true;
}

void PanelServer::Net::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (closing_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of files, say: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(20));
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (make_room()) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small replies go at once
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

bool PanelServer::Net::make_room() {
  if (open_ < limit_) return true;
  Session* oldest = nullptr;
  for (Session* s : sessions_)
    if (s->reading() && (oldest == nullptr || s->since() < oldest->since())) oldest = s;
  if (oldest == nullptr) return false;
  oldest->close();
  return true;
}

void PanelServer::Net::wake_waiting() {
  const std::uint64_t version = server_.version_;
  // A woken session leaves the set as it answers: go over a copy.
  const std::vector<Session*> waiting(waiting_.begin(), waiting_.end());
  for (Session* s : waiting) s->wake(version);
}

void PanelServer::Net::stop() {
  if (!thread_.joinable()) return;
  asio::post(ioc_, [this] {
    closing_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    const std::vector<Session*> all(sessions_.begin(), sessions_.end());
    for (Session* s : all) s->end();
  });
  // The loop ends once the last reply is written; a client that does not read its reply is
  // not waited for past the grace.
  if (ended_.wait_for(kStopGrace) != std::future_status::ready) ioc_.stop();
  thread_.join();
}

// ---- the server's life --------------------------------------------------------------------------

void PanelServer::NetEnd::operator()(Net* net) const {
  delete net;
}

bool PanelServer::start(std::string& why) {
  net_.reset(new Net(*this));
  if (!net_->listen(options_.bind, options_.port, why)) return false;
  port_ = net_->port();
  guard_.set_port(port_);
  net_->run();
  {
    // The first picture, for the answers while the core waits for a debugger to attach.
    Request first;
    Response res;
    finish_state(first, res);
  }
  if (options_.paced) loop_ = std::thread([this] { loop(); });
  return true;
}

void PanelServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    changed();
  }
  changed_cv_.notify_all();  // the loop's sleep
  if (net_) net_->stop();
  if (loop_.joinable()) loop_.join();
}

void PanelServer::notify() {
  if (net_) net_->wake();
}

int PanelServer::connections() const {
  return net_ ? net_->connections() : 0;
}

}  // namespace sim::web
