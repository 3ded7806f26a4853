#include <memory>

#include <fmt/format.h>

#include "desktop/shell/plugins/plugins.hpp"

namespace tv::shell {
namespace {

// Copies the keys the dialogs know from `in` into `out`, each checked for its
// type; a wrong one is refused naming the key inside the options.
std::expected<void, std::string> copy_fields(const std::string& command, std::string_view arg, const Json& in,
                                             Json& out, std::initializer_list<std::pair<const char*, bool>> fields) {
  for (const auto& [key, boolean] : fields) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) continue;
    std::string reason;
    if (boolean) {
      if (auto b = ArgReader<bool>::read(*it)) out[key] = *b;
      else reason = b.error();
    } else {
      if (auto t = ArgReader<std::string>::read(*it)) out[key] = std::move(*t);
      else reason = t.error();
    }
    if (!reason.empty()) return std::unexpected(invalid_args(command, arg, fmt::format("{}: {}", key, reason)));
  }
  return {};
}

// "open" and "save": an optional "options" object.
std::expected<Json, std::string> read_file_options(const Invocation& inv, bool open) {
  auto options = take_arg<std::optional<Json>>(inv.command, "options", inv.args);
  if (!options) return std::unexpected(std::move(options.error()));
  Json out = Json::object();
  if (open) out["directory"] = false, out["multiple"] = false;
  if (!*options) return out;
  if (!(*options)->is_object())
    return std::unexpected(
        invalid_args(inv.command, "options", fmt::format("invalid type: {}, expected a map", describe_json(**options))));
  std::expected<void, std::string> copied =
      open ? copy_fields(inv.command, "options", **options, out,
                         {{"directory", true}, {"multiple", true}, {"title", false}, {"defaultPath", false}})
           : copy_fields(inv.command, "options", **options, out, {{"title", false}, {"defaultPath", false}});
  if (!copied) return std::unexpected(std::move(copied.error()));
  return out;
}

enum class MessageKind { info, warning, error };
constexpr std::pair<std::string_view, MessageKind> kMessageKinds[] = {
    {"info", MessageKind::info}, {"warning", MessageKind::warning}, {"error", MessageKind::error}};

// "message", "ask" and "confirm": the text, an optional title and kind.
std::expected<Json, std::string> read_message_options(const Invocation& inv) {
  auto message = take_arg<std::string>(inv.command, "message", inv.args);
  if (!message) return std::unexpected(std::move(message.error()));
  auto title = take_arg<std::optional<std::string>>(inv.command, "title", inv.args);
  if (!title) return std::unexpected(std::move(title.error()));
  auto kind = take_arg<std::optional<Json>>(inv.command, "kind", inv.args);
  if (!kind) return std::unexpected(std::move(kind.error()));
  Json out = {{"message", *message}, {"kind", "info"}};
  if (*title) out["title"] = **title;
  if (*kind) {
    auto k = read_enum(**kind, kMessageKinds);
    if (!k) return std::unexpected(invalid_args(inv.command, "kind", k.error()));
    out["kind"] = **kind;
  }
  return out;
}

PluginCommand dialog_command(std::string kind, HostServices services) {
  return PluginCommand{RunMode::sync, [kind, services](const AppHandle&, Invocation& inv) {
                         std::expected<Json, std::string> options =
                             kind == "open"   ? read_file_options(inv, true)
                             : kind == "save" ? read_file_options(inv, false)
                                              : read_message_options(inv);
                         if (!options) return inv.responder.reject(std::move(options.error()));
                         if (!services.dialog) return inv.responder.reject("Dialogs are not available here");
                         // The answer comes later, when the user closes the dialog.
                         auto responder = std::make_shared<Responder>(std::move(inv.responder));
                         services.dialog(kind, *options, [responder](Json answer) { responder->resolve(std::move(answer)); });
                       }};
}

}  // namespace

Plugin dialog_plugin(HostServices services) {
  Plugin p{"dialog", {}};
  for (const char* kind : {"open", "save", "message", "ask", "confirm"}) p.commands.emplace(kind, dialog_command(kind, services));
  return p;
}

}  // namespace tv::shell
