// Streamed chat throughput: the chat server double streams 10,000 small
// pieces; the time from the first to the last "chat-stream" event through
// send_chat_message is set against curl reading the same stream, the two
// alternating round by round. Prints each round's spans as one JSON line.
//   tolvanger-bench-chat [ROUNDS]
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/app_config.hpp"
#include "core/inference/llm.hpp"
#include "desktop/commands/commands.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/spawn.hpp"
#include "support/wsl_machine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tv::shell::Json;

constexpr int kPieces = 10'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// curl's standard output read as it comes: the span from its first byte to its last.
Clock::duration curl_span(std::uint16_t port, const std::string& body) {
  int out[2];
  if (::pipe(out) != 0) return {};
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-sN", "-X",
      "POST",          "-H",  "Content-Type: application/json",
      "--data-binary", body,  fmt::format("http://localhost:{}/v1/chat/completions", port)};
  const pid_t pid = tv::testing::spawn_program(std::move(argv), {.out = out[1], .close = out[0], .keep_errors = true});
  ::close(out[1]);
  std::optional<Clock::time_point> first;
  Clock::time_point last{};
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    last = Clock::now();
    if (!first) first = last;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return first ? last - *first : Clock::duration{};
}

}  // namespace

int main(int argc, char** argv) {
  tv::testing::WslMachine machine;
  machine.distributions({"Ubuntu"});
  machine.user_home("Ubuntu");
  const auto fakes = machine.root / "fakes";
  std::filesystem::create_directories(fakes);
  tv::testing::write_text(fakes / "scenario.json",
                          Json{{"tokens", Json::array({"x"})}, {"repeat", kPieces}, {"each_line", true}}.dump());
  tv::testing::FakeServer server("fake_chat_server.py", {"--scenario", (fakes / "scenario.json").string()}, fakes);

  auto config = tv::AppConfig::default_config();
  config.llm_server_port = server.port();
  if (!config.save()) return 1;

  const Json args = {{"params", Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                     {"temperature", 0.7},
                                     {"max_tokens", 2048}}}};
  tv::testing::ShellHarness h;
  tv::register_inference_commands(h.table);
  auto params = tv::inference::ChatParams::from_arg(args["params"]);
  const std::string body = tv::inference::chat_request_body(*params);

  // Warm both paths once, then alternate: curl, ours, curl, ours...
  (void)curl_span(server.port(), body);
  (void)h.call("send_chat_message", args);

  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Json ours_ms = Json::array(), curl_ms = Json::array();
  for (int round = 0; round < rounds; ++round) {
    curl_ms.push_back(ms(curl_span(server.port(), body)));
    h.host.received.clear();
    auto reply = h.call("send_chat_message", args);
    if (!reply.ok) {
      std::fprintf(stderr, "send_chat_message failed: %s\n", reply.error.c_str());
      return 1;
    }
    std::vector<Clock::time_point> events;
    for (const auto& r : h.host.received)
      if (r.kind == tv::testing::Received::event && r.name == "chat-stream") events.push_back(r.at);
    if (events.size() != static_cast<std::size_t>(kPieces) + 1) {
      std::fprintf(stderr, "expected %d events, got %zu\n", kPieces + 1, events.size());
      return 1;
    }
    ours_ms.push_back(ms(events.back() - events.front()));
  }
  // One JSON line for the runner: first-to-last spans of each round, in order.
  std::printf("%s\n", Json{{"pieces", kPieces}, {"ours_ms", ours_ms}, {"reference_ms", curl_ms}}.dump().c_str());
  return 0;
}
