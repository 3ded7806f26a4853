#pragma once
// The command table: every command the page can call, the application's and
// the plugins' ("plugin:NAME|COMMAND") alike, with its argument keys and types
// and where it runs. A command is looked up by its exact name.
#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/args.hpp"

namespace tv::shell {

enum class RunMode {
  sync,      // to completion inside the dispatcher, on the main thread
  async,     // as a task on the async runtime
  blocking,  // on the pool for heavy blocking work (scans, uninstall, folder sizes)
  // One at a time in the order called, on one lane off the main thread: the
  // quick commands that wait for a program (wsl.exe, reg), and those whose
  // order around them matters (a load of the configuration after a save,
  // a look at the setup state after the resume). The window's loop turns
  // while they run; each still starts after every one called before it has
  // answered, as on the main thread.
  serial,
  // As serial, and calls that wait in the lane one right behind the other
  // share one run and its answer: a flood of calls costs a run or two, not
  // one each. For commands without arguments.
  serial_shared,
};

// Spelling of a plugin command as the page sends it: "plugin:NAME|COMMAND".
inline constexpr std::string_view kPluginPrefix = "plugin:";

class CommandTable {
 public:
  // Handler, one of:
  //   (const AppHandle&, A...) -> Result<Json>: answered with what it returns;
  //   (const AppHandle&, Responder, A...) -> void: answers through the
  //     responder itself, now or later (a dialog answers when it closes).
  // The arguments are taken by `keys`, in this order, on the thread where the
  // handler runs; the first one that fails refuses the call and the handler
  // does not run.
  template <class... A, class F>
  void add(std::string name, RunMode mode, std::array<std::string_view, sizeof...(A)> keys, F handler) {
    if (mode == RunMode::serial_shared && sizeof...(A) != 0)
      throw std::invalid_argument("a command whose calls share a run takes no arguments: " + name);
    // A second handler under one name would silently replace the first.
    if (commands_.contains(name)) throw std::invalid_argument("a command is registered twice: " + name);
    note_plugin(name);
    auto run = [name, keys, handler = std::move(handler)](const AppHandle& app, Invocation& inv) {
      run_handler<A...>(name, keys, handler, app, inv, std::index_sequence_for<A...>{});
    };
    commands_.emplace(name, Entry{mode, std::vector<std::string>(keys.begin(), keys.end()), std::move(run)});
  }

  // The dispatcher: true when `inv` names a command of the table, which then
  // owns its responder and answers; false (nothing consumed) otherwise.
  bool invoke_handler(const AppHandle& app, Invocation& inv) const;

  [[nodiscard]] bool contains(std::string_view name) const { return commands_.contains(std::string(name)); }
  [[nodiscard]] std::optional<RunMode> mode_of(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  // The plugins with a command in the table, in the order the first command
  // of each was added.
  [[nodiscard]] const std::vector<std::string>& plugins() const { return plugins_; }
  // The argument keys a command reads, in the order it reads them.
  [[nodiscard]] std::optional<std::vector<std::string>> keys_of(std::string_view name) const;

 private:
  using Run = std::move_only_function<void(const AppHandle&, Invocation&) const>;
  struct Entry {
    RunMode mode;
    std::vector<std::string> keys;
    Run run;
  };
  class Lane;  // where the serial commands run
  static std::shared_ptr<Lane> make_lane();

  void note_plugin(std::string_view name);

  template <class... A, class F, std::size_t... I>
  static void run_handler(const std::string& name, const std::array<std::string_view, sizeof...(A)>& keys,
                          const F& handler, const AppHandle& app, Invocation& inv, std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> values;
    std::string arg_error;
    // Left to right, stopping at the first failure.
    bool ok = ([&] {
      auto v = take_arg<A>(name, keys[I], inv.args);
      if (!v) {
        arg_error = std::move(v.error());
        return false;
      }
      std::get<I>(values).emplace(std::move(*v));
      return true;
    }() && ...);
    if (!ok) {
      inv.responder.reject(std::move(arg_error));
      return;
    }
    if constexpr (std::invocable<const F&, const AppHandle&, Responder, A...>) {
      handler(app, std::move(inv.responder), std::move(*std::get<I>(values))...);
    } else {
      answer(inv, handler(app, std::move(*std::get<I>(values))...));
    }
  }

  // Resolves with the value, or rejects with the error's shown text after
  // logging its whole cause chain, which the page never sees.
  static void answer(Invocation& inv, Result<Json> r);

  std::unordered_map<std::string, Entry> commands_;
  std::vector<std::string> plugins_;
  std::shared_ptr<Lane> lane_ = make_lane();
};

}  // namespace tv::shell
