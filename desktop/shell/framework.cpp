#include "desktop/shell/framework.hpp"

#include <utility>

#include "core/util/log.hpp"
#include "desktop/shell/wire.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::shell";

// The framework's own queries, answered under the name "app".
void add_core_queries(CommandTable& table, const AppContext& context) {
  const std::pair<const char*, std::string> answers[] = {
      {"plugin:app|version", context.version},
      {"plugin:app|name", context.product_name},
      {"plugin:app|identifier", context.identifier},
  };
  for (const auto& [name, value] : answers)
    table.add<>(name, RunMode::sync, {}, [value](const AppHandle&) -> Result<Json> { return Json(value); });
}

}  // namespace

Framework::Framework(const AppContext& context, CommandTable& table, AppHandle app)
    : context_(&context), table_(&table), app_(std::move(app)) {
  add_core_queries(table, context);
}

std::vector<std::string> Framework::plugins() const {
  std::vector<std::string> out;
  for (const auto& name : table_->plugins())
    if (name != "app") out.push_back(name);
  return out;
}

std::string Framework::not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string Framework::not_allowed(std::string_view command, std::string_view window) {
  return fmt::format("Command {} is not allowed in window \"{}\"", command, window);
}

Responder Framework::responder_for(std::uint64_t id, std::weak_ptr<Page> page) const {
  // Answers may come from any thread. The text is built there; it reaches
  // the page through the one queue, behind every event sent before it.
  return Responder(
      [app = app_, id, page = std::move(page)](const Reply& reply) { app.reply(page, wire::encode_reply(id, reply)); });
}

void Framework::receive(std::string_view text, const std::string& window, std::weak_ptr<Page> page) const {
  wire::Incoming in = wire::decode_call(text);
  if (auto* bad = std::get_if<wire::Unreadable>(&in)) {
    log::warn(kLog, "ignored a message from the page: {}", bad->reason);
    return;
  }
  if (auto* refused = std::get_if<wire::Refusal>(&in)) {
    log::warn(kLog, "refused call {}: {}", refused->id, refused->error);
    responder_for(refused->id, std::move(page)).reject(std::move(refused->error));
    return;
  }
  auto& call = std::get<wire::Call>(in);
  Invocation inv;
  inv.command = std::move(call.command);
  inv.args = std::move(call.args);
  inv.window = window;
  inv.page = page;
  inv.responder = responder_for(call.id, std::move(page));
  invoke(std::move(inv));
}

void Framework::invoke(Invocation inv) const {
  log::debug(kLog, "call {} from window {}", inv.command, inv.window);
  const std::string_view name = inv.command;
  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return inv.responder.reject(not_found(inv.command));
    if (!context_->grant.allows(inv.window, rest.substr(0, bar), rest.substr(bar + 1)))
      return inv.responder.reject(not_allowed(inv.command, inv.window));
  }
  if (!table_->invoke_handler(app_, inv)) inv.responder.reject(not_found(inv.command));
}

}  // namespace tv::shell
