#pragma once
// The two ComfyUI extensions the video graph needs (VideoHelperSuite's MP4
// encoder, Frame-Interpolation's RIFE node): checked before every video job,
// installed once when missing, and loaded by restarting ComfyUI through the
// orchestrator service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/setup/sources.hpp"
#include "core/util/json.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

// The payload of a "videogen-progress" event.
struct VideogenProgressPayload {
  std::string status;
  std::string message;
  std::optional<std::uint32_t> current_step;
  std::optional<std::uint32_t> total_steps;

  // Absent steps are written as null.
  static const json_record::Table<VideogenProgressPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
  bool operator==(const VideogenProgressPayload&) const = default;
};

using VideoEmit = std::function<void(const VideogenProgressPayload&)>;

// Prints "OK" when both extensions are in place (the marker file is made
// only once both folders exist).
inline constexpr std::string_view kVideoNodesCheckScript =
    "test -d ~/.tolvanger/ComfyUI/custom_nodes/ComfyUI-VideoHelperSuite && test -f "
    "~/.tolvanger/ComfyUI/custom_nodes/ComfyUI-Frame-Interpolation/.installed && echo OK";

// The install script, cloning from the configured sources (repository and
// ref, a pinned commit confirmed after the clone).
[[nodiscard]] Result<std::string> video_nodes_install_script(const setup::SourceSettings& sources);

// False when both extensions are there (nothing emitted or logged); true
// after installing them; "Failed to install video custom nodes: {}" when the
// install script fails, "Video custom node installation may have failed —
// check logs" when it does not finish.
[[nodiscard]] Result<bool> ensure_video_custom_nodes(const AppConfig& config, const VideoEmit& emit);

// Stops ComfyUI through the service, starts it again and waits until its
// "/system_stats" answers: "ComfyUI failed to restart after installing custom
// nodes" after 120 s (`limits.comfyui_restart_deadline`). The stop and start
// outcomes are not judged.
[[nodiscard]] Result<void> restart_comfyui_after_install(const AppConfig& config, const VideoEmit& emit,
                                                         const timeouts::Limits& limits);

// The check, and when it installed, the restart. One runs at a time in the
// process: a second job waits and then finds the extensions in place, so one
// job's restart never ends the ComfyUI another job is running on.
[[nodiscard]] Result<void> prepare_video_nodes(const AppConfig& config, const VideoEmit& emit,
                                               const timeouts::Limits& limits);

}  // namespace tv::inference
