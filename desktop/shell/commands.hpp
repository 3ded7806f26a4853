#pragma once
// The command table: every application command with its argument keys and
// types and where it runs. A command is looked up by its exact name.
#include <array>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/args.hpp"

namespace tv::shell {

enum class RunMode {
  sync,   // to completion inside the dispatcher, on the main thread
  async,  // as a task on the async runtime
};

class CommandTable {
 public:
  // Handler: (const AppHandle&, A...) -> Result<Json>. The arguments are taken
  // by `keys`, in this order, on the thread where the handler runs; the first
  // one that fails refuses the call and the handler does not run.
  template <class... A, class F>
  void add(std::string name, RunMode mode, std::array<std::string_view, sizeof...(A)> keys, F handler) {
    auto run = [name, keys, handler = std::move(handler)](const AppHandle& app, Invocation& inv) {
      run_handler<A...>(name, keys, handler, app, inv, std::index_sequence_for<A...>{});
    };
    commands_.insert_or_assign(name, Entry{mode, std::move(run)});
  }

  // The dispatcher: true when `inv` names a command of the table, which then
  // owns its responder and answers; false (nothing consumed) otherwise.
  bool invoke_handler(const AppHandle& app, Invocation& inv) const;

  [[nodiscard]] bool contains(std::string_view name) const { return commands_.contains(std::string(name)); }
  [[nodiscard]] std::optional<RunMode> mode_of(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  struct Entry {
    RunMode mode;
    std::function<void(const AppHandle&, Invocation&)> run;
  };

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
    Result<Json> r = handler(app, std::move(*std::get<I>(values))...);
    if (r)
      inv.responder.resolve(std::move(*r));
    else
      inv.responder.reject(r.error().message());
  }

  std::unordered_map<std::string, Entry> commands_;
};

}  // namespace tv::shell
