// The shared HTTP client against a loopback server with canned answers: what
// is streamed and what collected, and which limit ends a request with which
// failure. (TLS, CA bundles and the updater's texts: updater_test.cpp.)
#include "core/util/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <type_traits>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tv::http::Failure;

// Answers each connection's request by its path, then closes it.
class CannedServer {
 public:
  // Answers are keyed by the exact request path; an unknown path gets the 404 answer.
  CannedServer() {
    const std::string big(100'000, 'x');
    answers_ = {
        {"/ok", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
        {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such thing"},
        {"/redirect", "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"},
        {"/big", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big},
        {"/big-nolength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
        {"/error-big", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n" + big},
        {"/error-big-nolength", "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n" + big},
        // Announces a petabyte, sends a few bytes and hangs up.
        {"/overstated", "HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nshort"},
    };
    // Port 0 is left in `addr`, so the kernel picks a free loopback port, which `getsockname`
    // reads back below.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any of these calls fails, the constructor returns with `port_` still 0 and no thread
    // started, and each test's `ASSERT_GT(server.port(), 0)` then stops that test.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // The same server under another origin.
    answers_["/redirect-away"] =
        fmt::format("HTTP/1.1 302 Found\r\nLocation: http://localhost:{}/ok\r\nContent-Length: 0\r\n\r\n", port_);
    thread_ = std::thread([this] { serve(); });
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  // Setting `stopping_` and shutting down the listening socket make a blocked `accept` return an
  // error, so `serve()` ends. The join comes before `close`, so the thread never uses a closed
  // descriptor.
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  // Connections are served one at a time on a single thread, so a client that never finishes its
  // headers holds up every later request.
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // Reads until the blank line that ends the headers, or until the peer closes or errors; any
      // body is not read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The path is the text between the first two spaces of the request line, e.g. `GET /ok
      // HTTP/1.1` gives `/ok`.
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      const auto it = answers_.find(path);
      const std::string& answer = it != answers_.end() ? it->second : answers_.at("/missing");
      for (std::size_t sent = 0; sent < answer.size();) {
        // `MSG_NOSIGNAL` makes a write to a client that has hung up (as in the stopped and
        // too-large cases) return an error instead of raising SIGPIPE. The loop then gives up on
        // that answer.
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  // Filled in before the serving thread starts and only read afterwards.
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor on the test thread and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What the stream saw, when the request streamed.
struct Seen {
  bool started = false;
  // The length handed to `started`; empty when the answer announced none.
  std::optional<std::uint64_t> length;
  std::string pieces;
};

// Defaults describe a plain success: status 200, an empty body, not streamed, no failure.
struct ClientCase {
  const char* name;
  std::string path;
  std::function<void(tv::http::Request&)> change;  // applied to a plain GET of `path`
  bool stream = false;
  std::optional<Failure::Kind> failure;  // none: a response
  std::optional<std::string> detail;     // the failure's text, when it is ours
  // `status` and `body` are checked only when no failure is expected.
  long status = 200;
  std::string body;                     // Response::body
  std::optional<std::string> streamed;  // none: nothing reached the stream
};

class HttpClient : public ::testing::TestWithParam<ClientCase> {
 protected:
  CannedServer server;
};

// Every request names its body's bound: none is taken for granted.
static_assert(!std::is_default_constructible_v<tv::http::BodyCap>);
static_assert(!std::is_default_constructible_v<tv::http::Request>);

// `status_text` joins the code with its phrase; for an unknown code like 599 it uses a
// placeholder, while `reason_phrase` returns nothing.
TEST(StatusText, OurOwnPhrases) {
  EXPECT_EQ(tv::http::status_text(404), "404 Not Found");
  EXPECT_EQ(tv::http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(tv::http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(tv::http::reason_phrase(418), "I'm a teapot");
  EXPECT_FALSE(tv::http::reason_phrase(599).has_value());
}

// Each case starts from a GET with a 30 s timeout and no size cap, then applies its `change`, so a
// case states only what it alters.
TEST_P(HttpClient, StreamsOnlySuccessAndFailsAtEachLimit) {
  ASSERT_GT(server.port(), 0);
  const ClientCase& c = GetParam();
  tv::http::Request request{
      .url = server.url(c.path), .timeout = std::chrono::seconds(30), .max_bytes = tv::http::BodyCap::unbounded()};
  // The stream callbacks check that `started` comes exactly once and before any piece.
  Seen seen;
  if (c.stream)
    request.stream = tv::http::BodyStream{
        .started =
            [&](std::optional<std::uint64_t> length) {
              EXPECT_FALSE(seen.started) << "started twice";
              seen.started = true;
              seen.length = length;
            },
        .piece =
            [&](std::string_view piece) {
              EXPECT_TRUE(seen.started) << "a piece before the start";
              seen.pieces.append(piece);
              // Returning false asks the client to stop. Only `/big-nolength` with streaming on
              // reaches 5000 bytes, since 11-byte answers never do, and the error cases are
              // collected rather than streamed.
              return seen.pieces.size() < 5000;  // a consumer that has had enough
            },
    };
  if (c.change) c.change(request);

  auto r = tv::http::Client().fetch(request);
  // Every failure must carry some detail; its exact text is checked only where the case gives one.
  if (c.failure) {
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().kind, *c.failure) << r.error().detail;
    EXPECT_FALSE(r.error().detail.empty());
    if (c.detail) {
      EXPECT_EQ(r.error().detail, *c.detail);
    }
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // A stop must come after at least 5000 bytes but before all 100 000 arrived. The length checks
  // are skipped because that answer announces no length.
  if (c.failure == Failure::Kind::stopped) {
    EXPECT_GE(seen.pieces.size(), 5000u);
    EXPECT_LT(seen.pieces.size(), 100'000u);
    return;
  }
  // The stream starts only on a success. The 404 row asks to stream but is collected into `body`
  // instead. A streamed answer's length equals what arrived, e.g. 11 for `/ok`.
  EXPECT_EQ(seen.started, c.streamed.has_value());
  if (c.streamed) {
    EXPECT_EQ(seen.pieces, *c.streamed);
    EXPECT_EQ(seen.length, std::optional<std::uint64_t>(c.streamed->size()));
  }
}

// Without `max_redirects` the 302 itself is the response. Size-limit details name the cap as
// given: 1000 bytes, 64 × 1024 as 64 KiB, and 0 bytes. With `max_error_bytes` 16, an error body
// keeps its first 16 bytes and a success is not cut. An empty `https_or_origin` allows https only,
// so the plain `/ok` is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClient,
    ::testing::Values(
        ClientCase{.name = "collected", .path = "/ok", .body = "hello world"},
        ClientCase{.name = "streamed_with_its_length", .path = "/ok", .stream = true, .streamed = "hello world"},
        ClientCase{.name = "error_status_collected_not_streamed",
                   .path = "/missing",
                   .stream = true,
                   .status = 404,
                   .body = "no such thing"},
        ClientCase{.name = "redirect_answered_when_not_followed", .path = "/redirect", .status = 302},
        ClientCase{.name = "redirect_followed",
                   .path = "/redirect",
                   .change = [](auto& r) { r.max_redirects = 2; },
                   .stream = true,
                   .streamed = "hello world"},
        // Kept to https and one plain http origin, checked at every hop.
        ClientCase{.name = "redirect_followed_on_the_origin_allowed",
                   .path = "/redirect",
                   .change =
                       [](auto& r) {
                         r.max_redirects = 2;
                         r.https_or_origin = r.url.substr(0, r.url.find('/', 7));
                       },
                   .body = "hello world"},
        ClientCase{.name = "redirect_to_another_plain_origin_refused",
                   .path = "/redirect-away",
                   .change =
                       [](auto& r) {
                         // The same rule, but here the redirect names localhost, a different
                         // origin over plain http, so the hop is refused.
                         r.max_redirects = 2;
                         r.https_or_origin = r.url.substr(0, r.url.find('/', 7));
                       },
                   .failure = Failure::Kind::protocol_refused,
                   .detail = "an address that is neither https nor the origin allowed was refused"},
        ClientCase{.name = "redirect_to_another_origin_followed_without_the_rule",
                   .path = "/redirect-away",
                   .change = [](auto& r) { r.max_redirects = 2; },
                   .body = "hello world"},
        ClientCase{.name = "plain_http_refused_when_only_https_is_allowed",
                   .path = "/ok",
                   .change = [](auto& r) { r.https_or_origin = ""; },
                   .failure = Failure::Kind::protocol_refused},
        ClientCase{.name = "over_the_size_limit",
                   .path = "/big",
                   .change = [](auto& r) { r.max_bytes = 1000; },
                   .failure = Failure::Kind::too_large,
                   .detail = "the answer is larger than 1000 bytes"},
        ClientCase{.name = "over_the_size_limit_without_length",
                   .path = "/big-nolength",
                   .change = [](auto& r) { r.max_bytes = 64 * 1024; },
                   .failure = Failure::Kind::too_large,
                   .detail = "the answer is larger than 64 KiB"},
        // Of an error answer only what is shown is kept, however long it is;
        // a success is not cut.
        ClientCase{.name = "error_body_cut_at_its_limit",
                   .path = "/error-big",
                   .change = [](auto& r) { r.max_error_bytes = 16; },
                   .stream = true,
                   .status = 500,
                   .body = std::string(16, 'x')},
        ClientCase{.name = "error_body_cut_without_length",
                   .path = "/error-big-nolength",
                   .change = [](auto& r) { r.max_error_bytes = 16; },
                   .status = 502,
                   .body = std::string(16, 'x')},
        ClientCase{.name = "error_body_within_its_limit",
                   .path = "/missing",
                   .change = [](auto& r) { r.max_error_bytes = 13; },
                   .status = 404,
                   .body = "no such thing"},
        ClientCase{.name = "success_not_cut_by_the_error_limit",
                   .path = "/big",
                   .change = [](auto& r) { r.max_error_bytes = 16; },
                   .body = std::string(100'000, 'x')},
        ClientCase{.name = "collected_at_its_announced_length_within_the_limit",
                   .path = "/big",
                   .change = [](auto& r) { r.max_bytes = 200'000; },
                   .body = std::string(100'000, 'x')},
        // The room set aside follows the announcement only up to a sane size:
        // a lying server gets a broken transfer, not a petabyte reserved.
        ClientCase{.name = "overstated_length_collected_without_a_limit",
                   .path = "/overstated",
                   .failure = Failure::Kind::network},
        ClientCase{.name = "at_the_size_limit",
                   .path = "/ok",
                   .change = [](auto& r) { r.max_bytes = 11; },
                   .body = "hello world"},
        // A cap of 0 is a cap: only an empty body fits.
        ClientCase{.name = "over_a_cap_of_nothing",
                   .path = "/ok",
                   .change = [](auto& r) { r.max_bytes = 0; },
                   .failure = Failure::Kind::too_large,
                   .detail = "the answer is larger than 0 bytes"},
        // A setting libcurl refuses is never dropped: sent without it, the
        // request would run on libcurl's defaults, every scheme allowed.
        ClientCase{.name = "refused_setting_not_sent",
                   .path = "/ok",
                   .change = [](auto& r) { r.protocols = "http,no-such-scheme"; },
                   .failure = Failure::Kind::invalid_request},
        ClientCase{.name = "stopped_by_the_stream",
                   .path = "/big-nolength",
                   .stream = true,
                   .failure = Failure::Kind::stopped},
        ClientCase{.name = "scheme_not_allowed",
                   .path = "/ok",
                   .change = [](auto& r) { r.protocols = "https"; },
                   .failure = Failure::Kind::protocol_refused},
        // libcurl takes C strings: a NUL would send a shorter address or
        // header than asked for, so the request is not sent at all.
        ClientCase{.name = "address_with_a_nul",
                   .path = "/ok",
                   .change = [](auto& r) { r.url += std::string("\0/../missing", 12); },
                   .stream = true,
                   .failure = Failure::Kind::invalid_request},
        ClientCase{.name = "header_with_a_nul",
                   .path = "/ok",
                   .change = [](auto& r) { r.headers.emplace_back("Authorization", std::string("Bearer a\0b", 10)); },
                   .stream = true,
                   .failure = Failure::Kind::invalid_request},
        ClientCase{.name = "nothing_listening",
                   .path = "/ok",
                   .change = [](auto& r) { r.url = "http://127.0.0.1:1/ok"; },
                   .failure = Failure::Kind::network}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
