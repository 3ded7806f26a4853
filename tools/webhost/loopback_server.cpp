#include "tools/webhost/loopback_server.hpp"

#include <csignal>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/util/log.hpp"
#include "desktop/shell/bridge_bytes.hpp"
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

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

struct LoopbackServer::Impl {
  Impl(ServerLimits l, ContentLookup c, shell::MainLoop& m, std::string token)
      : limits(l), content(std::move(c)), loop(m), token(std::move(token)) {
    io = std::make_unique<asio::io_context>();
    acceptor.emplace(*io);
    signals.emplace(*io, SIGTERM, SIGINT);
  }
  // Pending handlers own sessions, which give their slots back when dropped:
  // they go first, while everything they touch is still there.
  ~Impl() {
    stopping = true;
    acceptor.reset();
    signals.reset();
    io.reset();
  }

  // Held by whichever session owns a connection; gives the place back when dropped.
  struct Slot {
    explicit Slot(Impl* i) : impl(i) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { impl->release_slot(); }
    Impl* impl;
  };

  class WsSession;
  class HttpSession;

  void accept_next();
  void release_slot();

  ServerLimits limits;
  ContentLookup content;
  shell::MainLoop& loop;
  Dispatch dispatch;
  std::function<void()> signal_handler;

  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  bool stopping = false;
  std::thread thread;
  std::string token;
  std::optional<Access> access;
  std::uint16_t port = 0;

  // Only touched on the network thread.
  std::size_t active = 0;
  bool accepting = false;
  std::vector<std::weak_ptr<WsSession>> sockets;
};

// One page's WebSocket: reads calls, writes replies and events in order.
class LoopbackServer::Impl::WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Impl& impl, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : impl_(impl), ws_(std::move(socket)), slot_(std::move(slot)) {}

  void accept(http::request<http::string_body> req) {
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
      self->read();
    });
  }

  // On the network thread.
  void send(std::shared_ptr<const std::string> text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write_front();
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
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_front();
    });
  }

  // A reply travels through the main loop and then back to this page, so it
  // comes after every event emitted before it.
  shell::Responder responder_for(Json id) {
    Impl* impl = &impl_;
    std::weak_ptr<WsSession> weak = weak_from_this();
    return shell::Responder([impl, weak, id = std::move(id)](shell::Reply r) {
      Json m = {{"id", id}, {"ok", r.ok}};
      if (r.ok)
        m["value"] = std::move(r.value);
      else
        m["error"] = std::move(r.error);
      auto text = std::make_shared<const std::string>(dump(m));
      impl->loop.post([impl, weak, text] {
        asio::post(*impl->io, [weak, text] {
          if (auto s = weak.lock()) s->send(text);
        });
      });
    });
  }

  void reject_now(const Json& id, std::string error) {
    Json m = {{"id", id}, {"ok", false}, {"error", std::move(error)}};
    send(std::make_shared<const std::string>(dump(m)));
  }

  void handle(const std::string& text) {
    Json m = Json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("id")) {
      log::debug(kLog, "dropped a message that is not a call");
      return;
    }
    const Json& id = m["id"];
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) {
      reject_now(id, "invalid message: the command name must be a string");
      return;
    }
    auto inv = std::make_shared<shell::Invocation>();
    if (auto b = m.find("bytes"); b != m.end()) {
      std::optional<shell::Bytes> bytes = b->is_string() ? shell::decode_bridge_bytes(b->get_ref<const std::string&>())
                                                         : std::nullopt;
      // Running the command on anything but the page's bytes would lose its data unnoticed.
      if (!bytes) return reject_now(id, shell::kBadBytesPayload);
      inv->args = std::move(*bytes);
    } else if (auto a = m.find("args"); a != m.end()) {
      inv->args = *a;
    }
    inv->command = cmd->get<std::string>();
    inv->window = "main";
    inv->responder = responder_for(id);
    Impl* impl = &impl_;
    impl_.loop.post([impl, inv] {
      if (impl->dispatch) impl->dispatch(std::move(*inv));
    });
  }

  Impl& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
};

// One HTTP connection: one request, one answer, then closed (or upgraded).
class LoopbackServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl& impl, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : impl_(impl), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void run() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(impl_.limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle(self->parser_->release());
    });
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
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void handle(http::request<http::string_body> req) {
    const Access& access = *impl_.access;
    const std::string_view target(req.target().data(), req.target().size());
    auto header = [&](http::field f) {
      auto it = req.find(f);
      return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
    };
    const bool has_host = req.find(http::field::host) != req.end();
    if (!has_host || !access.host_allowed(header(http::field::host))) return reply(make(http::status::forbidden, req, "Forbidden\n"));

    if (websocket::is_upgrade(req)) {
      const bool has_origin = req.find(http::field::origin) != req.end();
      if (path_of(target) != kSocketPath || !has_origin || !access.origin_allowed(header(http::field::origin)) ||
          !access.cookie_ok(header(http::field::cookie)))
        return reply(make(http::status::forbidden, req, "Forbidden\n"));
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(impl_, stream_.release_socket(), std::move(slot_));
      ws->accept(std::move(req));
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
    if (path == kBridgePath) return reply(make(http::status::ok, req, bridge_script(), "text/javascript; charset=utf-8"));
    auto found = impl_.content ? impl_.content(path) : std::nullopt;
    if (!found) return reply(make(http::status::not_found, req, "Not Found\n"));
    std::string body = std::move(found->bytes);
    if (found->content_type.starts_with("text/html")) body = inject_bridge(body);
    return reply(make(http::status::ok, req, std::move(body), found->content_type));
  }

  void reply(Response res) {
    auto owned = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code, std::size_t) {
      self->close();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  Impl& impl_;
  beast::tcp_stream stream_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void LoopbackServer::Impl::accept_next() {
  accepting = true;
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      log::warn(kLog, "accept failed: {}", ec.message());
    } else {
      ++active;
      std::make_shared<HttpSession>(*this, std::move(socket), std::make_unique<Slot>(this))->run();
    }
    // At the limit the next connection waits in the listen queue.
    if (active < limits.max_connections) accept_next();
  });
}

void LoopbackServer::Impl::release_slot() {
  if (stopping) return;
  --active;
  if (!accepting && active < limits.max_connections && acceptor->is_open()) accept_next();
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(ServerLimits limits, ContentLookup content,
                                                            shell::MainLoop& loop) {
  auto impl = std::make_unique<Impl>(limits, std::move(content), loop, make_token());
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
void LoopbackServer::set_dispatch(Dispatch dispatch) { impl_->dispatch = std::move(dispatch); }
void LoopbackServer::on_signal(std::function<void()> handler) { impl_->signal_handler = std::move(handler); }

void LoopbackServer::start() {
  Impl* impl = impl_.get();
  impl->signals->async_wait([impl](beast::error_code ec, int) {
    if (ec || !impl->signal_handler) return;
    impl->loop.post(impl->signal_handler);
  });
  impl->accept_next();
  impl->thread = std::thread([impl] { impl->io->run(); });
}

void LoopbackServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io->stop();
  impl_->thread.join();
}

void LoopbackServer::broadcast(std::string text) {
  Impl* impl = impl_.get();
  auto shared = std::make_shared<const std::string>(std::move(text));
  asio::post(*impl->io, [impl, shared] {
    std::erase_if(impl->sockets, [](const std::weak_ptr<Impl::WsSession>& w) { return w.expired(); });
    for (auto& w : impl->sockets)
      if (auto s = w.lock()) s->send(shared);
  });
}

}  // namespace tv::webhost
