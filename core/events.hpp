#pragma once
// The names of the events that the backend emits to the interface. The
// interface names the same events in its own list; a test compares the two.
#include <array>
#include <string_view>

namespace tv::events {

inline constexpr std::string_view setup_step_status = "setup-step-status";
inline constexpr std::string_view setup_step_output = "setup-step-output";
inline constexpr std::string_view download_progress = "download-progress";
inline constexpr std::string_view chat_stream = "chat-stream";
inline constexpr std::string_view imagegen_progress = "imagegen-progress";
inline constexpr std::string_view videogen_progress = "videogen-progress";

inline constexpr std::array all = {setup_step_status, setup_step_output, download_progress,
                                   chat_stream,       imagegen_progress, videogen_progress};

}  // namespace tv::events
