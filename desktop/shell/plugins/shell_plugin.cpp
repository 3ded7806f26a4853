#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/shell/plugins/plugins.hpp"
#include "platform/process.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::shell";

bool opening_enabled(const AppContext& context) {
  const Json& settings = context.plugin_settings;
  if (!settings.is_object() || !settings.contains("shell")) return false;
  const Json& shell = settings["shell"];
  return shell.is_object() && shell.value("open", false) == true;
}

}  // namespace

bool link_in_scope(std::string_view link) { return text::is_valid_utf8(link) && platform::link_in_scope(link); }

void add_shell_plugin(CommandTable& table, const AppContext& context) {
  const AppContext* ctx = &context;
  // The system's opener may take a while to hand the link over (Windows
  // waits for it): off the main thread.
  table.add<std::string>(
      "plugin:shell|open", RunMode::async, {"path"}, [ctx](const AppHandle&, const std::string& link) -> Result<Json> {
        if (!opening_enabled(*ctx)) return fail("Opening links is not enabled");
        if (!link_in_scope(link))
          return fail("Refused to open {:?}: only http, https, mailto and tel links can be opened", link);
        auto started = platform::open_url(link);
        if (!started) {
          log::warn(kLog, "opening a link failed: {}", started.error().full());
          return fail_from(started.error(), "Failed to open link");
        }
        return Json(nullptr);
      });
}

}  // namespace tv::shell
