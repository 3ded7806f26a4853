// tolvanger-webhost [--dialog-answers FILE] [--record FILE] [--step-script FILE] [--update-endpoint URL
//                    --update-ca FILE --update-key FILE --update-executable FILE]
//
// The application without its window, for browser tests: the same context,
// commands, plugins and interface served over HTTP and a WebSocket on
// 127.0.0.1 at an ephemeral port. On start it prints one line of JSON,
// {"url":"http://127.0.0.1:PORT/?token=…"}, the address a browser opens, and
// serves until SIGTERM or SIGINT. Never installed with the product.
//
//   --dialog-answers FILE  a JSON object, dialog kind -> answer, read at
//                          every dialog (unnamed kinds are cancelled)
//   --record FILE          a restart appends "restart" here, then the host ends
//   --step-script FILE     every setup step runs this bash script instead of
//                          its own work (tests and benchmarks)
//   --update-endpoint URL  the updater asks this manifest address instead of
//                          the product's; with it, --update-ca names the only
//                          authorities trusted, --update-key a file holding the
//                          public key setting (base64 of a minisign key file),
//                          and --update-executable the file an install replaces
//
// Links are opened by the system's opener found on PATH; tests put a
// recording stand-in first on PATH.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "platform/arguments.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/paths.hpp"
#include "tools/scripted_steps/scripted_steps.hpp"
#include "tools/webhost/loopback_server.hpp"
#include "tools/webhost/test_services.hpp"

namespace {

using tv::dump_json;
using tv::shell::Json;

// Events and channel messages go to every connected page.
class BroadcastHost : public tv::shell::Host {
 public:
  void attach(tv::webhost::LoopbackServer* server) { server_ = server; }

 protected:
  void deliver(tv::shell::Frame, std::string text) override {
    if (server_) server_->broadcast(std::move(text));
  }
  // A batch is one WebSocket message, however many events it holds.
  void deliver_events(std::vector<std::string> events, tv::shell::Receipt receipt) override {
    if (server_) server_->broadcast_events(events, std::move(receipt));
  }

 private:
  tv::webhost::LoopbackServer* server_ = nullptr;
};

int usage(const std::string& why) {
  std::cerr << "tolvanger-webhost: " << why << "\n"
            << "usage: tolvanger-webhost [--dialog-answers FILE] [--record FILE] [--step-script FILE]\n"
            << "                         [--update-endpoint URL --update-ca FILE --update-key FILE\n"
            << "                          --update-executable FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tv::platform::limit_library_search();
  // Log records go to standard error: standard output carries the address only.
  tv::log::init_from_env(stderr);
  if (sodium_init() < 0) {
    std::cerr << "tolvanger-webhost: libsodium could not be initialised\n";
    return 1;
  }

  tv::webhost::TestServiceOptions test_options;
  std::optional<std::string> update_endpoint;
  std::optional<std::filesystem::path> update_ca, update_key, update_executable, step_script;
  const std::vector<std::string> args = tv::platform::program_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::filesystem::path>* slot = nullptr;
    if (a == "--dialog-answers")
      slot = &test_options.dialog_answers;
    else if (a == "--record")
      slot = &test_options.record;
    else if (a == "--step-script")
      slot = &step_script;
    else if (a == "--update-ca")
      slot = &update_ca;
    else if (a == "--update-key")
      slot = &update_key;
    else if (a == "--update-executable")
      slot = &update_executable;
    else if (a != "--update-endpoint")
      return usage("unknown argument " + a);
    if (i + 1 >= args.size()) return usage(a + " needs a value");
    if (slot)
      *slot = tv::platform::path_from_utf8(args[++i]);
    else
      update_endpoint = args[++i];
  }
  if (update_endpoint && (!update_ca || !update_key || !update_executable))
    return usage("--update-endpoint needs --update-ca, --update-key and --update-executable");

  tv::setup::StepList steps;
  if (step_script) {
    auto scripted = tv::testing::scripted_steps(*step_script);
    if (!scripted) return usage(scripted.error().message());
    steps = std::move(*scripted);
  } else {
    steps = tv::setup::make_step_list();
  }

  auto context = tv::shell::build_app_context(tv::shell::embedded_assets());
  std::optional<tv::shell::UpdaterOptions> updater;
  if (update_endpoint) {
    std::ifstream key_file(*update_key);
    std::string key;
    if (!(key_file >> key)) return usage("cannot read the update key file " + tv::platform::path_to_utf8(*update_key));
    context.plugin_settings["updater"]["pubkey"] = key;
    context.plugin_settings["updater"]["endpoints"] = tv::shell::Json::array({*update_endpoint});
    updater = tv::shell::UpdaterOptions{.executable = *update_executable, .ca_bundle = *update_ca};
  }
  tv::shell::AssetResolver content = tv::shell::embedded_resolver(context.assets);

  std::optional<int> exit_code;
  // Runs on the main thread: the loop ends after the task that sets the code.
  auto end = [&exit_code](int code) {
    if (!exit_code) exit_code = code;
  };

  auto server = tv::webhost::LoopbackServer::bind(tv::webhost::ServerLimits{}, std::move(content));
  if (!server) {
    std::cerr << "tolvanger-webhost: " << server.error().message() << "\n";
    return 1;
  }
  auto& srv = **server;
  BroadcastHost host;
  host.attach(&srv);
  // The server's loop is the main thread's: calls from a page run where
  // they are read.
  auto app =
      tv::make_application(std::move(context), srv.loop(), host, tv::webhost::make_test_services(test_options, end),
                           std::move(updater), std::move(steps));
  tv::webhost::add_test_commands(app->commands);

  srv.set_dispatch([&app](std::string_view text, std::weak_ptr<tv::shell::Page> page) {
    app->framework->receive(text, "main", std::move(page));
  });
  srv.on_signal([&end] { end(0); });
  srv.start();
  tv::log::info("tolvanger::webhost", "serving on 127.0.0.1:{}", srv.port());

  std::cout << dump_json(Json{{"url", srv.access().start_url()}}) << std::endl;

  srv.run_until([&] { return exit_code.has_value(); });
  std::fflush(nullptr);
  // Async tasks still running are not waited for, as when the window closes.
  std::_Exit(*exit_code);
}
