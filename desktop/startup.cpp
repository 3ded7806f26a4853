/*
 * Runs the start-up steps before the window: start_desktop saves the executable path, initialises
 * logging from the environment, then builds the application context on a thread with a large
 * stack, ending the process through fatal if that thread cannot start or the builder throws.
 */
#include "desktop/startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "core/util/log.hpp"
#include "desktop/shell/process_control.hpp"
#include "platform/thread.hpp"

namespace tv {
namespace {

// Keeps a message on one line whatever the failure's text holds.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tolvanger: %s\n", one_line(message).c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

shell::AppContext build_context_on_own_thread(const std::function<shell::AppContext()>& build) {
  std::optional<shell::AppContext> context;
  std::string failure;
  // The lambda catches every exception so none crosses the thread boundary; the message comes back
  // in failure and context stays empty.
  auto ran = platform::run_with_stack(kContextStackSize, "app-context", [&] {
    try {
      context = build();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  if (!context) fatal("the generated application context failed during creation: " + failure);
  return std::move(*context);
}

shell::AppContext start_desktop() {
  shell::save_executable_path();
  log::init_from_env();
  return build_context_on_own_thread([] { return shell::build_app_context(shell::embedded_assets()); });
}

}  // namespace tv
