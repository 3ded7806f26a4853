#include <fmt/format.h>

#include "desktop/shell/plugins/plugins.hpp"

namespace tv::shell {
namespace {

// Copies the keys the dialogs know from `in` into `out`, each checked for its
// type; a wrong one is refused naming the key inside the options.
std::expected<void, std::string> copy_fields(const Json& in, Json& out,
                                             std::initializer_list<std::pair<const char*, bool>> fields) {
  for (const auto& [key, boolean] : fields) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) continue;
    std::string reason;
    if (boolean) {
      if (auto b = ArgReader<bool>::read(*it))
        out[key] = *b;
      else
        reason = b.error();
    } else {
      if (auto t = ArgReader<std::string>::read(*it))
        out[key] = std::move(*t);
      else
        reason = t.error();
    }
    if (!reason.empty()) return std::unexpected(fmt::format("{}: {}", key, reason));
  }
  return {};
}

// "open" and "save": the optional "options" object, its keys checked.
template <bool Open>
struct FileOptions {
  Json fields = Json::object();
  static std::expected<FileOptions, std::string> from_arg(const Json& v) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe_json(v)));
    FileOptions o;
    if constexpr (Open) o.fields = {{"directory", false}, {"multiple", false}};
    auto copied = Open
                      ? copy_fields(v, o.fields,
                                    {{"directory", true}, {"multiple", true}, {"title", false}, {"defaultPath", false}})
                      : copy_fields(v, o.fields, {{"title", false}, {"defaultPath", false}});
    if (!copied) return std::unexpected(std::move(copied.error()));
    return o;
  }
};

enum class MessageKind : std::uint8_t { info, warning, error };

}  // namespace
}  // namespace tv::shell

template <>
struct tv::json_record::EnumNames<tv::shell::MessageKind> {
  using enum tv::shell::MessageKind;
  static constexpr std::string_view type = "MessageKind";
  static constexpr std::pair<std::string_view, tv::shell::MessageKind> names[] = {
      {"info", info}, {"warning", warning}, {"error", error}};
};

namespace tv::shell {
namespace {

// Hands the checked options to the host's dialog; the answer comes later,
// when the user closes it.
void show(const HostServices& services, const std::string& kind, const Json& options, Responder responder) {
  if (!services.dialog) return responder.reject("Dialogs are not available here");
  services.dialog(kind, options,
                  [responder = std::move(responder)](Json answer) mutable { responder.resolve(std::move(answer)); });
}

// `command` is the page's name for it, `kind` the host's.
template <bool Open>
void add_file_dialog(CommandTable& table, std::string_view command, const std::string& kind, HostServices services) {
  table.add<std::optional<FileOptions<Open>>>(
      std::string(command), RunMode::sync, {"options"},
      [kind, services](const AppHandle&, Responder responder, std::optional<FileOptions<Open>> options) {
        show(services, kind, options ? options->fields : FileOptions<Open>::from_arg(Json::object())->fields,
             std::move(responder));
      });
}

void add_message_dialog(CommandTable& table, std::string_view command, const std::string& kind,
                        const HostServices& services) {
  table.add<std::string, std::optional<std::string>, std::optional<MessageKind>>(
      std::string(command), RunMode::sync, {"message", "title", "kind"},
      [kind, services](const AppHandle&, Responder responder, std::string message, std::optional<std::string> title,
                       std::optional<MessageKind> message_kind) {
        Json out = {{"message", std::move(message)},
                    {"kind", json_record::enum_name(message_kind.value_or(MessageKind::info))}};
        if (title) out["title"] = std::move(*title);
        show(services, kind, out, std::move(responder));
      });
}

}  // namespace

void add_dialog_plugin(CommandTable& table, const HostServices& services) {
  add_file_dialog<true>(table, "plugin:dialog|open", "open", services);
  add_file_dialog<false>(table, "plugin:dialog|save", "save", services);
  add_message_dialog(table, "plugin:dialog|message", "message", services);
  add_message_dialog(table, "plugin:dialog|ask", "ask", services);
  add_message_dialog(table, "plugin:dialog|confirm", "confirm", services);
}

}  // namespace tv::shell
