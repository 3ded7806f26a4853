#include "tools/webhost/loopback_server.hpp"

#include <csignal>
#include <deque>
#include <list>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/util/log.hpp"
#include "desktop/shell/pending_frames.hpp"
#include "tools/webhost/page.hpp"

namespace tv::webhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shell::Json;

namespace {

constexpr std::string_view kLog = "tolvanger::webhost";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The main loop of a host without a window is its network's io_context: a
// task posted from another thread wakes the one thread as a socket does, and
// a call from a page is run where it was read, with no hand-over between
// threads on the way in or out.
class IoLoop final : public shell::MainLoop {
 public:
  explicit IoLoop(asio::io_context& io) : io_(io) {}
  void post(Task fn) override { asio::post(io_, std::move(fn)); }

  void run_until(const std::function<bool()>& done) {
    main_thread_ = std::this_thread::get_id();
    // Keeps run_one() waiting while nothing is pending.
    auto busy = asio::make_work_guard(io_);
    while (!done())
      if (io_.run_one() == 0) return;  // stopped
  }

 private:
  asio::io_context& io_;
};

}  // namespace

struct LoopbackServer::Impl {
  Impl(ServerLimits l, shell::AssetResolver c, std::string token)
      : limits(l),
        content(std::move(c)),
        io(std::make_unique<asio::io_context>(1)),
        loop(*io),
        token(std::move(token)) {
    acceptor.emplace(*io);
    signals.emplace(*io, SIGTERM, SIGINT);
  }
  // Pending handlers own sessions, which leave the lists below when dropped:
  // they go first, while everything they touch is still there.
  ~Impl() {
    acceptor.reset();
    signals.reset();
    io.reset();
  }

  class WsSession;
  class HttpSession;

  void accept_next();
  // Counts a new connection whose request has not arrived; closes the oldest
  // such one when there are too many.
  std::list<std::weak_ptr<HttpSession>>::iterator track_unproven(const std::shared_ptr<HttpSession>& session);
  [[nodiscard]] std::size_t open_pages();

  ServerLimits limits;
  shell::AssetResolver content;
  Dispatch dispatch;
  std::function<void()> signal_handler;

  std::unique_ptr<asio::io_context> io;
  IoLoop loop;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::string token;
  std::optional<Access> access;
  std::uint16_t port = 0;

  // Only touched on the main thread, which is the network's.
  std::list<std::weak_ptr<HttpSession>> unproven;  // oldest first
  std::vector<std::weak_ptr<WsSession>> sockets;
};

// One page's WebSocket: reads calls, writes replies and events in order.
class LoopbackServer::Impl::WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Impl& impl, tcp::socket&& socket) : impl_(impl), ws_(std::move(socket)) {}

  void accept(const http::request<http::string_body>& req) {
    ws_.read_message_max(impl_.limits.max_message);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = impl_.limits.request_timeout;
    t.idle_timeout = impl_.limits.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        log::debug(kLog, "WebSocket handshake failed: {}", ec.message());
        return;
      }
      self->impl_.sockets.push_back(self);
      self->page_ = self->make_page();
      self->read();
    });
  }

  // On the main thread.
  void send(std::shared_ptr<const std::string> text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write_front();
  }
  // A batch of events as one message; the receipt is held until the page
  // has dispatched it.
  void send_events(std::span<const std::string> events, shell::Receipt receipt) {
    send(std::make_shared<const std::string>(frames_.frame(events, std::move(receipt))));
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec != websocket::error::closed) log::debug(kLog, "WebSocket closed: {}", ec.message());
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      self->read();
    });
  }

  void write_front() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        log::debug(kLog, "WebSocket write failed: {}", ec.message());
        self->queue_.clear();
        self->frames_.let_go();  // the page will not have them
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_front();
    });
  }

  // Where the answers to this page's calls go, from the main thread: out
  // in order, behind every event sent before. Held by this session only, so
  // an answer after the page left is dropped.
  std::shared_ptr<shell::LeasedPage> make_page() {
    return std::make_shared<shell::LeasedPage>(
        [weak = weak_from_this()](shell::Frame, std::string text) {
          if (auto s = weak.lock()) s->send(std::make_shared<const std::string>(std::move(text)));
        },
        [weak = weak_from_this()](std::vector<std::string> events, shell::Receipt receipt) {
          if (auto s = weak.lock()) s->send_events(events, std::move(receipt));
        });
  }

  // Read on the main thread, so the framework takes the text at once.
  void handle(const std::string& text) {
    if (frames_.take_ack(text)) return;
    if (impl_.dispatch) impl_.dispatch(text, page_);
  }

  Impl& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<shell::LeasedPage> page_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  shell::PendingFrames frames_;
};

