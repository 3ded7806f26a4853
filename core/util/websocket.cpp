#include "core/util/websocket.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

namespace tv::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

struct Address {
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string target;
};

std::expected<Address, Failure> parse_address(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  auto bad = [&](std::string_view why) {
    return std::unexpected(Failure{Failure::Kind::bad_address, std::string(why) + ": " + std::string(url)});
  };
  if (!url.starts_with(kScheme)) return bad("Only ws:// addresses are supported");
  std::string_view rest = url.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (target.find('#') != std::string_view::npos) return bad("A WebSocket address has no fragment");
  if (authority.find('@') != std::string_view::npos) return bad("A WebSocket address has no user part");

  Address a;
  a.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("Unclosed IPv6 address");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("Invalid address");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return bad("The address names no host");
  if (port.empty() && authority.ends_with(':')) return bad("Invalid port");
  for (char c : port)
    if (c < '0' || c > '9') return bad("Invalid port");
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return bad("Invalid port");
  a.port = port.empty() ? "80" : std::string(port);
  a.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return a;
}

}  // namespace

struct Client::Impl {
  explicit Impl(const Options& o) : options(o) {}

  Options options;
  // Declared first, destroyed last: everything below runs on it.
  net::io_context ioc;
  tcp::resolver resolver{ioc};
  ws::stream<tcp::socket> stream{ioc};
  beast::flat_buffer buffer;
  std::optional<Failure> broken;

  // Ends whatever waits on the connection; runs on the reading thread.
  void cancel_io() {
    beast::error_code ignored;
    resolver.cancel();
    stream.next_layer().cancel(ignored);
  }

  // Starts one asynchronous operation and runs it to its end on this thread,
  // within `limit` (0: none) and until `stop` asks to stop. `start` gets the
  // completion handler to pass on.
  template <class Start>
  std::expected<void, Failure> run(Start start, std::chrono::milliseconds limit, const std::stop_token& stop) {
    if (broken) return std::unexpected(*broken);
    beast::error_code result;
    bool timed_out = false;
    net::steady_timer timer(ioc);
    if (limit.count() > 0) {
      timer.expires_after(limit);
      timer.async_wait([&](beast::error_code ec) {
        if (ec) return;
        timed_out = true;
        cancel_io();
      });
    }
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      timer.cancel();
    });
    {
      // Only posted from the stopping thread: the connection is touched on
      // this one alone. A stop that lands after the operation ended leaves a
      // cancellation in the queue, harmless because the client is done then.
      std::stop_callback on_stop(stop, [this] { net::post(ioc, [this] { cancel_io(); }); });
      ioc.restart();
      ioc.run();
    }
    if (stop.stop_requested()) return fail_with(Failure::Kind::cancelled, "Cancelled");
    if (timed_out) return fail_with(Failure::Kind::timed_out, "Timed out");
    if (!result) return {};
    if (result == ws::error::closed)
      return fail_with(Failure::Kind::closed,
                       std::string(stream.reason().reason.data(), stream.reason().reason.size()));
    if (result == ws::error::message_too_big || result == beast::http::error::buffer_overflow)
      return fail_with(Failure::Kind::too_large, result.message());
    return fail_with(Failure::Kind::network, result.message());
  }

  std::unexpected<Failure> fail_with(Failure::Kind kind, std::string detail) {
    broken = Failure{kind, std::move(detail)};
    return std::unexpected(*broken);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// A stop token is taken by value, the way the standard library takes one: the
// copy keeps the stop state alive for the call.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::expected<Client, Failure> Client::connect(std::string_view url, const Options& options, std::stop_token stop) {
  auto address = parse_address(url);
  if (!address) return std::unexpected(address.error());
  for (const auto& [name, value] : options.headers)
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(Failure{Failure::Kind::bad_address, "A header field holds a line break or a NUL"});
  auto impl = std::make_unique<Impl>(options);
  Impl& c = *impl;
  // One limit for the whole opening, however its time splits between steps.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };

  tcp::resolver::results_type endpoints;
  auto resolved = c.run(
      [&](auto handler) {
        c.resolver.async_resolve(address->host, address->port,
                                 [&, handler](beast::error_code ec, tcp::resolver::results_type r) mutable {
                                   endpoints = std::move(r);
                                   handler(ec);
                                 });
      },
      left(), stop);
  if (!resolved) return std::unexpected(resolved.error());

  auto connected =
      c.run([&](auto handler) { net::async_connect(c.stream.next_layer(), endpoints, handler); }, left(), stop);
  if (!connected) return std::unexpected(connected.error());

  c.stream.read_message_max(options.max_message_bytes);
  if (!options.headers.empty())
    c.stream.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  auto upgraded = c.run([&](auto handler) { c.stream.async_handshake(address->host_header, address->target, handler); },
                        left(), stop);
  if (!upgraded) {
    // Whatever broke the upgrade (a refusal, an HTTP answer, a dropped
    // connection), the peer is no WebSocket service at that address.
    if (upgraded.error().kind == Failure::Kind::network || upgraded.error().kind == Failure::Kind::closed)
      return std::unexpected(Failure{Failure::Kind::handshake, upgraded.error().detail});
    return std::unexpected(upgraded.error());
  }
  return Client(std::move(impl));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as for connect
std::expected<std::string, Failure> Client::read_text(std::stop_token stop) {
  Impl& c = *impl_;
  for (;;) {
    c.buffer.clear();
    auto r = c.run([&](auto handler) { c.stream.async_read(c.buffer, handler); }, c.options.read_timeout, stop);
    if (!r) return std::unexpected(r.error());
    if (c.stream.got_text()) return beast::buffers_to_string(c.buffer.data());
  }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as for connect
std::expected<void, Failure> Client::send_text(std::string_view text, std::stop_token stop) {
  Impl& c = *impl_;
  c.stream.text(true);
  return c.run([&](auto handler) { c.stream.async_write(net::buffer(text.data(), text.size()), handler); },
               c.options.connect_timeout, stop);
}

void Client::close() {
  Impl& c = *impl_;
  if (!c.broken && c.stream.is_open())
    (void)c.run([&](auto handler) { c.stream.async_close(ws::close_code::normal, handler); }, c.options.connect_timeout,
                {});
  beast::error_code ignored;
  c.stream.next_layer().close(ignored);
  if (!c.broken) c.broken = Failure{Failure::Kind::closed, "Closed"};
}

}  // namespace tv::websocket
