/*
 * Covers the local web host from its access checks to its serving loop. Access accepts a Host or
 * Origin naming only this port exactly, and a token only from a `token` query parameter or a
 * cookie whose name carries the port. The page helpers put the bridge script ahead of the page's
 * own scripts. The test services read dialog answers from a file on every call and record a
 * restart before ending. A LoopbackServer answers a real WebSocket client, running the page's
 * calls, their replies and tasks posted from other threads on the one thread that serves, in the
 * order they were sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/util/websocket.hpp"
#include "tools/webhost/access.hpp"
#include "tools/webhost/loopback_server.hpp"
#include "tools/webhost/page.hpp"
#include "tools/webhost/test_services.hpp"

namespace {

using tv::shell::Json;
namespace wh = tv::webhost;

// Sixty-four characters, the same length make_token produces.
const std::string kToken(64, 'a');

TEST(WebhostAccess, HostAndOriginMustNameThisHostExactly) {
  const wh::Access access(kToken, 4711);
  struct Case {
    std::string value;
    bool host, origin;
  } cases[] = {
      {"127.0.0.1:4711", true, false},
      {"localhost:4711", true, false},
      {"http://127.0.0.1:4711", false, true},
      {"http://localhost:4711", false, true},
      {"127.0.0.1:47110", false, false},
      {"127.0.0.1:471", false, false},
      {"127.0.0.1", false, false},
      {"LOCALHOST:4711", false, false},
      {"evil.example:4711", false, false},
      {"http://evil.example:4711", false, false},
      {"https://127.0.0.1:4711", false, false},
      {"http://127.0.0.1:4711/", false, false},
      {"http://user@127.0.0.1:4711", false, false},
      {"null", false, false},
      {"", false, false},
  };
  // Every value is tried against both checks, so a valid Host form never passes as an Origin, nor
  // the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(access.host_allowed(c.value), c.host) << c.value;
    EXPECT_EQ(access.origin_allowed(c.value), c.origin) << c.value;
  }
}

// The query token must be the whole value of a parameter named exactly `token`, anywhere after the
// "?". The cookie's name includes the port, so a cookie set for port 1 or 47110 does not count
// here. Spaces around the "name=value" pairs of a Cookie header are tolerated.
TEST(WebhostAccess, TokenIsTakenFromTheQueryOrThisPortsCookieOnly) {
  const wh::Access access(kToken, 4711);
  // `other` differs only in its last character, showing that the whole token is compared and not a
  // prefix.
  std::string other = kToken;
  other.back() = 'b';
  struct Case {
    std::string target_or_cookie;
    bool query, cookie;
  } cases[] = {
      {"/?token=" + kToken, true, false},
      {"/index.html?x=1&token=" + kToken, true, false},
      {"/?token=" + other, false, false},
      {"/?token=" + kToken.substr(1), false, false},
      {"/?token=" + kToken + "a", false, false},
      {"/?xtoken=" + kToken, false, false},
      {"/token=" + kToken, false, false},
      {"tolvanger_token_4711=" + kToken, false, true},
      {"a=1;  tolvanger_token_4711=" + kToken + " ; b=2", false, true},
      {"tolvanger_token_4711=" + other, false, false},
      {"tolvanger_token_1=" + kToken, false, false},
      {"xtolvanger_token_4711=" + kToken, false, false},
      {"tolvanger_token_47110=" + kToken, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access.query_token_ok(c.target_or_cookie), c.query) << c.target_or_cookie;
    EXPECT_EQ(access.cookie_ok(c.target_or_cookie), c.cookie) << c.target_or_cookie;
  }
  // The cookie is HttpOnly and SameSite=Strict on Path=/. The start URL carries the token in the
  // query that query_token_ok accepts.
  EXPECT_EQ(access.set_cookie_value(), "tolvanger_token_4711=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(access.start_url(), "http://127.0.0.1:4711/?token=" + kToken);
}

// Tokens are 64 lowercase hex characters, and two calls give different values. An empty presented
// token never matches, even against an empty expected one.
TEST(WebhostAccess, TokensAreFreshHexAndComparedWhole) {
  const std::string a = wh::make_token(), b = wh::make_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(wh::token_matches(a, a));
  EXPECT_FALSE(wh::token_matches(b, a));
  EXPECT_FALSE(wh::token_matches("", a));
  EXPECT_FALSE(wh::token_matches("", ""));  // an unset token never matches
}

// The bridge tag goes before the first <script> anywhere in the page, even in the body when the
// head has none. With no script it goes before </head>, then before <body>, and otherwise at the
// very start. For example, "<p>x</p><body>" gets the tag just ahead of <body>.
TEST(WebhostPage, BridgeComesBeforeTheFirstScript) {
  const std::string tag = "<script src=\"/__tolvanger/bridge.js\"></script>\n";
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<head><script type=\"module\" crossorigin src=\"/assets/i.js\"></script></head>",
       "<head>" + tag + "<script type=\"module\" crossorigin src=\"/assets/i.js\"></script></head>"},
      {"<head><title>t</title></head><body><script>1</script><script>2</script></body>",
       "<head><title>t</title></head><body>" + tag + "<script>1</script><script>2</script></body>"},
      {"<head></head><body></body>", "<head>" + tag + "</head><body></body>"},
      {"<p>x</p><body>", "<p>x</p>" + tag + "<body>"},
      {"plain", tag + "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(wh::inject_bridge(c.html), c.expected) << c.html;
}

// The served script must define the bridge global and the post hook, and name the socket path as a
// quoted string.
TEST(WebhostPage, BridgeScriptCarriesTheBridgeAndItsSocket) {
  const std::string js = wh::bridge_script();
  EXPECT_NE(js.find("__TOLVANGER__"), std::string::npos);
  EXPECT_NE(js.find("window.__TOLVANGER_POST__ ="), std::string::npos);
  EXPECT_NE(js.find("\"/__tolvanger/ipc\""), std::string::npos);
}

// Each test gets its own temporary directory, named from the run's random seed and the test's name
// so concurrent or repeated runs do not share files. It is cleared before the test and removed
// after it.
class WebhostServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tolvanger-webhost-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Opens the file with truncation, so each call replaces the whole content.
  void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::filesystem::path dir;
};

// The answers file is read again on every call, so rewriting it between cases changes the answer
// with no restart. A kind missing from the object answers null for open and save, and false for
// ask and confirm. Text that is not JSON, or JSON that is not an object, answers null.
TEST_F(WebhostServices, DialogAnswersComeFromTheFileAtEachCall) {
  const auto answers = dir / "answers.json";
  struct Case {
    std::optional<std::string> file;  // nothing: no file named
    std::string kind;
    Json expected;
  } cases[] = {
      {R"({"open": "/tmp/models", "confirm": true})", "open", "/tmp/models"},
      {R"({"open": "/tmp/models", "confirm": true})", "confirm", true},
      {R"({"open": null})", "open", nullptr},
      {R"({"open": "/x"})", "save", nullptr},
      {R"({"open": "/x"})", "ask", false},
      {"not json", "open", nullptr},
      {"[\"/x\"]", "open", nullptr},
      {std::nullopt, "open", nullptr},
      {std::nullopt, "confirm", false},
  };
  for (const auto& c : cases) {
    // Left empty for rows with no file. An answers file left on disk by an earlier row is then not
    // consulted.
    std::optional<std::filesystem::path> named;
    if (c.file) {
      write(answers, *c.file);
      named = answers;
    }
    EXPECT_EQ(wh::scripted_dialog_answer(named, c.kind), c.expected) << c.file.value_or("(none)") << " " << c.kind;
  }
  // A file named but missing counts as cancelled.
  EXPECT_EQ(wh::scripted_dialog_answer(dir / "missing.json", "open"), nullptr);
}

// exit hands its code to the end callback. restart appends a "restart" line to the record file,
// then ends with code 0. The ended value is reset in between, so the 0 is known to come from
// restart.
TEST_F(WebhostServices, RestartIsRecordedThenEndsAndExitEndsWithItsCode) {
  std::optional<int> ended;
  auto services = wh::make_test_services({.dialog_answers = std::nullopt, .record = dir / "record"},
                                         [&](int code) { ended = code; });
  services.exit(3);
  EXPECT_EQ(ended, 3);
  ended.reset();
  services.restart();
  EXPECT_EQ(ended, 0);
  std::ifstream in(dir / "record");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "restart");

  // Starts as a string, so reading null afterwards proves the callback ran. With no answers file,
  // an open dialog answers null.
  Json answer = "unset";
  services.dialog("open", Json{{"directory", true}}, [&](Json v) { answer = std::move(v); });
  EXPECT_EQ(answer, nullptr);
}

// The host has no window: a page's call, the answer to it and the tasks
// other threads post to the main loop all run on the one thread that serves.
TEST(WebhostServer, CallsAnswersAndPostedTasksRunOnTheServingThreadInOrder) {
  // Default limits. The port it listens on is read back through port() below.
  auto bound = wh::LoopbackServer::bind(wh::ServerLimits{}, nullptr);
  ASSERT_TRUE(bound) << bound.error().message();
  auto& server = **bound;
  std::thread::id called_on, posted_on;
  bool main_thread_in_call = false;
  bool done = false;
  // Records which thread runs the call and whether the loop counts it as the main thread. It
  // replies only if the page still exists, then broadcasts to every page.
  server.set_dispatch([&](std::string_view text, std::weak_ptr<tv::shell::Page> page) {
    called_on = std::this_thread::get_id();
    main_thread_in_call = server.loop().on_main_thread();
    if (auto p = page.lock()) p->send(tv::shell::Frame::reply, "answer to " + std::string(text));
    // Sent after the answer, so it arrives after it.
    server.broadcast("event after " + std::string(text));
  });
  server.start();
  // run_until on this thread makes it the serving thread. `done` is set only by a task posted to
  // that same loop, so it is written and read on one thread.
  std::thread serving([&] { server.run_until([&] { return done; }); });
  const auto serving_id = serving.get_id();

  const std::string port = std::to_string(server.port());
  // The client presents what a browser on the start page would: an Origin for this port, and the
  // cookie's "name=value" part without its attributes, so both access checks pass.
  const std::string cookie = server.access().set_cookie_value();
  tv::websocket::Options options;
  options.read_timeout = std::chrono::seconds(10);
  options.headers = {{"Origin", "http://127.0.0.1:" + port}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto client = tv::websocket::Client::connect("ws://127.0.0.1:" + port + std::string(wh::kSocketPath), options);
  ASSERT_TRUE(client) << client.error().detail;
  // Each call must bring its reply and then its broadcast, in that order, before the next call is
  // sent.
  for (const char* call : {"one", "two"}) {
    ASSERT_TRUE(client->send_text(call));
    for (const std::string& expected : {"answer to " + std::string(call), "event after " + std::string(call)}) {
      auto got = client->read_text();
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(*got, expected);
    }
  }
  // Another thread's tasks: run there, in order, the last one ending the loop.
  std::thread([&] {
    server.loop().post([&] { posted_on = std::this_thread::get_id(); });
    server.loop().post([&] { done = true; });
  }).join();
  serving.join();
  EXPECT_EQ(called_on, serving_id);
  EXPECT_TRUE(main_thread_in_call);
  EXPECT_EQ(posted_on, serving_id);
}

}  // namespace
