// tolvanger-invoke NAME [JSON] [--events FILE] [--step-script FILE]
// tolvanger-invoke --list-commands | --list-events | --list-steps
//
// Runs one command through the application's real dispatcher without a
// window: the reply as JSON on standard output and exit 0, or the error text
// on standard error and exit 1. With --events, every event emitted before the
// reply is written to FILE as one JSON line {"event":NAME,"payload":...}.
// With --step-script (tests and benchmarks), every setup step runs the bash
// script in FILE instead of its own work.
// --list-commands prints the registered commands as one JSON object, each
// name with the argument keys it reads; --list-events prints the names of the
// events the backend emits as a JSON array; --list-steps prints the setup
// steps in step order as a JSON array of {"id":ID,"name":NAME}. The
// interface's bindings and step texts are checked against them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/setup/steps/list.hpp"
#include "core/util/log.hpp"
#include "core/util/printable.hpp"
#include "desktop/app.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "platform/arguments.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/paths.hpp"
#include "tools/scripted_steps/scripted_steps.hpp"

namespace {

using tv::shell::Json;

// Writes each event's text as one line; channel messages have no page here.
// The lines stay in the stream's buffer until the command has answered:
// the file is flushed once, before the process ends, on success and on
// failure alike.
class EventFile : public tv::shell::Host {
 public:
  explicit EventFile(std::ofstream* out) : out_(out) {}

 protected:
  void deliver(tv::shell::Frame kind, std::string text) override {
    if (!out_ || kind != tv::shell::Frame::event) return;
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    out_->put('\n');
  }
  void deliver_events(std::vector<std::string> events, tv::shell::Receipt) override {
    for (auto& e : events) deliver(tv::shell::Frame::event, std::move(e));
  }

 private:
  std::ofstream* out_;
};

// The error text with the command name, which came from this tool's own
// arguments, in the printable form the log writes outside text in: a name
// holding ESC or BEL never reaches the terminal raw.
std::string shown_error(std::string error, const std::string& name) {
  const std::string shown = tv::text::printable(name);
  if (shown == name) return error;
  for (auto at = error.find(name); at != std::string::npos; at = error.find(name, at + shown.size()))
    error.replace(at, name.size(), shown);
  return error;
}

int usage() {
  std::cerr << "usage: tolvanger-invoke NAME [JSON] [--events FILE] [--step-script FILE]\n"
               "       tolvanger-invoke --list-commands | --list-events | --list-steps\n";
  return 2;
}

}  // namespace

int list_commands() {
  tv::shell::CommandTable table;
  tv::register_commands(table);
  Json out = Json::object();
  for (const auto& name : table.names()) out[name] = *table.keys_of(name);
  std::cout << out.dump() << std::endl;
  return 0;
}

int list_events() {
  Json out = Json::array();
  for (auto name : tv::events::all) out.push_back(name);
  std::cout << out.dump() << std::endl;
  return 0;
}

int list_steps() {
  Json out = Json::array();
  for (const auto& step : tv::setup::make_step_list())
    out.push_back({{"id", tv::setup::step_name(step.id)}, {"name", step.name}});
  std::cout << out.dump() << std::endl;
  return 0;
}

// Log records go to standard error: standard output carries the reply only.
// A rejected command's text is the last line there already, so without a
// filter of the caller's the dispatcher's own record of that failure (its
// causes included) stays out, and the text stands alone.
void init_log() {
  const char* filter = std::getenv(tv::log::kFilterVariable);
  auto settings = tv::log::settings_from(filter, std::getenv("NO_COLOR"), stderr);
  if (!filter || !*filter) settings.filter.directives.emplace_back("tolvanger::dispatch", tv::log::Level::error);
  settings.out = stderr;
  tv::log::install(std::move(settings));
}

int main(int argc, char** argv) {
  tv::platform::limit_library_search();
  init_log();
  const std::vector<std::string> argv_text = tv::platform::program_arguments(argc, argv);
  const std::size_t count = argv_text.size();
  if (count == 2 && argv_text[1] == "--list-commands") return list_commands();
  if (count == 2 && argv_text[1] == "--list-events") return list_events();
  if (count == 2 && argv_text[1] == "--list-steps") return list_steps();
  std::optional<std::string> name, args_text, events_path, step_script;
  for (std::size_t i = 1; i < count; ++i) {
    const std::string& a = argv_text[i];
    if (a == "--events") {
      if (++i >= count) return usage();
      events_path = argv_text[i];
    } else if (a == "--step-script") {
      if (++i >= count) return usage();
      step_script = argv_text[i];
    } else if (!name) {
      name = a;
    } else if (!args_text) {
      args_text = a;
    } else {
      return usage();
    }
  }
  if (!name) return usage();

  Json args = Json::object();
  if (args_text) {
    // A key given twice is kept, for the command to refuse as the page's would be.
    auto parsed = tv::parse_json(*args_text, tv::RepeatedKeys::kept);
    if (!parsed) {
      std::cerr << "tolvanger-invoke: the arguments are not valid JSON: " << parsed.error() << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }
  std::ofstream events;
  static char buffer[1 << 16];
  events.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  if (events_path) {
    events.open(tv::platform::path_from_utf8(*events_path), std::ios::trunc);
    if (!events) {
      std::cerr << "tolvanger-invoke: cannot write " << *events_path << "\n";
      return 2;
    }
  }

  tv::setup::StepList steps;
  if (step_script) {
    auto scripted = tv::testing::scripted_steps(tv::platform::path_from_utf8(*step_script));
    if (!scripted) {
      std::cerr << "tolvanger-invoke: " << scripted.error().message() << "\n";
      return 2;
    }
    steps = std::move(*scripted);
  } else {
    steps = tv::setup::make_step_list();
  }

  tv::shell::QueueLoop loop;
  EventFile host(events_path ? &events : nullptr);
  auto app = tv::make_application(tv::shell::build_app_context(tv::shell::embedded_assets()), loop, host, {},
                                  std::nullopt, std::move(steps));

  std::optional<tv::shell::Reply> reply;
  tv::shell::Invocation inv;
  inv.command = *name;
  inv.args = std::move(args);
  inv.responder = tv::shell::Responder(
      [&](tv::shell::Reply r) { loop.post([&reply, r = std::move(r)]() mutable { reply = std::move(r); }); });
  loop.post([&] { app->framework->invoke(std::move(inv)); });
  loop.run_until([&] { return reply.has_value(); });

  // Every event was written before the reply arrived.
  if (events.is_open()) events.flush();
  if (reply->ok) {
    std::cout << tv::dump_json(reply->value) << std::endl;
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::cerr << shown_error(std::move(reply->error), *name) << std::endl;
  std::fflush(nullptr);
  // Leave at once: async tasks are not waited for, as when the window closes.
  std::_Exit(1);
}
