// A release through the updater as the page fetches it: "check" against the
// manifest at ENDPOINT, then "download_and_install" of the release it names
// over the certificate authority CA, verified with the public key PUBKEY (the
// setting's base64 form) and put in place of EXE. Prints the time of the
// download and install as one JSON line.
//   tolvanger-bench-update ENDPOINT CA PUBKEY EXE
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "desktop/shell/framework.hpp"
#include "desktop/shell/plugins/updater.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "platform/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tv::shell::Json;

class NoPage : public tv::shell::Host {
 protected:
  void deliver(tv::shell::Frame, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tolvanger-bench-update ENDPOINT CA PUBKEY EXE\n");
    return 2;
  }
  auto context = tv::shell::build_app_context({});
  context.version = "0.0.1";
  context.plugin_settings["updater"]["pubkey"] = argv[3];
  context.plugin_settings["updater"]["endpoints"] = Json::array({argv[1]});
  tv::shell::CommandTable table;
  tv::shell::QueueLoop loop;
  NoPage host;
  tv::shell::Framework framework(context, table, tv::shell::AppHandle(loop, host));
  tv::shell::add_updater_plugin(
      table, context,
      {.executable = tv::platform::path_from_utf8(argv[4]), .ca_bundle = tv::platform::path_from_utf8(argv[2])});

  auto call = [&](const std::string& command, Json args) {
    bool done = false;
    tv::shell::Reply reply;
    tv::shell::Invocation inv;
    inv.command = "plugin:updater|" + command;
    inv.args = std::move(args);
    inv.window = "main";
    inv.responder = tv::shell::Responder([&](tv::shell::Reply r) {
      loop.post([&, r = std::move(r)]() mutable {
        reply = std::move(r);
        done = true;
      });
    });
    loop.post([&] { framework.invoke(std::move(inv)); });
    loop.run_until([&] { return done; });
    return reply;
  };

  auto check = call("check", Json::object());
  if (!check.ok || !check.value.is_object()) {
    std::fprintf(stderr, "check: %s\n", check.ok ? "no update offered" : check.error.c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto installed = call("download_and_install", Json{{"rid", check.value["rid"]}, {"onEvent", std::uint64_t{1}}});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!installed.ok) {
    std::fprintf(stderr, "download_and_install: %s\n", installed.error.c_str());
    return 1;
  }
  std::printf("%s\n", Json{{"seconds", seconds}}.dump().c_str());
  return 0;
}