// One HTTP connection: one request, one answer, then closed (or upgraded).
class LoopbackServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  explicit HttpSession(Impl& impl, tcp::socket&& socket) : impl_(impl), stream_(std::move(socket)) {}
  ~HttpSession() { proven(); }

  void run() {
    place_ = impl_.track_unproven(shared_from_this());
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // A client that is slow to say who it is holds its place only briefly.
    stream_.expires_after(impl_.limits.header_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->proven();
      if (ec) return self->close();
      self->stream_.expires_after(self->impl_.limits.request_timeout);
      self->handle(self->parser_->release());
    });
  }

  // Closes a connection that never sent its request, to make room; the
  // caller takes it off the list.
  void evict() {
    place_.reset();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  using Response = http::response<http::string_body>;

  Response make(http::status status, const http::request<http::string_body>& req, std::string body,
                std::string_view type = "text/plain; charset=utf-8") {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // No other page, on any port, may show these in a frame.
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void handle(const http::request<http::string_body>& req) {
    const Access& access = *impl_.access;
    const std::string_view target(req.target().data(), req.target().size());
    auto header = [&](http::field f) {
      auto it = req.find(f);
      return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
    };
    const bool has_host = req.find(http::field::host) != req.end();
    if (!has_host || !access.host_allowed(header(http::field::host)))
      return reply(make(http::status::forbidden, req, "Forbidden\n"));

    if (websocket::is_upgrade(req)) {
      const bool has_origin = req.find(http::field::origin) != req.end();
      if (path_of(target) != kSocketPath || !has_origin || !access.origin_allowed(header(http::field::origin)) ||
          !access.cookie_ok(header(http::field::cookie)))
        return reply(make(http::status::forbidden, req, "Forbidden\n"));
      if (impl_.open_pages() >= impl_.limits.max_pages)
        return reply(make(http::status::service_unavailable, req, "Too many open pages\n"));
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(impl_, stream_.release_socket());
      ws->accept(req);
      return;
    }

    // The first visit trades the token in the address for a cookie, so the
    // token leaves the address bar and the page's own requests carry it.
    auto q = target.find('?');
    if (q != std::string_view::npos && query_value(target.substr(q + 1), "token")) {
      if (!access.query_token_ok(target)) return reply(make(http::status::forbidden, req, "Forbidden\n"));
      Response res = make(http::status::see_other, req, "");
      res.set(http::field::location, "/");
      res.set(http::field::set_cookie, access.set_cookie_value());
      return reply(std::move(res));
    }
    if (!access.cookie_ok(header(http::field::cookie))) return reply(make(http::status::forbidden, req, "Forbidden\n"));
    if (req.method() != http::verb::get) {
      Response res = make(http::status::method_not_allowed, req, "Method Not Allowed\n");
      res.set(http::field::allow, "GET");
      return reply(std::move(res));
    }

    const std::string_view path = path_of(target);
    if (path == kBridgePath)
      return reply(make(http::status::ok, req, bridge_script(), "text/javascript; charset=utf-8"));
    auto found = impl_.content ? impl_.content(path) : std::nullopt;
    if (!found) return reply(make(http::status::not_found, req, "Not Found\n"));
    std::string body = std::move(found->bytes);
    if (found->content_type.starts_with("text/html")) body = inject_bridge(body);
    return reply(make(http::status::ok, req, std::move(body), found->content_type));
  }

  void reply(Response res) {
    auto owned = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // Leaves the count of connections that have not sent their request.
  void proven() {
    if (!place_) return;
    impl_.unproven.erase(*place_);
    place_.reset();
  }

  Impl& impl_;
  beast::tcp_stream stream_;
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> place_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void LoopbackServer::Impl::accept_next() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      log::warn(kLog, "accept failed: {}", ec.message());
    } else {
      // Replies are small and each one is awaited: none may sit in Nagle's delay.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->run();
    }
    accept_next();
  });
}

std::list<std::weak_ptr<LoopbackServer::Impl::HttpSession>>::iterator LoopbackServer::Impl::track_unproven(
    const std::shared_ptr<HttpSession>& session) {
  if (unproven.size() >= limits.max_unproven) {
    // Its own handler then ends it.
    if (auto oldest = unproven.front().lock()) oldest->evict();
    unproven.pop_front();
  }
  return unproven.insert(unproven.end(), session);
}

std::size_t LoopbackServer::Impl::open_pages() {
  std::erase_if(sockets, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
  return sockets.size();
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() = default;

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(ServerLimits limits, shell::AssetResolver content) {
  auto impl = std::make_unique<Impl>(limits, std::move(content), make_token());
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor->open(where.protocol(), ec);
  if (!ec) impl->acceptor->bind(where, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Failed to listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor->local_endpoint().port();
  impl->access.emplace(impl->token, impl->port);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }
const Access& LoopbackServer::access() const { return *impl_->access; }
shell::MainLoop& LoopbackServer::loop() { return impl_->loop; }
void LoopbackServer::set_dispatch(Dispatch dispatch) { impl_->dispatch = std::move(dispatch); }
void LoopbackServer::on_signal(std::function<void()> handler) { impl_->signal_handler = std::move(handler); }

void LoopbackServer::start() {
  Impl* impl = impl_.get();
  // The handler runs on the main thread, as a posted task would.
  impl->signals->async_wait([impl](beast::error_code ec, int) {
    if (!ec && impl->signal_handler) impl->signal_handler();
  });
  impl->accept_next();
}

void LoopbackServer::run_until(const std::function<bool()>& done) { impl_->loop.run_until(done); }

void LoopbackServer::broadcast(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::erase_if(impl_->sockets, [](const std::weak_ptr<Impl::WsSession>& w) { return w.expired(); });
  for (auto& w : impl_->sockets)
    if (auto s = w.lock()) s->send(shared);
}

// The receipt is handed over: with no page connected this copy is the last
// one and goes when the call returns.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void LoopbackServer::broadcast_events(std::span<const std::string> events, shell::Receipt receipt) {
  // Every page's frame holds the receipt: it is dropped once the slowest
  // page has dispatched the batch (here, when no page is connected).
  std::erase_if(impl_->sockets, [](const std::weak_ptr<Impl::WsSession>& w) { return w.expired(); });
  for (auto& w : impl_->sockets)
    if (auto s = w.lock()) s->send_events(events, receipt);
}

}  // namespace tv::webhost
