// The WebSocket client against a Beast server on 127.0.0.1: what it reads,
// how each kind of failure is told apart, and that no wait outlives its limit
// or a stop request.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/util/websocket.hpp"
#include "support/wait_scale.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using tv::websocket::Client;
using tv::websocket::Failure;
using tv::websocket::Options;

// One connection on an ephemeral loopback port; `script` plays the server's
// side once the upgrade is accepted, and may wait for the test to release it.
// The request target it was asked for is kept.
class LoopbackServer {
 public:
  using Script = std::function<void(ws::stream<tcp::socket>&, const std::shared_future<void>& released)>;

  explicit LoopbackServer(Script script, bool accept_upgrade = true)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), accept_upgrade] {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      if (!accept_upgrade) {
        // An HTTP server that is not a WebSocket one.
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(socket, buffer, req, ec);
        beast::http::response<beast::http::string_body> res{beast::http::status::not_found, 11};
        res.body() = "no";
        res.prepare_payload();
        beast::http::write(socket, res, ec);
        return;
      }
      ws::stream<tcp::socket> stream(std::move(socket));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(stream.next_layer(), buffer, req, ec);
      if (ec) return;
      target_.set_value(std::string(req.target()));
      stream.accept(req, ec);
      if (ec) return;
      try {
        script(stream, released_future_);
      } catch (const beast::system_error&) {
        // The client went away first; the test says what it expected.
      }
    });
  }
  ~LoopbackServer() {
    release();
    // A server nobody connected to still waits in accept: one connection
    // that says nothing lets it end.
    beast::error_code ignored;
    net::io_context ioc;
    tcp::socket wake(ioc);
    wake.connect(acceptor_.local_endpoint(), ignored);
    wake.close(ignored);
    thread_.join();
  }

  [[nodiscard]] std::string url(const std::string& target = "/ws?clientId=tolvanger-1") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
  }
  [[nodiscard]] std::string target() { return target_future_.get(); }
  // Lets a script that waits for the test go on.
  void release() {
    std::call_once(released_once_, [&] { released_.set_value(); });
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::promise<std::string> target_;
  std::future<std::string> target_future_ = target_.get_future();
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::once_flag released_once_;
  std::thread thread_;
};

void send_text(ws::stream<tcp::socket>& s, const std::string& text) {
  s.text(true);
  s.write(net::buffer(text));
}
void send_binary(ws::stream<tcp::socket>& s, const std::string& bytes) {
  s.binary(true);
  s.write(net::buffer(bytes));
}

TEST(WebSocketClient, ReadsTextMessagesInOrderSkippingBinaryOnes) {
  const std::string big(200'000, 'x');  // more than one frame's worth
  LoopbackServer server([&](auto& s, auto&) {
    send_text(s, R"({"type":"status"})");
    send_binary(s, std::string("\x00\x01\xff", 3));
    send_binary(s, "preview");
    send_text(s, "");
    send_text(s, big);
    s.close(ws::close_code::normal);
  });
  auto client = Client::connect(server.url());
  ASSERT_TRUE(client) << client.error().detail;
  EXPECT_EQ(server.target(), "/ws?clientId=tolvanger-1");

  std::vector<std::string> got;
  for (;;) {
    auto m = client->read_text();
    if (!m) {
      EXPECT_EQ(m.error().kind, Failure::Kind::closed) << m.error().detail;
      break;
    }
    got.push_back(*m);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"status"})", "", big}));
  // The connection is gone: later reads say so at once.
  EXPECT_EQ(client->read_text().error().kind, Failure::Kind::closed);
}

TEST(WebSocketClient, ThePeersCloseReasonIsTheDetail) {
  LoopbackServer server(
      [](auto& s, auto&) { s.close(ws::close_reason(ws::close_code::going_away, "server restart")); });
  auto client = Client::connect(server.url());
  ASSERT_TRUE(client);
  auto m = client->read_text();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Failure::Kind::closed);
  EXPECT_EQ(m.error().detail, "server restart");
}

// The server stays silent until the test ends.
void silent(ws::stream<tcp::socket>&, const std::shared_future<void>& released) { released.wait(); }

TEST(WebSocketClient, AReadWithNoMessageWithinTheTimeOutFails) {
  LoopbackServer server(silent);
  auto client = Client::connect(server.url(), Options{.read_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(client);
  auto m = client->read_text();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Failure::Kind::timed_out);
}

TEST(WebSocketClient, AStopRequestEndsAReadThatWouldWaitForever) {
  LoopbackServer server(silent);
  auto client = Client::connect(server.url());
  ASSERT_TRUE(client);
  (void)server.target();  // the upgrade is done: the read below has nothing to take

  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return client->read_text(stop.get_token()); });
  // Whether the stop lands before or during the wait, the read ends with it.
  stop.request_stop();
  ASSERT_EQ(reader.wait_for(tv::testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
  auto m = reader.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Failure::Kind::cancelled);
}

TEST(WebSocketClient, AStopRequestedBeforeConnectingConnectsNowhere) {
  LoopbackServer server(silent);
  std::stop_source stop;
  stop.request_stop();
  auto client = Client::connect(server.url(), {}, stop.get_token());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Failure::Kind::cancelled);
}

TEST(WebSocketClient, AMessageOverTheLimitEndsTheConnection) {
  LoopbackServer server([](auto& s, const auto& released) {
    send_text(s, std::string(2048, 'y'));
    send_text(s, "after");
    released.wait();
  });
  auto client = Client::connect(server.url(), Options{.max_message_bytes = 1024});
  ASSERT_TRUE(client);
  auto m = client->read_text();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Failure::Kind::too_large) << m.error().detail;
}

TEST(WebSocketClient, AnHttpServerThatRefusesTheUpgradeIsAHandshakeFailure) {
  LoopbackServer server(silent, /*accept_upgrade=*/false);
  auto client = Client::connect(server.url());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Failure::Kind::handshake);
}

TEST(WebSocketClient, NoListenerIsANetworkFailure) {
  std::string url;
  {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    url = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/ws";
  }
  auto client = Client::connect(url);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Failure::Kind::network);
}

class WebSocketAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(WebSocketAddress, IsRefusedBeforeAnyConnection) {
  auto client = Client::connect(GetParam());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Failure::Kind::bad_address);
  EXPECT_NE(client.error().detail.find(GetParam()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Bad, WebSocketAddress,
                         ::testing::Values("http://127.0.0.1:8188/ws", "wss://127.0.0.1:8188/ws", "127.0.0.1:8188",
                                           "ws://", "ws://:8188/ws", "ws://127.0.0.1:/ws", "ws://127.0.0.1:99999/ws",
                                           "ws://127.0.0.1:81a/ws", "ws://user@127.0.0.1:8188/ws", "ws://[::1/ws",
                                           "ws://127.0.0.1:8188/ws#frag"));

}  // namespace
