/*
 * Builds the services and commands that the loopback host supplies in place of a window. Each
 * dialog logs its kind and options, then takes its answer from a JSON answers file that is
 * reopened on every call. It falls back to a cancel value when there is no file, the file can't be
 * read or parsed, or the kind is absent. Exit hands its code to the caller's `end`; restart
 * optionally records itself, then ends with 0.
 */
#include "tools/webhost/test_services.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/util/json.hpp"
#include "core/util/log.hpp"
#include "platform/paths.hpp"

namespace tv::webhost {
namespace {

constexpr std::string_view kLog = "tolvanger::webhost";
// Caps one `__test_emit` call; a larger count fails before any event is sent.
constexpr std::uint32_t kMaxTestEvents = 100000;

shell::Json cancelled(const std::string& kind) {
  // `ask` and `confirm` cancel as false; every other kind, such as `open`, cancels as null.
  return kind == "ask" || kind == "confirm" ? shell::Json(false) : shell::Json(nullptr);
}

}  // namespace

shell::Json scripted_dialog_answer(const std::optional<std::filesystem::path>& answers, const std::string& kind) {
  if (!answers) return cancelled(kind);
  std::ifstream in(*answers);
  if (!in) {
    log::warn(kLog, "cannot read the dialog answers file {}", platform::path_to_utf8(*answers));
    return cancelled(kind);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed || !parsed->is_object()) {
    log::warn(kLog, "the dialog answers file {} is not a JSON object", platform::path_to_utf8(*answers));
    return cancelled(kind);
  }
  auto it = parsed->find(kind);
  // The stored value is returned unchanged, so an answer may be any JSON type.
  return it == parsed->end() ? cancelled(kind) : *it;
}

shell::HostServices make_test_services(const TestServiceOptions& options, const std::function<void(int)>& end) {
  shell::HostServices s;
  s.dialog = [answers = options.dialog_answers](const std::string& kind, const shell::Json& dialog_options,
                                                shell::HostServices::DialogDone done) {
    log::info(kLog, "dialog {} {}", kind, dump_json(dialog_options));
    done(scripted_dialog_answer(answers, kind));
  };
  s.exit = [end](int code) { end(code); };
  // `record` and `end` are captured by value, so the lambda does not depend on `options` outliving
  // it.
  s.restart = [record = options.record, end] {
    if (record) {
      // Append mode keeps earlier lines, so two restarts leave two `restart` lines.
      std::ofstream out(*record, std::ios::app);
      out << "restart\n";
    }
    end(0);
  };
  return s;
}

void add_test_commands(shell::CommandTable& table) {
  table.add<std::uint32_t>(kTestEmitCommand, shell::RunMode::async, {"count"},
                           [](const shell::AppHandle& app, std::uint32_t count) -> Result<shell::Json> {
                             if (count > kMaxTestEvents) return fail("count must be at most {}", kMaxTestEvents);
                             // Events go out in order 0 … count-1 before the reply; a count of 0
                             // emits nothing and answers 0.
                             for (std::uint32_t i = 0; i < count; ++i) app.emit(kTestEvent, i);
                             return shell::Json(count);
                           });
  table.add<std::string>(
      kTestEchoCommand, shell::RunMode::sync, {"text"},
      [](const shell::AppHandle&, const std::string& text) -> Result<shell::Json> { return shell::Json(text); });
}

}  // namespace tv::webhost
