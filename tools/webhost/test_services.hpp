#pragma once
// What the loopback host puts where the window would answer: scripted dialog
// answers, a recorded restart, and a command that only this host has, for
// checking the order of events against the reply.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/host_services.hpp"

namespace tv::webhost {

struct TestServiceOptions {
  // A JSON object: dialog kind ("open", "save", "ask", ...) -> its answer.
  // Read at every dialog, so a test may change it between calls. A kind it
  // does not name is cancelled (null; false for ask and confirm).
  std::optional<std::filesystem::path> dialog_answers;
  // Where a restart is recorded (one line "restart") before the host ends.
  std::optional<std::filesystem::path> record;
};

// The dialog's answer for `kind` from the answers file.
[[nodiscard]] shell::Json scripted_dialog_answer(const std::optional<std::filesystem::path>& answers,
                                                 const std::string& kind);

// `end(code)` stops the host's main loop and leaves with `code`.
[[nodiscard]] shell::HostServices make_test_services(const TestServiceOptions& options,
                                                     const std::function<void(int)>& end);

// "__test_emit" {count}: emits "__test_event" with payload 0 … count-1, then
// answers count.
void add_test_commands(shell::CommandTable& table);

inline constexpr const char* kTestEmitCommand = "__test_emit";
inline constexpr const char* kTestEvent = "__test_event";
// Answers its "text" argument as it was read.
inline constexpr const char* kTestEchoCommand = "__test_echo";

}  // namespace tv::webhost
