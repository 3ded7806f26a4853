#pragma once
// Routes every call from the page. The page's texts are read here, once;
// names that begin with "plugin:" are checked against the window's permission
// grant first; every command, plugin or not, is then run from the one
// command table.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/context.hpp"

namespace tv::shell {

class Framework {
 public:
  // Adds the framework's own queries ("plugin:app|version", "|name",
  // "|identifier") to `table`.
  Framework(const AppContext& context, CommandTable& table, AppHandle app);

  // One text from the page in window `window`, on the main thread. A call
  // whose id can be read is answered exactly once, through `page` on the main
  // thread; when the page is gone by then, the answer is dropped.
  void receive(std::string_view text, const std::string& window, std::weak_ptr<Page> page) const;

  // Handles one call; called on the main thread. Always answers.
  void invoke(Invocation inv) const;

  // The plugins registered, in order (the framework's own "app" is none).
  [[nodiscard]] std::vector<std::string> plugins() const;

  [[nodiscard]] const AppContext& context() const { return *context_; }
  [[nodiscard]] const AppHandle& app() const { return app_; }

  static std::string not_found(std::string_view command);
  static std::string not_allowed(std::string_view command, std::string_view window);

 private:
  [[nodiscard]] Responder responder_for(std::uint64_t id, std::weak_ptr<Page> page) const;

  const AppContext* context_;
  const CommandTable* table_;
  AppHandle app_;
};

}  // namespace tv::shell
